#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, address and undefined-behaviour sanitizers) in build/fuzz
# and fuzzes each one for a bounded time, starting from a scratch copy of its committed corpus
# (the committed corpus never grows) with its dictionary and leak detection on. Prints one line
# per target with the number of inputs run, writes the same table to build/fuzz/fuzz-figures.txt,
# and exits non-zero on any crash, sanitizer report, leak or broken invariant. Crashing inputs
# are kept under build/fuzz/work/<target>/artifacts/.
#
# Variables:
#   KIV_FUZZ_SECONDS  seconds per target (default 60)
#   KIV_FUZZ_TARGETS  targets to run (default: every directory of tests/fuzz/corpus)
#   KIV_JOBS          parallel build jobs and fuzzers running side by side (default: number of
#                     cores)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${KIV_FUZZ_SECONDS:-60}
jobs=${KIV_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/fuzz
fuzz_src=tests/fuzz

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON >/dev/null
cmake --build "$build" -j "$jobs" --target kiv_fuzzers

if [ -n "${KIV_FUZZ_TARGETS:-}" ]; then
  targets=$KIV_FUZZ_TARGETS
else
  targets=$(cd "$fuzz_src/corpus" && ls -d */ | tr -d /)
fi

work=$build/work
rm -rf "$work"
mkdir -p "$work"
figures=$build/fuzz-figures.txt
table=$(mktemp)
trap 'rm -f "$table"' EXIT
printf '%-16s %12s %8s  %s\n' target executions seeds result >"$table"
cat "$table"
# One target: its table row goes to $work/<target>/row, a failure also to .../failed.
fuzz_one() {
  local t=$1
  local bin=$build/tests/fuzz/fuzz_$t
  local scratch=$work/$t
  local seeds
  seeds=$(find "$fuzz_src/corpus/$t" -type f | wc -l)
  mkdir -p "$scratch/corpus" "$scratch/artifacts"
  if [ ! -x "$bin" ]; then
    printf '%-16s %12s %8d  %s\n' "$t" - "$seeds" "not built" >"$scratch/row"
    return
  fi
  cp "$fuzz_src/corpus/$t"/* "$scratch/corpus/"
  local log=$scratch/fuzz.log
  local dict=()
  [ -f "$fuzz_src/$t.dict" ] && dict=(-dict="$fuzz_src/$t.dict")
  # Error and timeout codes of their own: 77 is the sandbox's "skipped".
  local rc=0
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -detect_leaks=1 -print_final_stats=1 -timeout=25 \
      -error_exitcode=99 -timeout_exitcode=98 -close_fd_mask=2 "${dict[@]}" \
      -artifact_prefix="$scratch/artifacts/" "$scratch/corpus" >"$log" 2>&1 || rc=$?
  local execs artifacts result
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
  artifacts=$(find "$scratch/artifacts" -type f | wc -l)
  if [ "$rc" -eq 77 ]; then
    result="skipped (no sandbox)"
  elif [ "$rc" -ne 0 ] || [ "$artifacts" -ne 0 ] ||
       grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|invariant broken' "$log"; then
    result="FAILED (rc $rc, $artifacts artifacts, see $log)"
    touch "$scratch/failed"
  else
    result=ok
  fi
  printf '%-16s %12s %8d  %s\n' "$t" "${execs:--}" "$seeds" "$result" >"$scratch/row"
}

# Each fuzzer runs in a sandbox of its own, so as many run side by side as there are jobs.
running=0
for t in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
wait
status=0
for t in $targets; do
  cat "$work/$t/row" | tee -a "$table"
  [ -e "$work/$t/failed" ] && status=1
done
cp "$table" "$figures"
echo "figures written to $figures"
exit "$status"
