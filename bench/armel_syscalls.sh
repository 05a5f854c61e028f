#!/usr/bin/env bash
# System calls per busy byte of an ARMv5 (armel) daemon under qemu-user's -strace, where the C
# library has no fast clock and every clock reading is a system call. The host harness feeds
# CHANNELS busy serial channels (kiv_daemon_bench busy) while the daemon runs under qemu-arm
# with the arm926 CPU model; the count runs from the daemon's first one-byte write to its last
# before the stop signal, so that the start-up's and the shutdown's calls stay out (the timers'
# last checks on the way out read the clock a thousand times), and is divided by the one-byte
# writes.
#
#   bench/armel_syscalls.sh HOST_BENCH_BUILD ARMEL_DAEMON [CHANNELS [SECONDS]]
#
# Run as root (the sandbox). qemu slows the daemon, so its figures are per byte, not per second.
set -u
BUILD=${1:?usage: armel_syscalls.sh HOST_BENCH_BUILD ARMEL_DAEMON [CHANNELS [SECONDS]]}
DAEMON=${2:?usage: armel_syscalls.sh HOST_BENCH_BUILD ARMEL_DAEMON [CHANNELS [SECONDS]]}
CHANNELS=${3:-1}
SECONDS_RUN=${4:-5}
SYSROOT=${KIV_ARMEL_SYSROOT:-/usr/arm-linux-gnueabi}
LOG=$(mktemp "$(cd "$(dirname "$DAEMON")" && pwd)/strace.XXXXXX")
trap 'rm -f "$LOG"' EXIT
KIV_BENCH_PROGRAM=$DAEMON KIV_BENCH_WRAP="qemu-arm -cpu arm926 -L $SYSROOT -strace -D $LOG" \
  "$BUILD/bench/kiv_daemon_bench" busy "$BUILD" "$CHANNELS" "$SECONDS_RUN" >/dev/null 2>&1
awk -v channels="$CHANNELS" '
  function snapshot(n) { for (n in by) at_last[n] = by[n]; calls_at_last = calls }
  /^--- SIGTERM/ { stopped = 1 }
  stopped { next }
  started && / [a-z_0-9]+\(/ {
    calls++
    name = $0; sub(/^[0-9]+ /, "", name); sub(/\(.*/, "", name); by[name]++
  }
  / write\([0-9]+,0x[0-9a-f]+,1\) = 1$/ {
    if (!started) { started = 1; calls = 1; by["write"] = 1 }
    bytes++
    snapshot()
  }
  END {
    if (bytes == 0) { print "no one-byte write seen"; exit 1 }
    printf "channels=%d bytes=%d calls=%d calls_per_byte=%.3f\n", channels, bytes, calls_at_last, calls_at_last / bytes
    for (n in at_last) printf "  %-20s %8d  %.3f a byte\n", n, at_last[n], at_last[n] / bytes
  }' "$LOG" | sort -k1,1 -s
