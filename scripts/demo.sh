#!/usr/bin/env bash
# Builds the daemon and its stand-in peers, then runs kiv_module for about 20 seconds with two
# channels in the datagram mode against a stand-in configuration store, SIM-bank server and
# modem-control process, and stops them all. The terminal shows the server's frame trace, the
# modem-control lines and the daemon's log, each line marked with its source; the server also
# writes its frames to a packet capture (demo-files/frames.pcap) for the frame dissector. As
# root everything runs in a private mount, network and process namespace with its own /tmp, so
# the machine's /tmp and ports are left alone.
# Exits non-zero when something cannot be built or an expected exchange did not happen.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KIV_DEMO_BUILD:-$top/build/demo}
seconds=${KIV_DEMO_SECONDS:-20}
key=demo-key
gateway_id=7

# The scripted parts of the run. Modem-control lines are timed from that stand-in's start,
# which comes just before the daemon's.
modem_script() {
    cat <<'EOF'
@1500 1 MLOGIN
@2000 1 MIDLE
@2500 2 REGSTART
@3000 2 MBUSY
@4000 1 +SIMDATA: "a0a40000023f00"
@6000 1 GEXP 0x1E
@12000 2 +SIMRESET
EOF
}
sim_script() {
    echo "# SELECT MF -> 9F16 (response of 22 bytes waiting)"
    echo "a0a40000023f00 9f16"
}
server_commands() {
    sleep 8
    echo "cmd $((gateway_id * 100 + 1)) set-imei 356938035643809"
}

run_demo() { # inside the sandbox, or directly
    local files=$build/demo-files
    rm -rf "$files"
    mkdir -p "$files"
    modem_script >"$files/modem.script"
    sim_script >"$files/sim.script"
    local settings=(TELPORT=2 KIV_SVR=127.0.0.1 KIV_ID=$gateway_id KIV_KEY=$key RMSIM=2
                    LINE1_GSM_STATUS=LOGIN LINE2_GSM_STATUS=REGSTART)
    local pids=()
    stop_all() {
        local p
        for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
            p=${pids[i]}
            kill -TERM "$p" 2>/dev/null || true
        done
        for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
        pids=()
        sleep 0.2 # lets the output filters drain
    }
    trap stop_all EXIT

    if [ -x "$build/tools/kiv_store" ]; then
        "$build/tools/kiv_store" "${settings[@]}" >"$files/store.log" 2>&1 &
        pids+=($!)
        for _ in $(seq 50); do [ -S /tmp/.syscfg-server ] && break; sleep 0.1; done
        echo "demo: configuration store up: ${settings[*]}"
    else
        # The daemon reads the environment while no store answers.
        export "${settings[@]}"
        echo "demo: kiv_store is not built; the daemon reads its settings from the environment"
    fi

    echo "demo: lines marked server | are the server's frame trace (<- received, -> sent),"
    echo "demo: modem | the modem-control stand-in's, daemon | the daemon's own log."
    echo "demo: most frames from the daemon appear twice: each is sent again 20 ms later, in" \
         "case the first is lost, and the server answers a repeated SIM request again."
    "$build/tools/kiv_simsrv" -k "$key" -s "$files/sim.script" -w "$files/frames.pcap" \
        < <(server_commands) \
        > >(tee "$files/server.log" | sed -u 's/^/server | /') 2>&1 &
    pids+=($!)
    "$build/tools/kiv_modemctl" -s "$files/modem.script" 1 2 \
        > >(tee "$files/modem.log" | sed -u 's/^/modem  | /') 2>&1 &
    pids+=($!)
    sleep 0.3 # both stand-ins bind before the daemon sends its first frames and lines
    "$build/daemon/kiv_module" --timeout 5 \
        > >(tee "$files/daemon.log" | sed -u 's/^/daemon | /') 2>&1 &
    pids+=($!)

    sleep "$seconds"
    stop_all
    trap - EXIT

    # What a working daemon must have produced in this run.
    local missing=0
    expect() { # <log> <pattern> <what>
        if grep -Eq -- "$2" "$files/$1"; then
            echo "demo: seen     $3"
        else
            echo "demo: MISSING  $3"
            missing=1
        fi
    }
    echo "demo: ---- summary (logs and frames.pcap in $files)"
    expect server.log '<- id=701 startup .*auth=good' "start-up frame of channel 1, authenticator good"
    expect server.log '<- id=702 startup .*auth=good' "start-up frame of channel 2, authenticator good"
    expect server.log '<- id=701 state-logout' "module state logged out at creation"
    expect server.log '<- id=701 state-idle' "module state idle after MIDLE"
    expect server.log '<- id=702 state-busy' "module state busy after MBUSY"
    expect server.log '<- id=701 sim-data .*body=a0a40000023f00' "SIM data from the modem-control line"
    expect server.log '-> id=701 sim-data .*body=9f16' "scripted SIM answer"
    expect modem.log 'ch1 <- AT\+SIMDATA="9f16"' "answer delivered as AT+SIMDATA"
    expect server.log '<- id=701 call-time .*body=1e000000' "call time 0x1E reported"
    expect server.log '-> id=701 set-imei' "server command set-imei"
    expect modem.log 'ch1 <- MRSIMEI356938035643809' "word MRSIMEI produced by the command"
    expect modem.log 'ch2 <- MSRB' "MSRB for channel 2, which is not logged in"
    expect server.log '<- id=702 sim-reset' "SIM reset after +SIMRESET"
    return $missing
}

if [ "${1:-}" = "--inside" ]; then
    # A private /tmp and loopback for this run only; the namespaces end with this shell.
    mount -t tmpfs tmpfs /tmp
    mount -t tmpfs tmpfs /run # the control socket
    ip link set lo up
    run_demo
    exit
fi

cd "$top"
need=()
pkg_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in build-essential cmake ninja-build g++ iproute2 util-linux; do
    pkg_installed "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${need[*]} (run as root to install them)" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${need[@]}"
fi

echo "== building in $build"
cmake -S "$top" -B "$build" -G Ninja -DKIV_BUILD_TESTS=OFF >/dev/null
targets=$(cmake --build "$build" --target help)
has_target() { grep -Eq "(^|[^a-z_])$1: " <<<"$targets"; }
wanted=()
for t in kiv_simsrv kiv_modemctl kiv_store kiv_module; do
    if has_target "$t"; then wanted+=("$t"); fi
done
if [ ${#wanted[@]} -gt 0 ]; then
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${wanted[@]}"
fi
for t in kiv_simsrv kiv_modemctl; do
    if ! has_target "$t"; then
        echo "demo: the stand-in $t is not built (its sources are missing)" >&2
        exit 1
    fi
done
if ! has_target kiv_module; then
    echo "demo: the daemon is not built yet (daemon/main.cpp or its modules are missing)" >&2
    exit 1
fi

echo "== running kiv_module for ${seconds} s against the stand-ins"
if [ "$(id -u)" -eq 0 ] && unshare --mount --net --pid --fork --propagation private true 2>/dev/null; then
    echo "demo: inside a private sandbox (own /tmp, own loopback)"
    exec unshare --mount --net --pid --fork --propagation private -- \
        env KIV_DEMO_BUILD="$build" KIV_DEMO_SECONDS="$seconds" bash "$top/scripts/demo.sh" --inside
fi
echo "demo: not root (or no namespaces): running directly, in this machine's /tmp and on its" \
     "loopback ports 56011 and 50001-50002"
run_demo
