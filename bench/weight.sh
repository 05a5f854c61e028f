#!/usr/bin/env bash
# The daemon's weight: its private dirty memory (what the process alone costs the gateway) when
# settled with 1 and with N idle channels, and the part of it per further channel, measured by
# kiv_daemon_bench against the stand-in peers inside its sandbox; then the stripped size and the
# shared libraries needed of each ARM daemon already built under build/ (scripts/test.sh makes
# them). Memory is taken of a host MinSizeRel build.
#
# Environment: KIV_WEIGHT_BUILD (host build directory, default build/weight), KIV_WEIGHT_CHANNELS
# (N, default 8), KIV_BENCH_DAEMON (the daemon to measure instead of the build's own, e.g. one
# built from an earlier commit).
set -u
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KIV_WEIGHT_BUILD:-$ROOT/build/weight}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
N=${KIV_WEIGHT_CHANNELS:-8}
LOG=$(mktemp -d "$ROOT/build/weight-log.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$LOG"' EXIT

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_BENCH=ON \
    -DKIV_BUILD_TESTS=ON >"$LOG/cmake.log" 2>&1 || { cat "$LOG/cmake.log" >&2; exit 1; }
cmake --build "$BUILD" -j 4 --target kiv_module kiv_store kiv_simsrv kiv_modemctl kiv_daemon_bench \
    >"$LOG/build.log" 2>&1 || { tail -40 "$LOG/build.log" >&2; exit 1; }

daemon=${KIV_BENCH_DAEMON:-$BUILD/daemon/kiv_module}
case $daemon in /*) ;; *) daemon=$ROOT/$daemon ;; esac
# A file written a moment ago has dirty pages in the page cache, which smaps counts as the
# process's private dirty memory while it alone maps them: the daemon's file is written out
# first, as it is on the gateway's flash.
sync "$daemon"
field() { sed -n "s/^$1=//p" "$2"; }
measure() { # MODE CHANNELS -> file
    KIV_BENCH_PROGRAM=$daemon "$BUILD/bench/kiv_daemon_bench" memory "$BUILD" "$1" "$2" \
        >"$LOG/$1-$2" 2>"$LOG/$1-$2.err" || { cat "$LOG/$1-$2.err" >&2; return 1; }
}

echo "daemon: $daemon (host $(uname -m), MinSizeRel)"
printf '%-9s %10s %10s %12s %10s %10s %16s\n' mode "dirty@1" "dirty@$N" "per-channel" \
    "heap@1" "heap@$N" "rss@1/rss@$N"
for mode in datagram serial; do
    measure "$mode" 1 && measure "$mode" "$N" || { echo "$mode: not measured"; continue; }
    d1=$(field private_dirty_kib "$LOG/$mode-1") dn=$(field private_dirty_kib "$LOG/$mode-$N")
    h1=$(field heap_private_dirty_kib "$LOG/$mode-1") hn=$(field heap_private_dirty_kib "$LOG/$mode-$N")
    r1=$(field rss_kib "$LOG/$mode-1") rn=$(field rss_kib "$LOG/$mode-$N")
    per=$(awk -v a="$d1" -v b="$dn" -v n="$N" 'BEGIN { printf "%.1f", (b - a) / (n - 1) }')
    printf '%-9s %7s KiB %7s KiB %8s KiB %6s KiB %6s KiB %16s\n' "$mode" "$d1" "$dn" "$per" \
        "$h1" "$hn" "$r1/$rn KiB"
done
echo "targets: <= 160 KiB at 1 channel, <= 8 KiB per further channel"

echo
echo "ARM daemons (stripped; NEEDED):"
for dir in "$ROOT"/build/arm "$ROOT"/build/armel "$ROOT"/build/arm-static "$ROOT"/build/armel-static \
           "$ROOT"/build/arm-libc "$ROOT"/build/armel-libc; do
    b=$dir/daemon/kiv_module
    [ -f "$b.stripped" ] || continue
    triple=arm-linux-gnueabihf
    case $dir in *armel*) triple=arm-linux-gnueabi ;; esac
    needed=$("$triple-objdump" -p "$b" 2>/dev/null | awk '$1 == "NEEDED" { print $2 }' | tr '\n' ' ')
    printf '%-24s %8d bytes  %s\n' "${dir#"$ROOT"/}" "$(stat -c %s "$b.stripped")" "${needed:-(static)}"
    # The read-only part of the writable segment (RELRO) must end on a page boundary, and the
    # file's offsets follow the addresses page by page: the file carries padding in front of
    # that segment, and its size moves in steps of 4 KiB as the code grows or shrinks.
    read -r text rw relro < <("$triple-readelf" -lW "$b.stripped" | awk '
        $1 == "LOAD" && t == "" { t = $2 " " $5; next }
        $1 == "LOAD" && w == "" { w = $2 }
        $1 == "GNU_RELRO" { r = $5 }
        END { print t, w, r }' | { read -r to ts w r; echo $((to + ts)) $((w)) $((${r:-0})); })
    if [ "${rw:-0}" -gt 0 ]; then
        pad=$((rw - text))
        printf '%24s code and read-only data %d B, padding %d B, RELRO %d B: %d B less code gives the next 4 KiB step\n' \
            "" "$text" "$pad" "$relro" $((4096 - pad))
    fi
done
echo "target: stripped MinSizeRel armhf daemon <= 40 KiB (40960 bytes)"
