#!/usr/bin/env bash
# Builds the benchmarks (Release, KIV_BENCH=ON) and prints one table: the daemon's idle cost,
# relay latency and memory against the stand-in peers in a sandbox, the micro-benchmarks, and
# the same event workload on this project's loop and on libuv. The table is also written to
# bench/results/latest.txt.
#
# Environment: KIV_BENCH_BUILD (build directory, default build/bench), KIV_BENCH_SECONDS
# (measured interval of each idle run, default 10), KIV_BENCH_EXCHANGES (latency samples per
# direction, default 1000), KIV_BENCH_LOOP_SECONDS (loop comparison, default 5).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KIV_BENCH_BUILD:-$ROOT/build/bench}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_IDLE=${KIV_BENCH_SECONDS:-10}
EXCHANGES=${KIV_BENCH_EXCHANGES:-1000}
LOOP_SECONDS=${KIV_BENCH_LOOP_SECONDS:-5}
RESULTS=$ROOT/bench/results
RAW=$(mktemp -d)
trap 'rm -rf "$RAW"' EXIT
mkdir -p "$RESULTS"

note() { echo "run.sh: $*" >&2; }

# ---- Dependencies ----
need=()
for pkg in cmake ninja-build pkg-config g++ libbenchmark-dev libuv1-dev libgtest-dev strace linux-perf; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    note "installing ${need[*]}"
    apt-get update -qq && apt-get install -y -qq "${need[@]}" >/dev/null || note "apt-get failed; going on"
  else
    note "missing ${need[*]} (not root: not installing)"
  fi
fi

# ---- Build ----
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BENCH=ON >"$RAW/cmake.log" 2>&1 ||
  { cat "$RAW/cmake.log" >&2; exit 1; }
cmake --build "$BUILD" --target kiv_micro_bench kiv_loop_ours kiv_loop_uv >"$RAW/build.log" 2>&1 ||
  { tail -40 "$RAW/build.log" >&2; exit 1; }
have_daemon=0
if cmake --build "$BUILD" --target kiv_module kiv_store kiv_simsrv kiv_modemctl kiv_daemon_bench \
    >>"$RAW/build.log" 2>&1; then
  have_daemon=1
else
  note "daemon or stand-ins do not build yet: daemon figures are n/a"
fi

# ARM daemon size: an existing ARM build, else a build of our own with the cross toolchain.
arm_stripped=$ROOT/build/arm/daemon/kiv_module.stripped
if [ ! -f "$arm_stripped" ] && command -v arm-linux-gnueabihf-g++ >/dev/null; then
  if cmake -S "$ROOT" -B "$BUILD-arm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/arm-linux-gnueabihf.cmake" \
       -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_TOOLS=OFF >"$RAW/arm.log" 2>&1 &&
     cmake --build "$BUILD-arm" --target kiv_module >>"$RAW/arm.log" 2>&1; then
    arm_stripped=$BUILD-arm/daemon/kiv_module.stripped
  fi
fi

# ---- Runs ----
DB=$BUILD/bench/kiv_daemon_bench
if [ $have_daemon -eq 1 ]; then
  for mode in serial datagram; do
    for n in 4 32 100; do
      note "idle $mode $n channels (${SECONDS_IDLE} s + ${SECONDS_IDLE} s)"
      "$DB" idle "$BUILD" $mode $n "$SECONDS_IDLE" >"$RAW/idle-$mode-$n" 2>"$RAW/idle-$mode-$n.err" ||
        note "idle $mode $n failed: $(head -3 "$RAW/idle-$mode-$n.err")"
    done
  done
  note "RSS with 1 channel"
  "$DB" idle "$BUILD" serial 1 2 >"$RAW/idle-serial-1" 2>/dev/null
  for n in 4 32 100; do
    note "relay latency, $n channels, $EXCHANGES exchanges each way"
    "$DB" latency "$BUILD" $n "$EXCHANGES" >"$RAW/latency-$n" 2>"$RAW/latency-$n.err" ||
      note "latency $n failed: $(head -3 "$RAW/latency-$n.err")"
  done
  note "kernel floor of the same paths"
  "$DB" floor "$BUILD" "$EXCHANGES" >"$RAW/floor" 2>/dev/null
