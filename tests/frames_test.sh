#!/usr/bin/env bash
# An exchange between the daemon and the stand-in server that holds every frame type, captured
# by kiv_simsrv -w and read back through the frame dissector: header fields, type names, the
# direction, SIM bodies, the parameters of the commands carried in the header (in their order),
# the call time, the network-check answer, and the repeats marked as repeats while two
# keep-alives with the same bytes 0.6 s apart are not.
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
mount -t tmpfs tmpfs /tmp && mount -t tmpfs tmpfs /run || exit 77
ip link set lo up || exit 77
cd /tmp
key=frame-key
# Channel 1 of gateway 7 (id 701) in the modem-control mode.
cat >modem.script <<'SCRIPT'
@1000 1 MIDLE
@1300 1 +SIMDATA: "a0a40000023f00"
@1600 1 GEXP 0x1E
@1700 1 MBUSY
@1800 1 MLOGIN
@1900 1 +SIMRESET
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
# Each of these two makes the channel send a keep-alive (and its repeat) at once, and the server
# answers each: the same bytes 0.6 s apart, two keep-alives and not a repeat.
echo "cmd 701 sim-change" >&3
sleep 0.6
echo "cmd 701 sim-power-off" >&3
sleep 0.3
for t in module-reboot module-expiry imei-reset machine-reboot module-hreboot nobnd; do
    echo "cmd 701 $t" >&3
done
echo "cmd 701 network-check 0102030405" >&3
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
expect "module state logged out (start-up, SIM change, SIM power-off) and idle" 4 4 "^[0-9]+\|$ch\|701\|(30|20)\|701\|\|\|\|\|\|$"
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
# Every type the daemon and the server exchange, with its direction.
for want in "to server id=701 startup" "to server id=701 keepalive" "from server id=701 keepalive" \
    "to server id=701 sim-data" "from server id=701 sim-data" "to server id=701 state-idle" \
    "to server id=701 state-busy" "to server id=701 state-logout" "to server id=701 state-login" \
    "to server id=701 call-time" "to server id=701 sim-reset" "from server id=701 sim-change" \
    "from server id=701 sim-power-off" "from server id=701 module-reboot" \
    "from server id=701 module-expiry" "from server id=701 imei-reset" \
    "from server id=701 set-imei" "from server id=701 call-limit" \
    "from server id=701 machine-reboot" "from server id=701 module-hreboot" \
    "from server id=701 nobnd" "from server id=701 network-check" \
    "to server network-check answer seq=701"; do
    grep -q -- "$want" summary.txt || bad "summary lacks \"$want\""
done
# The keep-alives toward the server: two, each with its repeat; the second one is no repeat of
# the first, 0.6 s earlier.
kas=$(grep -c 'to server id=701 keepalive' summary.txt)
ka_repeats=$(grep -c 'to server id=701 keepalive.*repeat of #' summary.txt)
[ "$kas" -eq 4 ] && [ "$ka_repeats" -eq 2 ] ||
    bad "keep-alives toward the server: $kas with $ka_repeats repeats, expected 4 with 2"
# The answer to the network check is no wrong-magic frame.
tshark -r capture.pcap -X "lua_script:$dissector" -Y 'kiv.check_answer' -T fields \
    -e kiv.type -e kiv.seq -e kiv.bad_magic -e _ws.expert.message >answer.txt 2>>tshark.err
grep -q '^100|701' <(tr '\t' '|' <answer.txt) || bad "network-check answer fields: $(cat answer.txt)"
grep -q 'Wrong magic' answer.txt && bad "network-check answer flagged as a wrong-magic frame"
# The call-limit numbers in their order in the detail view.
tshark -r capture.pcap -X "lua_script:$dissector" -Y 'kiv.type == 44' -O kiv -V >limit.txt 2>>tshark.err
first=$(grep -n 'first number: 60' limit.txt | cut -d: -f1 | head -1)
second=$(grep -n 'second number: -1' limit.txt | cut -d: -f1 | head -1)
[ -n "$first" ] && [ -n "$second" ] && [ "$first" -lt "$second" ] ||
    bad "call-limit numbers out of order: $(grep -i 'number' limit.txt)"
# With the key, every frame's authenticator is checked: the daemon's and the server's all good;
# with another key all bad, the way a wrong KIV_KEY shows in a capture.
tshark -r capture.pcap -X "lua_script:$dissector" -o "kiv.key:$key" -Y 'kiv.auth_good' -T fields \
    -e kiv.auth_good >auth_good.txt 2>>tshark.err
tshark -r capture.pcap -X "lua_script:$dissector" -o "kiv.key:not-$key" -Y 'kiv.auth_good' \
    -T fields -e kiv.auth_good >auth_bad.txt 2>>tshark.err
checked=$(wc -l <auth_good.txt)
[ "$checked" -ge 20 ] && ! grep -qv '^1$' auth_good.txt ||
    bad "authenticators with the key: $(sort auth_good.txt | uniq -c | tr '\n' ' ')"
[ "$(wc -l <auth_bad.txt)" -eq "$checked" ] && ! grep -qv '^0$' auth_bad.txt ||
    bad "authenticators with another key: $(sort auth_bad.txt | uniq -c | tr '\n' ' ')"
tshark -r capture.pcap -X "lua_script:$dissector" -o "kiv.key:not-$key" 2>>tshark.err |
    grep -q 'to server id=701 keepalive seq=701 auth=BAD' || bad "no auth=BAD in the summary"
grep -q 'bad magic' server.log && bad "the stand-in server calls the network-check answer bad magic"
grep -q 'network-check answer seq=701' server.log || bad "the stand-in server names no network-check answer"
[ $fail -eq 0 ] || { echo "--- fields"; cat fields.txt; echo "--- server"; cat server.log; echo "--- daemon"; cat daemon.log; }
exit $fail
