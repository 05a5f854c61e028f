#!/usr/bin/env bash
# A short exchange between the daemon and the stand-in server, captured by kiv_simsrv -w and
# read back through the frame dissector: header fields, type names, SIM bodies, the parameters
# of the commands carried in the header, the call time, and the repeats marked as repeats.
# Runs in a private mount, network and process namespace with its own /tmp; exits 77 (skipped)
# without root, namespaces or tshark.
# Usage: frames_test.sh <kiv_module> <kiv_simsrv> <kiv_modemctl> <dissector>
set -uo pipefail
if [ "${1:-}" != --inside ]; then
    command -v tshark >/dev/null 2>&1 || { echo "tshark not installed: skipped"; exit 77; }
    if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net --pid --fork --propagation private true 2>/dev/null; then
        echo "no namespaces: skipped"; exit 77
    fi
    exec unshare --mount --net --pid --fork --mount-proc --propagation private -- bash "$0" --inside "$@"
fi
shift
daemon=$(realpath "$1") simsrv=$(realpath "$2") modemctl=$(realpath "$3") dissector=$(realpath "$4")
mount -t tmpfs tmpfs /tmp || exit 77
ip link set lo up || exit 77
cd /tmp
key=frame-key
# Channel 1 of gateway 7 (id 701) in the modem-control mode.
cat >modem.script <<'SCRIPT'
@1000 1 MIDLE
@1300 1 +SIMDATA: "a0a40000023f00"
@1600 1 GEXP 0x1E
SCRIPT
echo "a0a40000023f00 9f16" >sim.script

pids=()
cleanup() { for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done; wait 2>/dev/null; }
trap cleanup EXIT
mkfifo server.in
"$simsrv" -k "$key" -s sim.script -w capture.pcap <server.in >server.log 2>&1 &
pids+=($!)
exec 3>server.in
"$modemctl" -s modem.script 1 >modem.log 2>&1 &
pids+=($!)
sleep 0.3
TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 KIV_KEY=$key RMSIM=2 LINE1_GSM_STATUS=LOGIN \
    "$daemon" >daemon.log 2>&1 &
pids+=($!)
sleep 2.2
echo "cmd 701 set-imei 356938035643809" >&3
echo "cmd 701 call-limit 60 -1" >&3
sleep 1
cleanup
pids=()

fail=0
bad() { echo "FAIL: $*"; fail=1; }
# One line per frame: number, direction port, id, type name, seq, imei, limits, SIM, call
# time, repeat of.
if ! tshark -r capture.pcap -X "lua_script:$dissector" -T fields -E separator='|' \
        -e frame.number -e udp.srcport -e kiv.id -e kiv.type -e kiv.seq -e kiv.imei \
        -e kiv.limit.first -e kiv.limit.second -e kiv.sim -e kiv.call_time -e kiv.repeat_of \
        >fields.txt 2>tshark.err; then
    cat tshark.err; bad "tshark could not read the capture"
fi
# The names, as the dissector's Info column shows them.
tshark -r capture.pcap -X "lua_script:$dissector" >summary.txt 2>>tshark.err
if grep -q 'Lua: Error\|lua_script' tshark.err; then cat tshark.err; bad "dissector error"; fi
cat summary.txt

# Rows of fields.txt matching an extended regex; the count must lie in [min, max].
expect() { # <what> <min> <max> <regex>
    local n
    n=$(grep -Ec -- "$4" fields.txt)
    if [ "$n" -lt "$2" ] || [ "$n" -gt "$3" ]; then
        bad "$1: $n frames, expected $2..$3"
    else
        echo "ok: $1 ($n)"
    fi
}
ch='[0-9]+'   # the channel's local port
srv=56011
# Start-up (type 3) from the channel, then its repeat naming the first one.
expect "start-up" 1 1 "^[0-9]+\|$ch\|701\|3\|701\|\|\|\|\|\|$"
expect "start-up repeat" 1 1 "^[0-9]+\|$ch\|701\|3\|701\|\|\|\|\|\|[0-9]+$"
expect "module state logged out, then idle" 2 2 "^[0-9]+\|$ch\|701\|(30|20)\|701\|\|\|\|\|\|$"
expect "SIM data from the channel, body decoded" 1 1 "^[0-9]+\|$ch\|701\|0\|[0-9]+\|\|\|\|a0a40000023f00\|\|$"
expect "SIM data repeat" 1 1 "^[0-9]+\|$ch\|701\|0\|[0-9]+\|\|\|\|a0a40000023f00\|\|[0-9]+$"
expect "SIM answer from the server" 1 2 "^[0-9]+\|$srv\|701\|0\|[0-9]+\|\|\|\|9f16\|\|"
expect "call time 30" 1 1 "^[0-9]+\|$ch\|701\|70\|701\|\|\|\|\|30\|$"
expect "set-imei with its IMEI" 1 1 "^[0-9]+\|$srv\|701\|43\|\|356938035643809\|\|\|\|\|$"
expect "call-limit with its two numbers" 1 1 "^[0-9]+\|$srv\|701\|44\|\|\|60\|-1\|\|\|$"
# Every repeat names an earlier frame with the same fields apart from its number.
while IFS='|' read -r num port id type seq imei l1 l2 sim ct rep; do
    [ -n "$rep" ] || continue
    orig=$(grep -E "^$rep\|" fields.txt | cut -d'|' -f2-10)
    [ "$rep" -lt "$num" ] && [ "$orig" = "$port|$id|$type|$seq|$imei|$l1|$l2|$sim|$ct" ] ||
        bad "frame $num is marked as a repeat of $rep, which differs"
done <fields.txt
grep -q 'id=701 startup seq=701' summary.txt || bad "type name missing from the summary"
grep -q 'id=701 set-imei imei=356938035643809' summary.txt || bad "set-imei summary"
grep -q 'repeat of #' summary.txt || bad "repeat missing from the summary"
[ $fail -eq 0 ] || { echo "--- fields"; cat fields.txt; echo "--- server"; cat server.log; echo "--- daemon"; cat daemon.log; }
exit $fail
