#!/usr/bin/env bash
# Builds the libFuzzer targets (Clang, address and undefined-behaviour sanitizers) in build/fuzz
# and fuzzes each one for a bounded time, starting from a scratch copy of its committed corpus
# (the committed corpus never grows) with its dictionary and leak detection on. Prints one line
# per target with the number of inputs run, writes the same table to build/fuzz/fuzz-figures.txt,
# and exits non-zero on any crash, sanitizer report, leak or broken invariant. Crashing inputs
# are kept under build/fuzz/work/<target>/artifacts/.
#
# With --long SECONDS, every target runs side by side for that long on all cores (KIV_JOBS),
# and afterwards whatever new coverage the run found is merged into the committed corpora
# (libFuzzer's -merge=1, which adds only inputs that reach something the corpus does not, so the
# corpora stay small). The table then also tells how many inputs each corpus gained. Commit the
# grown corpora with the release that carries the run.
#
# Every run reports libFuzzer's coverage per target at its start and end: "cov" (edges reached)
# and "ft" (features, i.e. edges with hit counts).
#
# Variables:
#   KIV_FUZZ_SECONDS  seconds per target (default 60; --long sets it)
#   KIV_FUZZ_TARGETS  targets to run (default: every directory of tests/fuzz/corpus)
#   KIV_JOBS          parallel build jobs and fuzzers running side by side (default: number of
#                     cores)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${KIV_FUZZ_SECONDS:-60}
jobs=${KIV_JOBS:-$(nproc 2>/dev/null || echo 2)}
long=0
if [ "${1:-}" = "--long" ]; then
  if ! [[ "${2:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [--long SECONDS]" >&2
    exit 2
  fi
  long=1
  seconds=$2
  jobs=${KIV_JOBS:-$(nproc 2>/dev/null || echo 2)}
fi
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
row_format='%-16s %12s %8s %13s %13s %6s  %s\n'
printf "$row_format" target executions seeds "cov/ft start" "cov/ft end" added result >"$table"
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
    printf "$row_format" "$t" - "$seeds" - - - "not built" >"$scratch/row"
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
  local execs artifacts result start end added=-
  execs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
  # "#N INITED cov: C ft: F ..." once the corpus is loaded; the last status line at the end.
  start=$(awk '/INITED/ {for (i = 1; i < NF; ++i) {if ($i == "cov:") c = $(i + 1); if ($i == "ft:") f = $(i + 1)}; print c "/" f; exit}' "$log")
  end=$(awk '/^#[0-9]+/ && / cov: / {for (i = 1; i < NF; ++i) {if ($i == "cov:") c = $(i + 1); if ($i == "ft:") f = $(i + 1)}} END {if (c != "") print c "/" f}' "$log")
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
  if [ "$long" -eq 1 ] && [ "$result" = ok ]; then
    # Only inputs that reach something new join the committed corpus.
    local before after
    before=$(find "$fuzz_src/corpus/$t" -type f | wc -l)
    # The control file lives beside the scratch corpus, not in /tmp: the merge re-runs the target,
    # which may enter a sandbox with a /tmp of its own.
    "$bin" -merge=1 -merge_control_file="$top/$scratch/merge.control" -close_fd_mask=2 \
      "$fuzz_src/corpus/$t" "$scratch/corpus" >"$scratch/merge.log" 2>&1 ||
      { result="merge FAILED (see $scratch/merge.log)"; touch "$scratch/failed"; }
    after=$(find "$fuzz_src/corpus/$t" -type f | wc -l)
    added=$((after - before))
  fi
  printf "$row_format" "$t" "${execs:--}" "$seeds" "${start:--}" "${end:--}" "$added" "$result" \
    >"$scratch/row"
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
