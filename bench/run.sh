#!/usr/bin/env bash
# Builds the benchmarks (Release, KIV_BENCH=ON) and prints one table: the daemon's idle cost,
# its throughput and CPU per byte with every queue kept full, relay latency and memory, each
# beside the floor program (bench/floor.cpp: a minimal epoll loop doing the same job on a
# steady 1 ms tick, run by the same harness against the same peers) and as a ratio to it; the
# micro-benchmarks; and the same event workload on this project's loop and on libuv, per unit
# of work. The table goes to bench/results/<label>.txt, the plots (gnuplot, SVG) beside it.
#
# Environment: KIV_BENCH_BUILD (build directory, default build/bench), KIV_BENCH_SECONDS
# (measured interval of each idle and busy figure, default 10), KIV_BENCH_EXCHANGES (latency
# samples per direction, default 1000), KIV_BENCH_LOOP_SECONDS (loop comparison, default 5),
# KIV_BENCH_STALL_SECONDS (each stall run, default 20; KIV_BENCH_STALL_RESOLVER_SECONDS, default
# 35, for the dead resolver's), KIV_BENCH_DAEMON (the daemon binary to measure, default the
# build's own),
# KIV_BENCH_LOOP_OURS (the loop-comparison program on this project's loop, default the
# build's own), KIV_BENCH_LABEL (name of the results, default latest). The last three measure
# a build of other sources with this harness, e.g. an earlier commit:
#   KIV_BENCH_DAEMON=build/before/daemon/kiv_module \
#   KIV_BENCH_LOOP_OURS=build/before/bench/kiv_loop_ours KIV_BENCH_LABEL=before bench/run.sh
# "bench/run.sh stall" runs only the stall scenario (about two and a half minutes a daemon) and
# writes bench/results/stall.txt and .svg (stall-<label> with KIV_BENCH_LABEL); with
# KIV_BENCH_BEFORE_DAEMON naming another daemon binary, that one is measured first and both
# tables go in the same file:
#   KIV_BENCH_BEFORE_DAEMON=build/before/daemon/kiv_module bench/run.sh stall
# The cost per unit of work (bench/costs.sh, into bench/results/costs.txt) measures the daemon
# named by KIV_BENCH_DAEMON, and beside it the one named by KIV_BENCH_COST_BEFORE when set.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KIV_BENCH_BUILD:-$ROOT/build/bench}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
SECONDS_IDLE=${KIV_BENCH_SECONDS:-10}
EXCHANGES=${KIV_BENCH_EXCHANGES:-1000}
LOOP_SECONDS=${KIV_BENCH_LOOP_SECONDS:-5}
FLOOD_SECONDS=${KIV_BENCH_FLOOD_SECONDS:-5}
STALL_SECONDS=${KIV_BENCH_STALL_SECONDS:-20}
STALL_RESOLVER_SECONDS=${KIV_BENCH_STALL_RESOLVER_SECONDS:-35}
LABEL=${KIV_BENCH_LABEL:-latest}
abs() { case $1 in /*) echo "$1" ;; *) echo "$ROOT/$1" ;; esac; }
DAEMON=$(abs "${KIV_BENCH_DAEMON:-$BUILD/daemon/kiv_module}")
LOOP_OURS=$(abs "${KIV_BENCH_LOOP_OURS:-$BUILD/bench/kiv_loop_ours}")
FLOOR=$BUILD/bench/kiv_floor
RESULTS=$ROOT/bench/results
RAW=$(mktemp -d)
trap 'rm -rf "$RAW"' EXIT
mkdir -p "$RESULTS"

note() { echo "run.sh: $*" >&2; }

# ---- Dependencies ----
need=()
for pkg in cmake ninja-build pkg-config g++ libbenchmark-dev libuv1-dev libgtest-dev strace linux-perf \
    gnuplot-nox valgrind; do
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
if [ "${1:-}" != stall ]; then
  cmake --build "$BUILD" --target kiv_micro_bench kiv_loop_ours kiv_loop_uv >"$RAW/build.log" 2>&1 ||
    { tail -40 "$RAW/build.log" >&2; exit 1; }
fi
have_daemon=0
if cmake --build "$BUILD" --target kiv_module kiv_store kiv_simsrv kiv_modemctl kiv_daemon_bench kiv_floor \
    >>"$RAW/build.log" 2>&1 && [ -x "$DAEMON" ]; then
  have_daemon=1
else
  note "daemon, floor or stand-ins do not build: daemon figures are n/a"
fi

# ARM daemon size: an existing ARM build, else a build of our own with the cross toolchain.
arm_stripped=$ROOT/build/arm/daemon/kiv_module.stripped
if [ "${1:-}" != stall ] && [ ! -f "$arm_stripped" ] && command -v arm-linux-gnueabihf-g++ >/dev/null; then
  if cmake -S "$ROOT" -B "$BUILD-arm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/arm-linux-gnueabihf.cmake" \
       -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_TOOLS=OFF >"$RAW/arm.log" 2>&1 &&
     cmake --build "$BUILD-arm" --target kiv_module >>"$RAW/arm.log" 2>&1; then
    arm_stripped=$BUILD-arm/daemon/kiv_module.stripped
  fi
fi

# get FILE KEY: the value of KEY=... in FILE, or n/a.
get() {
  local v
  v=$(tr ' ' '\n' <"$1" 2>/dev/null | sed -n "s/^$2=//p" | head -1)
  echo "${v:-n/a}"
}
# verdict VALUE OP LIMIT: PASS or MISS (or n/a when there is no value).
verdict() {
  [ "$1" = n/a ] && { echo n/a; return; }
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == "<=") ? (v <= l) : (op == "<") ? (v < l) : (v >= l); print ok ? "PASS" : "MISS" }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a != "n/a" && b != "n/a" && b + 0 > 0) printf "%.3f", a / b; else print "n/a" }'
}
# per_unit FILE: CPU microseconds per unit of work (one tick fired or one datagram echoed).
per_unit() {
  awk -v c="$(get "$1" cpu_s)" -v e="$(get "$1" echoes)" -v t="$(get "$1" ticks)" \
    'BEGIN { if (c != "n/a" && e + t > 0) printf "%.3f", c * 1e6 / (e + t); else print "n/a" }'
}

# ---- Stall: 32 serial channels probed while one peer misbehaves (bench/stall.cpp) ----
STALL_PEERS="quiet store-hung store-slow dead-resolver log-stopped modem-deaf"
# stall_runs DAEMON PREFIX: one run of the harness per peer, raw figures in $RAW/PREFIX-<peer>.
stall_runs() {
  local peer secs
  for peer in $STALL_PEERS; do
    secs=$STALL_SECONDS
    # The dead name is asked again every 30 s: the run holds one retry.
    [ "$peer" = dead-resolver ] && secs=$STALL_RESOLVER_SECONDS
    note "stall, $peer, ${secs} s ($1)"
    KIV_BENCH_PROGRAM=$1 "$DB" stall "$BUILD" "$peer" "$secs" >"$RAW/$2-$peer" 2>"$RAW/$2-$peer.err" ||
      note "stall $peer failed: $(head -3 "$RAW/$2-$peer.err")"
  done
}
# stall_table PREFIX TITLE: one column per peer, against the quiet column.
stall_table() {
  local peer q
  echo "   $2"
  printf "   %-22s" ""
  for peer in $STALL_PEERS; do printf " %13s" "$peer"; done
  echo
  stall_row() { # LABEL KEY
    printf "   %-22s" "$1"
    for peer in $STALL_PEERS; do printf " %13s" "$(get "$RAW/$PREFIX-$peer" "$2")"; done
    echo
  }
  PREFIX=$1
  stall_row "probes" all_n
  stall_row "p50 ms" all_p50_ms
  stall_row "p99 ms" all_p99_ms
  stall_row "max ms" all_max_ms
  stall_row "lost" all_lost
  q=$(get "$RAW/$1-quiet" all_max_ms)
  printf "   %-22s" "max - quiet's max, ms"
  for peer in $STALL_PEERS; do
    printf " %13s" "$(awk -v a="$(get "$RAW/$1-$peer" all_max_ms)" -v b="$q" \
      'BEGIN { if (a != "n/a" && b != "n/a") printf "%.3f", a - b; else print "n/a" }')"
  done
  echo
  printf "   %-22s" "within 5 ms, none lost"
  for peer in $STALL_PEERS; do
    local f=$RAW/$1-$peer v
    v=$(awk -v a="$(get "$f" all_max_ms)" -v b="$q" -v l="$(get "$f" all_lost)" \
      'BEGIN { if (a == "n/a" || b == "n/a" || l == "n/a") print "n/a"; else print (a - b <= 5 && l == 0) ? "PASS" : "MISS" }')
    printf " %13s" "$v"
  done
  echo
  for k in to_tty from_tty word; do
    printf "   %-22s" "$k max ms (lost)"
    for peer in $STALL_PEERS; do
      local f=$RAW/$1-$peer
      printf " %13s" "$(get "$f" ${k}_max_ms)($(get "$f" ${k}_lost))"
    done
    echo
  done
  printf "   %-22s" "start-up ms"
  for peer in $STALL_PEERS; do printf " %13s" "$(get "$RAW/$1-$peer" start_ms)"; done
  echo
  printf "   %-22s" "store requests"
  for peer in $STALL_PEERS; do printf " %13s" "$(get "$RAW/$1-$peer" store_requests)"; done
  echo
}
stall_notes() {
  echo "   Probes take turns: a SIM-data frame from the server to its first byte on the channel's tty"
  echo "   (to_tty), bytes written on the tty to their frame at the server less the 10 ms gap (from_tty,"
  echo "   channels 1-8), and the modem-control word MCUE to its first byte on the tty (word); a probe"
  echo "   not through in 8 s is lost. A command every 100 ms to the next channel; channels 9-32 poll"
  echo "   the store every 10 s. dead-resolver: KIV_SVR not in /etc/hosts, its name server drops every"
  echo "   query (5 s each); with no address the channels have no server, so only the word probe runs."
  echo "   ${STALL_SECONDS} s per peer (dead-resolver ${STALL_RESOLVER_SECONDS} s). Target: every column's max within 5 ms of"
  echo "   the quiet column's, and no probe lost."
}
# stall_plot BASE PREFIX...: p99 and max of every column, per daemon, into $RESULTS/BASE.svg;
# a column with a lost probe shows a max of 8000 ms.
stall_plot() {
  local base=$1 peer pre
  shift
  local dat=$RESULTS/$base.dat
  {
    printf "# peer"
    for pre in "$@"; do printf " %s-p99 %s-max" "$pre" "$pre"; done
    echo
    for peer in $STALL_PEERS; do
      printf "%s" "$peer"
      for pre in "$@"; do
        # A lost probe took at least the 8 s after which it counts as lost.
        printf " %s %s" "$(get "$RAW/$pre-$peer" all_p99_ms)" \
          "$(awk -v m="$(get "$RAW/$pre-$peer" all_max_ms)" -v l="$(get "$RAW/$pre-$peer" all_lost)" \
            'BEGIN { if (l != "n/a" && l + 0 > 0) print 8000; else print m }')"
      done
      echo
    done
  } | sed 's|n/a|NaN|g' >"$dat"
  command -v gnuplot >/dev/null || { note "gnuplot not installed: no stall plot (data in $dat)"; return; }
  local i=2 plot=""
  for pre in "$@"; do
    plot="$plot${plot:+, }'$dat' using $i:xtic(1) title '$pre p99', '' using $((i + 1)) title '$pre max'"
    i=$((i + 2))
  done
  gnuplot <<EOF 2>"$RAW/gnuplot-stall.err" || note "gnuplot failed: $(head -3 "$RAW/gnuplot-stall.err")"
set terminal svg size 820,420 dynamic
set output "$RESULTS/$base.svg"
set title "Relay probes at 32 serial channels, one misbehaving peer per column ($LABEL)"
set ylabel "ms (log scale; a lost probe shows as 8000)"
set logscale y
set yrange [0.05:10000]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key top left
set grid ytics
plot $plot
EOF
  note "stall plot: $RESULTS/$base.svg"
}

# "bench/run.sh stall": the stall scenario alone, on $DAEMON and, when KIV_BENCH_BEFORE_DAEMON
# names one, on that daemon too; the tables go to bench/results/stall.txt (stall-<label>.txt
# with KIV_BENCH_LABEL).
if [ "${1:-}" = stall ]; then
  [ $have_daemon -eq 1 ] || exit 1
  base=stall${KIV_BENCH_LABEL:+-$KIV_BENCH_LABEL}
  DB=$BUILD/bench/kiv_daemon_bench
  pres=()
  if [ -n "${KIV_BENCH_BEFORE_DAEMON:-}" ]; then
    stall_runs "$(abs "$KIV_BENCH_BEFORE_DAEMON")" before
    pres+=(before)
  fi
  stall_runs "$DAEMON" after
  pres+=(after)
  {
    echo "kiv_module stall scenario ($base)  $(date -u '+%Y-%m-%d %H:%M UTC')  $(uname -m), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
    [ -n "${KIV_BENCH_BEFORE_DAEMON:-}" ] && echo "before: $(abs "$KIV_BENCH_BEFORE_DAEMON")"
    echo "after:  $DAEMON"
    echo
    stall_notes
    for pre in "${pres[@]}"; do
      echo
      stall_table "$pre" "$pre (latency of every probe in ms, per misbehaving peer)"
    done
    echo
    echo "Raw figures"
    for pre in "${pres[@]}"; do
      for peer in $STALL_PEERS; do
        [ -f "$RAW/$pre-$peer" ] && echo "   $pre-$peer: $(tr '\n' ' ' <"$RAW/$pre-$peer")"
      done
    done
  } | tee "$RESULTS/$base.txt"
  stall_plot "$base" "${pres[@]}"
  exit 0
fi

# ---- Runs ----
# Every daemon figure is taken twice in a row, once of the daemon (d) and once of the floor (f).
DB=$BUILD/bench/kiv_daemon_bench
run_both() { # NAME ARGS...: runs the harness on the daemon, then on the floor
  local name=$1; shift
  KIV_BENCH_PROGRAM=$DAEMON "$DB" "$@" >"$RAW/d-$name" 2>"$RAW/d-$name.err" ||
    note "$name (daemon) failed: $(head -3 "$RAW/d-$name.err")"
  KIV_BENCH_PROGRAM=$FLOOR "$DB" "$@" >"$RAW/f-$name" 2>"$RAW/f-$name.err" ||
    note "$name (floor) failed: $(head -3 "$RAW/f-$name.err")"
}
if [ $have_daemon -eq 1 ]; then
  for mode in serial datagram; do
    for n in 4 32 100; do
      note "idle $mode $n channels (${SECONDS_IDLE} s + ${SECONDS_IDLE} s, daemon and floor)"
      run_both "idle-$mode-$n" idle "$BUILD" $mode $n "$SECONDS_IDLE"
    done
  done
  note "RSS with 1 channel"
  KIV_BENCH_PROGRAM=$DAEMON "$DB" idle "$BUILD" serial 1 2 >"$RAW/d-idle-serial-1" 2>/dev/null
  for n in 4 32 100; do
    note "busy $n channels (${SECONDS_IDLE} s, daemon and floor)"
    run_both "busy-$n" busy "$BUILD" $n "$SECONDS_IDLE"
  done
  for n in 4 100; do
    note "relay latency, $n channels, $EXCHANGES exchanges each way (daemon and floor)"
    # Inside the sandbox /tmp is its own, so the samples go to the results directory.
    KIV_BENCH_SAMPLES=$RESULTS/$LABEL-samples-d-$n.txt KIV_BENCH_PROGRAM=$DAEMON "$DB" latency "$BUILD" $n "$EXCHANGES" \
      >"$RAW/d-latency-$n" 2>"$RAW/d-latency-$n.err" || note "latency $n failed: $(head -3 "$RAW/d-latency-$n.err")"
    KIV_BENCH_SAMPLES=$RESULTS/$LABEL-samples-f-$n.txt KIV_BENCH_PROGRAM=$FLOOR "$DB" latency "$BUILD" $n "$EXCHANGES" \
      >"$RAW/f-latency-$n" 2>"$RAW/f-latency-$n.err" || note "latency $n (floor) failed: $(head -3 "$RAW/f-latency-$n.err")"
  done
  note "kernel paths alone"
  "$DB" kernel "$BUILD" "$EXCHANGES" >"$RAW/kernel" 2>/dev/null
  for rate in 1000 5000 20000; do
    note "flood from the server's address, $rate frames/s for ${FLOOD_SECONDS} s"
    KIV_BENCH_PROGRAM=$DAEMON "$DB" flood "$BUILD" $rate "$FLOOD_SECONDS" >"$RAW/d-flood-$rate" \
      2>"$RAW/d-flood-$rate.err" || note "flood $rate failed: $(head -3 "$RAW/d-flood-$rate.err")"
  done
  stall_runs "$DAEMON" stall
  # Instructions, system calls and clock readings per unit of work, in a table of their own
  # (bench/costs.sh).
  if command -v valgrind >/dev/null && command -v perf >/dev/null; then
    note "cost per unit of work (callgrind, perf)"
    KIV_BENCH_COST_AFTER=$DAEMON "$ROOT/bench/costs.sh" "$BUILD" "$RESULTS/costs.txt" >"$RAW/costs" \
      2>"$RAW/costs.err" || note "costs failed: $(tail -3 "$RAW/costs.err")"
  else
    note "valgrind or perf missing: no cost per unit"
  fi
fi

note "loop comparison, ${LOOP_SECONDS} s per run"
for n in 4 32 100; do
  # Side by side: both processes run at the same time, so both see the same machine.
  "$LOOP_OURS" $n "$LOOP_SECONDS" >"$RAW/ours-$n" &
  "$BUILD/bench/kiv_loop_uv" $n "$LOOP_SECONDS" >"$RAW/uv-$n" &
  wait
done

note "micro-benchmarks"
"$BUILD/bench/kiv_micro_bench" --benchmark_min_time=0.2 >"$RAW/micro" 2>"$RAW/micro.err"

# ---- Table ----
{
  echo "kiv_module benchmarks ($LABEL)  $(date -u '+%Y-%m-%d %H:%M UTC')  $(uname -m), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "daemon: $DAEMON"
  echo "floor:  $FLOOR (epoll, steady 1 ms tick), measured in the same run by the same harness"
  echo
  echo "1. Idle cost (the program + kiv_store, kiv_simsrv, kiv_modemctl in a sandbox; ${SECONDS_IDLE} s per figure)"
  printf "   %-9s %4s  %8s %8s %7s %-5s  %10s %9s %-5s  %8s %8s %8s\n" mode chan "cpu%" "floor%" ratio "" \
    "wakeups/s" "floor/s" "" "epoll/s" "poll/s" "floor/s"
  for mode in serial datagram; do
    for n in 4 32 100; do
      d=$RAW/d-idle-$mode-$n; f=$RAW/f-idle-$mode-$n
      cpu=$(get "$d" cpu_sched_pct); fcpu=$(get "$f" cpu_sched_pct); q=$(ratio "$cpu" "$fcpu")
      wk=$(get "$d" wakeups_per_s); fwk=$(get "$f" wakeups_per_s)
      cv=""; wv=""
      if [ $mode = serial ] && [ $n -eq 100 ]; then cv=$(verdict "$q" "<=" 0.1); wv=$(verdict "$wk" "<" 10); fi
      printf "   %-9s %4d  %8s %8s %7s %-5s  %10s %9s %-5s  %8s %8s %8s\n" $mode $n "$cpu" "$fcpu" "$q" "$cv" \
        "$wk" "$fwk" "$wv" "$(get "$d" epoll_waits_per_s)" "$(get "$d" poll_waits_per_s)" "$(get "$f" waits_per_s)"
    done
  done
  echo "   targets (100 serial channels): cpu <= 0.1 x the floor's; fewer than 10 wake-ups a second."
  echo "   cpu% is time on CPU (/proc/PID/schedstat) over the interval; wakeups/s are the process's"
  echo "   voluntary context switches, i.e. every sleep that ended, the loop's and any other"
  echo "   (a blocking request to the configuration store included); epoll/s and poll/s are its"
  echo "   epoll_wait + epoll_pwait and poll + ppoll calls, counted by perf in a second interval"
  echo "   (the loop waits in epoll; the configuration store client waits for each answer in poll)."
  echo
  echo "2. Busy: every channel's queue kept full (60 server bytes per channel every 50 ms; ${SECONDS_IDLE} s)"
  printf "   %4s  %9s %9s %6s %-5s  %9s %9s %6s %-5s  %8s %8s  %9s %9s\n" chan "B/s/chan" floor ratio "" \
    "ns/byte" floor ratio "" "cpu%" "floor%" "wakeups/s" "floor/s"
  for n in 4 32 100; do
    d=$RAW/d-busy-$n; f=$RAW/f-busy-$n
    bps=$(get "$d" busy_bytes_per_s_per_channel); fbps=$(get "$f" busy_bytes_per_s_per_channel)
    nsb=$(get "$d" busy_cpu_ns_per_byte); fnsb=$(get "$f" busy_cpu_ns_per_byte)
    qb=$(ratio "$bps" "$fbps"); qn=$(ratio "$nsb" "$fnsb")
    bv=""; nv=""
    if [ $n -eq 100 ]; then bv=$(verdict "$qb" ">=" 0.95); nv=$(verdict "$qn" "<=" 1.1); fi
    printf "   %4d  %9s %9s %6s %-5s  %9s %9s %6s %-5s  %8s %8s  %9s %9s\n" $n "$bps" "$fbps" "$qb" "$bv" \
      "$nsb" "$fnsb" "$qn" "$nv" "$(get "$d" busy_cpu_pct)" "$(get "$f" busy_cpu_pct)" \
      "$(get "$d" busy_wakeups_per_s)" "$(get "$f" busy_wakeups_per_s)"
  done
  echo "   targets (100 channels): bytes/s >= 0.95 x the floor's at CPU per byte <= 1.1 x the floor's."
  echo
  echo "3. Relay latency, serial mode, channel 1 ($EXCHANGES exchanges each way), ms"
  printf "   %4s %-36s %7s %7s %7s  %7s %7s %7s  %6s %-5s %6s %-5s\n" chan "" p50 p90 p99 "fl p50" "fl p90" "fl p99" \
    "p50 x" "" "p90 x" ""
  lat_row() { # N KEY LABEL [TARGETED]
    local d=$RAW/d-latency-$1 f=$RAW/f-latency-$1
    [ "$(get "$d" "${2}_p50_ms")" = n/a ] && return
    local q50 q90 v50="" v90=""
    q50=$(ratio "$(get "$d" "${2}_p50_ms")" "$(get "$f" "${2}_p50_ms")")
    q90=$(ratio "$(get "$d" "${2}_p90_ms")" "$(get "$f" "${2}_p90_ms")")
    if [ -n "${4:-}" ]; then v50=$(verdict "$q50" "<=" 0.6); v90=$(verdict "$q90" "<=" 1.0); fi
    printf "   %4s %-36s %7s %7s %7s  %7s %7s %7s  %6s %-5s %6s %-5s\n" "$1" "$3" \
      "$(get "$d" "${2}_p50_ms")" "$(get "$d" "${2}_p90_ms")" "$(get "$d" "${2}_p99_ms")" \
      "$(get "$f" "${2}_p50_ms")" "$(get "$f" "${2}_p90_ms")" "$(get "$f" "${2}_p99_ms")" "$q50" "$v50" "$q90" "$v90"
  }
  for n in 4 100; do
    t=""; [ $n -eq 100 ] && t=yes
    lat_row $n to_module "server frame -> first byte on pty" $t
    lat_row $n to_module_udp "  of which: UDP -> receive"
    lat_row $n to_module_daemon "  of which: receive -> tty write"
    lat_row $n to_module_pty "  of which: tty write -> master read"
    lat_row $n to_server "last pty byte -> frame, less 10 ms"
  done
  echo "   targets (toward the module, 100 channels): p50 <= 0.6 x the floor's, p90 <= 1.0 x."
  echo "   The floor flushes the module's bytes on its 1 ms tick, counting the 10 ms in ticks, so"
  echo "   its frames toward the server may leave up to 1 ms before the 10 ms have passed."
  for k in pty_to_master pty_to_slave pty_echo_blocked udp_loopback; do
    printf "   %4s %-36s %7s %7s %7s\n" - "kernel alone: $k" "$(get "$RAW/kernel" ${k}_p50_ms)" \
      "$(get "$RAW/kernel" ${k}_p90_ms)" "$(get "$RAW/kernel" ${k}_p99_ms)"
  done
  echo
  echo "4. Memory"
  r1=$(get "$RAW/d-idle-serial-1" rss_kib); r32=$(get "$RAW/d-idle-serial-32" rss_kib); r100=$(get "$RAW/d-idle-serial-100" rss_kib)
  per=$(awk -v a="$r1" -v b="$r100" 'BEGIN { if (a+0 > 0 && b+0 > 0) printf "%.1f", (b - a) / 99; else print "n/a" }')
  printf "   RSS (smaps_rollup), serial: 1 ch %s KiB, 32 ch %s KiB %s (target < 4096), 100 ch %s KiB; per channel %s KiB\n" \
    "$r1" "$r32" "$(verdict "$r32" "<" 4096)" "$r100" "$per"
  printf "   floor RSS: 32 ch %s KiB, 100 ch %s KiB\n" "$(get "$RAW/f-idle-serial-32" rss_kib)" "$(get "$RAW/f-idle-serial-100" rss_kib)"
  printf "   private (clean + dirty): 1 ch %s KiB, 32 ch %s KiB, 100 ch %s KiB\n" \
    "$(get "$RAW/d-idle-serial-1" private_kib)" "$(get "$RAW/d-idle-serial-32" private_kib)" "$(get "$RAW/d-idle-serial-100" private_kib)"
  host=$BUILD/daemon/kiv_module.stripped
  arm_size=n/a; [ -f "$arm_stripped" ] && arm_size=$(stat -c %s "$arm_stripped")
  printf "   stripped daemon: host %s bytes, ARM %s bytes %s (target < 49152)\n" \
    "$( [ -f "$host" ] && stat -c %s "$host" || echo n/a)" "$arm_size" "$(verdict "$arm_size" "<" 49152)"
  echo "   (sizes are of this build's daemon, whatever KIV_BENCH_DAEMON names)"
  echo
  echo "5. Micro-benchmarks (Google Benchmark, CPU time per iteration)"
  grep '^BM_' "$RAW/micro" | awk '{ printf "   %-58s %10s %s\n", $1, $4, $5 }'
  echo
  echo "6. Same workload, this loop vs libuv (N x [1 ms timer + 10 ms UDP echo], ${LOOP_SECONDS} s, side by side)"
  echo "   A unit of work is one timer tick fired or one datagram echoed; us/unit is CPU time per unit."
  printf "   %4s  %10s %10s  %7s %-5s  %10s %10s  %10s %10s  %9s %9s\n" N "ours us/u" "libuv us/u" ratio "" \
    "ours ticks" "uv ticks" "ours echo" "uv echo" "ours it/s" "uv it/s"
  for n in 4 32 100; do
    o=$RAW/ours-$n; u=$RAW/uv-$n
    po=$(per_unit "$o"); pu=$(per_unit "$u"); q=$(ratio "$po" "$pu")
    its() { awk -v i="$(get "$1" iterations)" -v w="$(get "$1" wall_s)" 'BEGIN { if (w + 0 > 0) printf "%.0f", i / w; else print "n/a" }'; }
    printf "   %4d  %10s %10s  %7s %-5s  %10s %10s  %10s %10s  %9s %9s\n" $n "$po" "$pu" "$q" "$(verdict "$q" "<=" 0.8)" \
      "$(get "$o" ticks)" "$(get "$u" ticks)" "$(get "$o" echoes)" "$(get "$u" echoes)" "$(its "$o")" "$(its "$u")"
  done
  echo "   target: ours <= 0.8 x libuv's CPU per unit of work at every N; it/s are loop iterations a second."
  echo
  echo "7. Flood from the server's address (SIM-data frames, distinct seq, serial channel 1, ${FLOOD_SECONDS} s)"
  printf "   %8s  %16s %16s  %10s %10s  %9s\n" "frames/s" "us/frame 1st s" "us/frame last s" "RSS start" "RSS end" "log bytes"
  for rate in 1000 5000 20000; do
    f=$RAW/d-flood-$rate
    printf "   %8d  %16s %16s  %10s %10s  %9s\n" $rate "$(get "$f" flood_early_us_per_frame)" \
      "$(get "$f" flood_late_us_per_frame)" "$(get "$f" flood_rss_start_kib)" "$(get "$f" flood_rss_end_kib)" \
      "$(get "$f" flood_log_bytes)"
  done
  echo "   CPU of the daemon (schedstat) per frame sent; the first second fills the 2 s duplicate"
  echo "   window, the last comes long after it is full. A flat cost per frame is the aim."
  echo
  echo "8. Stall: 32 serial channels, one misbehaving peer per column"
  stall_notes
  stall_table stall "latency of every probe in ms"
  echo "9. Cost per unit of work: instructions and clock readings (callgrind), system calls (perf),"
  echo "   bench/results/costs.txt"
  sed -n '/^Instructions per unit/,/^The least, and why/p' "$RAW/costs" 2>/dev/null | sed '$d' | sed 's/^/   /'
  echo
  echo "Raw figures"
  for f in "$RAW"/d-* "$RAW"/f-* "$RAW"/kernel "$RAW"/ours-* "$RAW"/uv-* "$RAW"/stall-*; do
    case $f in *.err|*samples*) continue ;; esac
    [ -f "$f" ] && echo "   $(basename "$f"): $(tr '\n' ' ' <"$f")"
  done
} | tee "$RESULTS/$LABEL.txt"

# ---- Plots ----
# Idle CPU against the channel count (serial), and the latency toward the module at 100
# channels as a distribution (share of samples at or below each latency).
for n in 4 32 100; do
  echo "$n $(get "$RAW/d-idle-serial-$n" cpu_sched_pct) $(get "$RAW/f-idle-serial-$n" cpu_sched_pct)"
done >"$RESULTS/$LABEL-idle.dat"
for who in d f; do
  s=$RESULTS/$LABEL-samples-$who-100.txt
  [ -f "$s" ] || continue
  awk '$1 == "to_module" { print ($3 - $2) / 1e6 }' "$s" | sort -g |
    awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i++) print v[i], i / NR }' >"$RESULTS/$LABEL-latency-$who.dat"
done
stall_plot "$LABEL-stall" stall
if command -v gnuplot >/dev/null; then
  gnuplot <<EOF 2>"$RAW/gnuplot.err" || note "gnuplot failed: $(head -3 "$RAW/gnuplot.err")"
set terminal svg size 720,420 dynamic
set output "$RESULTS/$LABEL-idle-cpu.svg"
set title "Idle CPU, serial channels ($LABEL)"
set xlabel "channels"
set ylabel "CPU, % of one core"
set key left top
set grid
plot "$RESULTS/$LABEL-idle.dat" using 1:2 with linespoints title "kiv_module", \
     "$RESULTS/$LABEL-idle.dat" using 1:3 with linespoints title "floor (epoll, 1 ms tick)"
set output "$RESULTS/$LABEL-latency.svg"
set title "Server frame to first byte on the tty, 100 channels ($LABEL)"
set xlabel "latency, ms"
set ylabel "share of samples at or below"
set key right bottom
set yrange [0:1]
plot "$RESULTS/$LABEL-latency-d.dat" using 1:2 with lines title "kiv_module", \
     "$RESULTS/$LABEL-latency-f.dat" using 1:2 with lines title "floor (epoll, 1 ms tick)"
EOF
  note "plots: $RESULTS/$LABEL-idle-cpu.svg, $RESULTS/$LABEL-latency.svg"
else
  note "gnuplot not installed: no plots (data in $RESULTS/$LABEL-*.dat)"
fi
