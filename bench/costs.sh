#!/usr/bin/env bash
# What a unit of work costs the daemon, in instructions and clock readings (callgrind) and system
# calls (perf's tracepoints, which leave the program's pace alone), none of which moves with the
# machine's load: a byte toward the module with 32 busy serial
# channels, a SIM-data frame from the server to the tty, a frame of the module's bytes to the
# server, a keep-alive, and a poll of the module monitor. Each is given beside the floor program
# (bench/floor.cpp) where that does the same job, and beside the least number of system calls
# the job needs. With KIV_BENCH_COST_BEFORE naming another daemon binary (say one built from an
# earlier commit), that one is measured too and shown beside; KIV_BENCH_COST_AFTER names the
# daemon measured as the present one (default the build's own), KIV_BENCH_COST_SECONDS the
# length of each window (default 4; the keep-alive and the monitor take twice that).
# KIV_BENCH_COST_KEEP names an earlier table of this script: its "before" and "after" figures
# stand beside as the columns "before" and "main", unmeasured (a "before" measured now wins).
#
#   bench/costs.sh BUILD_DIR [OUT_FILE]
#
# BUILD_DIR holds the daemon, the stand-ins, the harness and the floor (a -DKIV_BENCH=ON
# build). Run as root: the programs run in a private mount and network namespace. The table goes
# to OUT_FILE (default bench/results/costs.txt) and to standard output.
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:?usage: costs.sh BUILD_DIR [OUT_FILE]}
OUT=${2:-$ROOT/bench/results/costs.txt}
SECONDS_PER=${KIV_BENCH_COST_SECONDS:-4}
AFTER=${KIV_BENCH_COST_AFTER:-$BUILD/daemon/kiv_module}
BEFORE=${KIV_BENCH_COST_BEFORE:-}
KEEP=${KIV_BENCH_COST_KEEP:-}
FLOOR=$BUILD/bench/kiv_floor
DB=$BUILD/bench/kiv_daemon_bench
WORK=$(mktemp -d "$BUILD/cost.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$(dirname "$OUT")"
note() { echo "costs.sh: $*" >&2; }
for tool in valgrind perf callgrind_control; do
  command -v $tool >/dev/null || { note "$tool is missing (apt-get install valgrind linux-perf)"; exit 1; }
done

UNITS="busy-byte lone-byte server-frame module-frame keepalive monitor-poll"
# The floor does the same job only for the first three: it keeps no log, sends no repeat and
# asks no store.
floor_does() { case $1 in busy-byte|lone-byte|server-frame|module-frame) return 0 ;; esac; return 1; }
window() { case $1 in keepalive|monitor-poll) echo $((SECONDS_PER * 2)) ;; *) echo "$SECONDS_PER" ;; esac; }

# measure WHO PROGRAM UNIT TOOL: cost per unit into $WORK/WHO-UNIT-TOOL
measure() {
  local who=$1 program=$2 unit=$3 tool=$4 dir
  dir=$WORK/$who-$unit-$tool.d
  mkdir -p "$dir"
  note "$who $unit ($tool)"
  KIV_BENCH_COST_DIR=$dir KIV_BENCH_PROGRAM=$program "$DB" cost "$BUILD" "$unit" "$tool" \
    "$(window "$unit")" >"$WORK/$who-$unit-$tool" 2>"$WORK/$who-$unit-$tool.err" ||
    note "$who $unit ($tool) failed: $(head -3 "$WORK/$who-$unit-$tool.err")"
}
# The kept table's raw figures, one file each, as the measured ones are.
KEPT_MAIN=""
KEPT_BEFORE=""
if [ -n "$KEEP" ]; then
  [ -f "$KEEP" ] || { note "$KEEP: no such table"; exit 1; }
  while read -r name rest; do
    name=${name%:}
    case $name in
    after-*) printf '%s\n' $rest >"$WORK/main-${name#after-}"; KEPT_MAIN=1 ;;
    before-*) [ -z "$BEFORE" ] && { printf '%s\n' $rest >"$WORK/$name"; KEPT_BEFORE=1; } ;;
    esac
  done < <(sed -n '/^Raw figures/,$p' "$KEEP" | sed -n 's/^   \([a-z-]*-\(callgrind\|perf\)\): /\1: /p')
