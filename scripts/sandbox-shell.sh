#!/usr/bin/env bash
# Opens an interactive shell in a private sandbox for trying the daemon by hand: its own mount,
# network and process namespaces, an empty /tmp, its own loopback, and a /dev holding only the
# harmless devices and a pseudo-terminal instance of its own, so that a pty can stand in for a
# serial port (/dev/ttyS5 and up) without touching the machine's. The daemon and the three
# stand-in peers are on PATH. Everything started in the shell ends with it.
# Usage: scripts/sandbox-shell.sh [build dir]   (default build/demo; built when missing)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$top/build/demo}")

if [ "${KIV_SANDBOX_INSIDE:-}" = 1 ]; then
    mount -t tmpfs -o mode=1777,nosuid tmpfs /tmp
    mount -t tmpfs -o mode=0755,nosuid tmpfs /run # the daemon's control socket
    ip link set lo up
    mkdir /tmp/.dev
    mount -t tmpfs -o mode=0755,nosuid tmpfs /tmp/.dev
    for n in null zero full random urandom tty; do
        touch "/tmp/.dev/$n"
        mount --bind "/dev/$n" "/tmp/.dev/$n"
    done
    mkdir /tmp/.dev/pts /tmp/.dev/shm
    mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /tmp/.dev/pts
    ln -s pts/ptmx /tmp/.dev/ptmx
    mount --move /tmp/.dev /dev
    rcfile=$(mktemp /tmp/.sandbox-rc.XXXXXX)
    cat >"$rcfile" <<RC
[ -r ~/.bashrc ] && . ~/.bashrc
export PATH="$build/daemon:$build/tools:\$PATH"
PS1='(kiv sandbox) \w\\$ '
cat <<'HELP'
kiv sandbox: own /tmp, /dev and loopback; kiv_module, kiv_simsrv, kiv_modemctl and kiv_store
are on PATH (each takes --help). For example, in the datagram mode:
  kiv_store TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 KIV_KEY=k RMSIM=2 >/tmp/store.log &
  kiv_modemctl 1 >/tmp/modem.log &
  (sleep 1; exec kiv_module --timeout 5) >/tmp/daemon.log 2>&1 &
  kiv_simsrv -k k -w /tmp/frames.pcap   # then type e.g.: cmd 701 set-imei 356938035643809
Leave with exit; everything started here ends with the sandbox.
HELP
RC
    exec bash --rcfile "$rcfile" -i
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "sandbox-shell: needs root (for the namespaces)" >&2
    exit 1
fi
if [ ! -x "$build/daemon/kiv_module" ] || [ ! -x "$build/tools/kiv_simsrv" ]; then
    echo "== building in $build"
    cmake -S "$top" -B "$build" -G Ninja -DKIV_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
        --target kiv_module kiv_simsrv kiv_modemctl kiv_store
fi
exec unshare --mount --net --pid --fork --propagation private --mount-proc -- \
    env KIV_SANDBOX_INSIDE=1 bash "$0" "$build"