fi

note "loop comparison, ${LOOP_SECONDS} s per run"
for n in 4 32 100; do
  # Side by side: both processes run at the same time, so both see the same machine.
  "$BUILD/bench/kiv_loop_ours" $n "$LOOP_SECONDS" >"$RAW/ours-$n" &
  "$BUILD/bench/kiv_loop_uv" $n "$LOOP_SECONDS" >"$RAW/uv-$n" &
  wait
done

note "micro-benchmarks"
"$BUILD/bench/kiv_micro_bench" --benchmark_min_time=0.2 >"$RAW/micro" 2>"$RAW/micro.err"

# ---- Table ----
# get FILE KEY: the value of KEY=... in FILE, or n/a.
get() {
  local v
  v=$(tr ' ' '\n' <"$1" 2>/dev/null | sed -n "s/^$2=//p" | head -1)
  echo "${v:-n/a}"
}
# verdict VALUE OP LIMIT: PASS or MISS (or n/a when there is no value).
verdict() {
  [ "$1" = n/a ] && { echo n/a; return; }
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == "<=") ? (v <= l) : (v >= l); print ok ? "PASS" : "MISS" }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

floor_wakeups=1000
{
  echo "kiv_module benchmarks  $(date -u '+%Y-%m-%d %H:%M UTC')  $(uname -m), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "1. Idle cost (daemon + kiv_store, kiv_simsrv, kiv_modemctl in a sandbox; ${SECONDS_IDLE} s per figure)"
  printf "   %-9s %4s  %8s %-5s  %10s %-5s  %9s %-5s  %8s\n" mode chan "cpu%" "" "polls/s" "" "waits/s" "" "floor/s"
  for mode in serial datagram; do
    for n in 4 32 100; do
      f=$RAW/idle-$mode-$n
      cpu=$(get "$f" cpu_pct); polls=$(get "$f" polls_per_s); waits=$(get "$f" waits_per_s)
      cv=""
      if [ $mode = serial ] && [ $n -eq 32 ]; then cv=$(verdict "$cpu" "<=" 3); fi
      if [ $mode = serial ] && [ $n -eq 100 ]; then cv=$(verdict "$cpu" "<=" 10); fi
      printf "   %-9s %4d  %8s %-5s  %10s %-5s  %9s %-5s  %8d\n" $mode $n "$cpu" "$cv" \
        "$polls" "$(verdict "$polls" "<=" 1500)" "$waits" "$(verdict "$waits" "<=" 1500)" $floor_wakeups
    done
  done
  echo "   targets: cpu <= 3% at 32 serial channels, <= 10% at 100; wake-ups <= 1.5 x floor (1500/s)."
  echo "   polls/s counts every poll call (two per loop iteration); waits/s only those with a"
  echo "   non-zero timeout, i.e. the loop's sleeps."
  echo
  echo "2. Relay latency, serial mode, channel 1 ($EXCHANGES exchanges each way; target p99 <= 1.5 ms)"
  printf "   %4s %-40s %7s %7s %7s %7s %-5s\n" chan "" p50_ms p90_ms p99_ms max_ms ""
  lat_row() { # FILE KEY LABEL [TARGETED]
    [ "$(get "$1" "${2}_p50_ms")" = n/a ] && return
    printf "   %4s %-40s %7s %7s %7s %7s %-5s\n" "$(get "$1" latency_channels)" "$3" "$(get "$1" "${2}_p50_ms")" \
      "$(get "$1" "${2}_p90_ms")" "$(get "$1" "${2}_p99_ms")" "$(get "$1" "${2}_max_ms")" \
      "$( [ -n "${4:-}" ] && verdict "$(get "$1" "${2}_p99_ms")" "<=" 1.5)"
  }
  for n in 4 32 100; do
    l=$RAW/latency-$n
    lat_row "$l" to_module "server frame -> first byte on pty" yes
    lat_row "$l" to_module_udp "  of which: UDP -> daemon's receive"
    lat_row "$l" to_module_daemon "  of which: receive -> write to the tty"
    lat_row "$l" to_module_pty "  of which: tty write -> master read"
    lat_row "$l" to_server "last pty byte -> frame, less 10 ms" yes
    lat_row "$l" to_server_pty "  of which: master write -> daemon's read"
    lat_row "$l" to_server_daemon "  of which: read -> send, less 10 ms"
  done
  echo "   (the split comes from the daemon's own system calls, traced by perf on the same clock)"
  fl=$RAW/floor
  for k in pty_to_master pty_to_slave pty_echo_blocked udp_loopback; do
    printf "   %4s %-40s %7s %7s %7s %7s\n" - "floor, no daemon: $k" "$(get $fl ${k}_p50_ms)" "$(get $fl ${k}_p90_ms)" \
      "$(get $fl ${k}_p99_ms)" "$(get $fl ${k}_max_ms)"
  done
  echo
  echo "3. Memory"
  r1=$(get "$RAW/idle-serial-1" rss_kib); r32=$(get "$RAW/idle-serial-32" rss_kib); r100=$(get "$RAW/idle-serial-100" rss_kib)
  per=$(awk -v a="$r1" -v b="$r100" 'BEGIN { if (a+0 > 0 && b+0 > 0) printf "%.1f", (b - a) / 99; else print "n/a" }')
  printf "   RSS (smaps_rollup), serial: 1 ch %s KiB, 32 ch %s KiB %s (target <= 4096), 100 ch %s KiB; per channel %s KiB\n" \
    "$r1" "$r32" "$(verdict "$r32" "<=" 4096)" "$r100" "$per"
  printf "   private (clean + dirty): 1 ch %s KiB, 32 ch %s KiB, 100 ch %s KiB\n" \
    "$(get "$RAW/idle-serial-1" private_kib)" "$(get "$RAW/idle-serial-32" private_kib)" "$(get "$RAW/idle-serial-100" private_kib)"
  host=$BUILD/daemon/kiv_module.stripped
  printf "   stripped daemon: host %s bytes, ARM %s\n" "$( [ -f "$host" ] && stat -c %s "$host" || echo n/a)" \
    "$( [ -f "$arm_stripped" ] && echo "$(stat -c %s "$arm_stripped") bytes" || echo n/a)"
  echo
  echo "4. Micro-benchmarks (Google Benchmark, CPU time per iteration)"
  grep '^BM_' "$RAW/micro" | awk '{ printf "   %-58s %10s %s\n", $1, $4, $5 }'
  echo
  echo "5. Same workload, this loop vs libuv (N x [1 ms timer + 10 ms UDP echo], ${LOOP_SECONDS} s, side by side)"
  printf "   %4s  %12s %12s  %6s %-5s  %s\n" N "ours cpu/s" "libuv cpu/s" ratio "" "work done (echoes, ticks) ours / libuv"
  for n in 4 32 100; do
    o=$(get "$RAW/ours-$n" cpu_per_s); u=$(get "$RAW/uv-$n" cpu_per_s); q=$(ratio "$o" "$u")
    printf "   %4d  %12s %12s  %6s %-5s  %s, %s / %s, %s\n" $n "$o" "$u" "$q" "$(verdict "$q" "<=" 1.0)" \
      "$(get "$RAW/ours-$n" echoes)" "$(get "$RAW/ours-$n" ticks)" "$(get "$RAW/uv-$n" echoes)" "$(get "$RAW/uv-$n" ticks)"
  done
  echo "   target: ours <= 1.0 x libuv at every N."
  echo
  echo "Raw figures"
  for f in "$RAW"/idle-* "$RAW"/latency-* "$RAW"/floor "$RAW"/ours-* "$RAW"/uv-*; do
    case $f in *.err) continue ;; esac
    [ -f "$f" ] && echo "   $(basename "$f"): $(tr '\n' ' ' <"$f")"
  done
} | tee "$RESULTS/latest.txt"