fi
has_before() { [ -n "$BEFORE" ] || [ -n "$KEPT_BEFORE" ]; }

for unit in $UNITS; do
  for tool in callgrind perf; do
    [ -n "$BEFORE" ] && measure before "$BEFORE" "$unit" $tool
    measure after "$AFTER" "$unit" $tool
    floor_does "$unit" && measure floor "$FLOOR" "$unit" $tool
  done
done

get() { # FILE KEY
  local v
  v=$(tr ' ' '\n' <"$1" 2>/dev/null | sed -n "s/^$2=//p" | head -1)
  echo "${v:-n/a}"
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a != "n/a" && b != "n/a" && b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'
}
verdict() { # VALUE LIMIT
  [ "$1" = n/a ] && { echo n/a; return; }
  awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l) ? "PASS" : "MISS" }'
}
# The least system calls each unit needs, and why.
least() {
  case $1 in
  busy-byte) echo 1.05 ;;
  lone-byte) echo 2.02 ;;
  server-frame) echo 9 ;;
  module-frame) echo 6 ;;
  keepalive) echo 10 ;;
  monitor-poll) echo 4 ;;
  esac
}
# The floor's figures are its whole work window over the units: its steady tick is counted as
# the daemon's ticks are. Clock readings come with the instructions.
fig() {
  case $1-$3 in
  floor-*) get "$WORK/$1-$2-$3" cost_full_per_unit ;;
  *-clock) get "$WORK/$1-$2-callgrind" cost_clock_per_unit ;;
  *) get "$WORK/$1-$2-$3" cost_per_unit ;;
  esac
}
# figures UNIT TOOL WIDTH BASE LIMIT: prints the before, main and after figures of UNIT, each
# WIDTH wide, and leaves in $cols their ratio columns against BASE, each with its verdict against
# LIMIT where one is given.
figures() {
  local unit=$1 tool=$2 width=$3 base=$4 limit=$5 who x q v
  cols=""
  for who in before main after; do
    x=n/a
    case $who in
    before) has_before && x=$(fig before "$unit" "$tool") ;;
    main) [ -n "$KEPT_MAIN" ] && x=$(fig main "$unit" "$tool") ;;
    after) x=$(fig after "$unit" "$tool") ;;
    esac
    printf " %${width}s" "$x"
    q=$(ratio "$x" "$base"); v=""
    [ -n "$limit" ] && [ "$q" != n/a ] && v=" $(verdict "$q" "$limit")"
    cols="$cols$(printf "  %-12s" "$q$v")"
  done
}

{
  echo "kiv_module: cost per unit of work  $(date -u '+%Y-%m-%d %H:%M UTC')  $(uname -m)"
  echo "after:  $AFTER"
  [ -n "$BEFORE" ] && echo "before: $BEFORE"
  if [ -n "$KEEP" ]; then
    echo "kept:   $KEEP ($(head -1 "$KEEP" | sed 's/^kiv_module: cost per unit of work  //'))"
    [ -n "$KEPT_BEFORE" ] && echo "        before: $(sed -n 's/^before: *//p' "$KEEP" | head -1)"
    echo "        main:   $(sed -n 's/^after: *//p' "$KEEP" | head -1)"
  fi
  echo "floor:  $FLOOR"
  echo
  echo "Instructions per unit (callgrind; the work window less a quiet window of the same length;"
  echo "the floor's whole work window, its steady tick included)"
  # Each column beside the floor: before, main (kept), after.
  printf "   %-13s %10s %10s %10s %10s" unit before main after floor
  printf "  %-12s %-12s %-12s\n" "before/fl" "main/fl" "after/fl"
  for unit in $UNITS; do
    f=n/a; floor_does "$unit" && f=$(fig floor "$unit" callgrind)
    printf "   %-13s" "$unit"
    limit=""; [ "$unit" = busy-byte ] && limit=1.5
    figures "$unit" callgrind 10 "$f" "$limit"
    printf " %10s%s\n" "$f" "$cols"
  done
  echo "   target: instructions per busy byte <= 1.5 x the floor's."
  echo
  echo "System calls per unit (perf stat on raw_syscalls:sys_enter for each window; the same"
  echo "difference, the floor's whole window)"
  printf "   %-13s %8s %8s %8s %8s %6s" unit before main after floor least
  printf "  %-12s %-12s %-12s\n" "before/le" "main/le" "after/le"
  for unit in $UNITS; do
    f=n/a; floor_does "$unit" && f=$(fig floor "$unit" perf)
    l=$(least "$unit")
    printf "   %-13s" "$unit"
    figures "$unit" perf 8 "$l" 1.2
    printf " %8s %6s%s\n" "$f" "$l" "$cols"
  done
  echo "   target: system calls per unit <= 1.2 x the least the job needs."
  echo
  echo "Clock readings per unit (callgrind's calls of clock_gettime; the same difference). Where the"
  echo "C library has no fast clock (ARMv5, ARMv7 without the generic timer) each is a system call."
  printf "   %-13s %8s %8s %8s\n" unit before main after
  for unit in $UNITS; do
    printf "   %-13s" "$unit"
    for who in before main after; do
      x=n/a
      case $who in
      before) has_before && x=$(fig before "$unit" clock) ;;
      main) [ -n "$KEPT_MAIN" ] && x=$(fig main "$unit" clock) ;;
      after) x=$(fig after "$unit" clock) ;;
      esac
      printf " %8s" "$x"
    done
    echo
  done
  echo
  echo "The least, and why:"
  echo "   busy-byte     1.05: a write per byte; one wait per 1 ms tick, shared by the 32 channels"
  echo "                 (1/32); a receive per server frame (1200 bytes offered a second per"
  echo "                 channel in 60-byte frames against 1000 moved: 0.02 per byte moved)."
  echo "   lone-byte     2.02: a write per byte and the wait for its tick, the channel alone;"
  echo "                 a receive per server frame (0.02 per byte moved)."
  echo "   server-frame  9: the wait that brings the 4-byte frame and its receive; four writes,"
  echo "                 the first at once, each later one after a wait of 1 ms."
  echo "   module-frame  6: the wait that brings the module's 8 bytes and one read; the wait for"
  echo "                 the 10 ms quiet gap and the send; the wait for the repeat 20 ms later"
  echo "                 and its send."
  echo "   keepalive     10: the wait, the log line, the frame, the \"MSTATE\" line; the wait and"
  echo "                 the receive of the answer; the wait and the send of the repeat 20 ms"
  echo "                 later; the wait and the receive of its answer."
  echo "   monitor-poll  4: the wait, the request to the store, the wait for its answer and the"
  echo "                 receive."
  echo "   The least counts a wait that ends at a time as one call. The loop ends its waits at"
  echo "   a time to the microsecond with epoll_pwait2; where that answers ENOSYS it arms a"
  echo "   one-shot timer descriptor instead, one timerfd_settime for every wake-up that moves."
  echo "   Valgrind 3.19 lacks epoll_pwait2, so the instruction counts are those of that"
  echo "   fallback; perf counts the native run, so the system calls are the timed wait's."
  echo "   The floor's figures count its 1 ms tick, which runs whether there is work or not,"
  echo "   over the units of its work window, as the daemon's ticks count where it has work."
  echo
  echo "Raw figures"
  for f in "$WORK"/*-callgrind "$WORK"/*-perf; do
    [ -f "$f" ] && echo "   $(basename "$f"): $(tr '\n' ' ' <"$f")"
  done
} | tee "$OUT"
