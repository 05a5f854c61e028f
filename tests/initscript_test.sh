#!/usr/bin/env bash
# The init script as installed (prefix /usr, from a DESTDIR stage), driven through start, status
# and stop against the stand-in store and server: settings of /etc/default/kiv_module reach the
# daemon, the supervisor's pause doubles while the daemon keeps failing and starts over once it
# has run a while, stop waits for the end and kills what does not end, the log goes to the file
# or through logger.
#
# Everything happens in a private mount, network and process namespace: the stage is laid over
# /usr and /etc there (the machine's own stay untouched), and /tmp, /run and /var/log are fresh.
# A last part makes /var/run writable by everyone (sticky), as some embedded layouts have it,
# and plants links, a pid file and directories there as another user (uid 65534).
# Exits 77 (skipped) without root or namespaces.
# Usage: initscript_test.sh <build dir> <kiv_store> <kiv_simsrv>
set -uo pipefail
if [ "${1:-}" != --inside ]; then
    build=$(realpath "$1")
    if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net --pid --fork --propagation private true 2>/dev/null; then
        echo "no namespaces: skipped"; exit 77
    fi
    work=$(mktemp -d "$build/init-test.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null || exit 1
    for f in /etc/init.d/kiv_module /usr/sbin/kiv_module; do
        [ -x "$work/stage$f" ] || { echo "FAIL: the install puts nothing at $f"; exit 1; }
    done
    unshare --mount --net --pid --fork --mount-proc --propagation private -- \
        bash "$0" --inside "$work" "$(realpath "$2")" "$(realpath "$3")"
    exit
fi
work=$2 store=$3 simsrv=$4
stage=$work/stage
key=init-key
fail=0
bad() { echo "FAIL: $*"; fail=1; }
ok() { echo "ok: $*"; }

mount -t tmpfs tmpfs /tmp && ip link set lo up || exit 77
mkdir -p /tmp/upper /tmp/overlay-work
mount -t overlay overlay -o "lowerdir=$stage/etc:/etc,upperdir=/tmp/upper,workdir=/tmp/overlay-work" /etc &&
    mount -t overlay overlay -o "lowerdir=$stage/usr:/usr" /usr &&
    mount -t tmpfs tmpfs /run && mount -t tmpfs -o mode=0755 tmpfs /var/log || exit 77
[ -d /var/run ] || ln -s /run /var/run

init=/etc/init.d/kiv_module
log=/var/log/kiv_module.log
# The script's own directory for its pid files and the log's pipe.
state=/run/kiv_module.init
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
    local limit=$(($1 * 10)) i=0
    shift
    until "$@"; do
        i=$((i + 1))
        [ "$i" -ge "$limit" ] && return 1
        sleep 0.1
    done
}
# Each start of the daemon shows as a start-up frame and its repeat.
startups_at_least() { # <starts>
    [ "$(grep -c '<- id=701 startup .*auth=good' /tmp/server.log)" -ge $(($1 * 2)) ]
}
daemon_pid() { cut -d' ' -f1 $state/kiv_module.daemon.pid 2>/dev/null; }
start_time_of() { sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f20; }
daemon_known() { [ -n "$(daemon_pid)" ]; }
lines_at_least() { # <count> <pattern>
    local n
    n=$(grep -sc "$2" "$log")
    [ "${n:-0}" -ge "$1" ]
}
defaults() { # the test's /etc/default/kiv_module: what is given, on top of the fast supervisor
    { echo "RESPAWN_STABLE=3"; echo "LOG=file"; printf '%s\n' "$@"; } >/etc/default/kiv_module
}

"$simsrv" -k "$key" </dev/null >/tmp/server.log 2>&1 &
server=$!
wait_for 5 grep -q listening /tmp/server.log || { echo "server did not start"; exit 1; }

echo "== settings from /etc/default reach the daemon (no store running)"
defaults TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 KIV_KEY=$key RMSIM=2
out=$($init start) && ok "start: $out" || bad "start failed"
wait_for 10 startups_at_least 1 && ok "start-up frame with a good authenticator" ||
    bad "no start-up frame: the settings did not reach the daemon"
out=$($init status) && [[ $out == *"is running (pid "* ]] && ok "status: $out" ||
    bad "status while running: $out"
out=$($init start) && [[ $out == *"already running"* ]] || bad "second start: $out"
out=$($init report) && wait_for 5 grep -sq 'cli701 status: ' "$log" && ok "report: $out" ||
    bad "report gave no status line: $out"
wait_for 5 grep -sq 'server ip: ' "$log" || bad "no daemon line in the file"
# Each line of the file starts with the time and the line's severity, and carries no "<N>".
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} info   take_server\(\): .*server ip: ' "$log" &&
    ok "file lines stamped with time and severity" || bad "no stamped daemon line: $(head -3 "$log")"
grep -Eq '^[0-9-]{10} [0-9:]{8} notice kiv_module: supervisor: started' "$log" ||
    bad "the supervisor's line is not stamped"
grep -q '<[0-9]>' "$log" && bad "a severity prefix reached the file"

echo "== reload asks the daemon (control socket, else SIGHUP), which runs on"
before=$(daemon_pid)
out=$($init reload) && ok "reload: $out" || bad "reload failed: $out"
wait_for 5 grep -sq 'reload: nothing changed (timeout 10 s, KIV_LOG info)' "$log" &&
    ok "the daemon reloaded" || bad "no reload line"
[ "$(daemon_pid)" = "$before" ] && kill -0 "$before" 2>/dev/null || bad "reload ended the daemon"
# A wrong option file: the reload names each line passed over, with file and line, and fails.
printf 'foo=1\ntimeout=abc\n' >/etc/kiv_module.conf
out=$($init reload 2>&1)
status=$?
[ "$status" -eq 1 ] && [[ $out == *"/etc/kiv_module.conf:1: unknown option \"foo\""* ]] &&
    [[ $out == *"/etc/kiv_module.conf:2: timeout \"abc\""* ]] &&
    ok "reload names the option file's errors (status $status)" ||
    bad "reload with a wrong option file: status $status: $out"
rm -f /etc/kiv_module.conf

echo "== a daemon that fails quickly is restarted after 2, 4, ... seconds"
# The store answers from now on, without the key: every new start fails at once (status 255).
printf '%s\n' TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 RMSIM=2 >/tmp/store.settings
"$store" -f /tmp/store.settings >/tmp/store.log 2>&1 &
store_pid=$!
wait_for 5 test -S /tmp/.syscfg-server || bad "store did not start"
sleep 3 # the first daemon has now run longer than RESPAWN_STABLE
first=$(daemon_pid)
kill -KILL "$first"
wait_for 5 grep -sq "status 137 after [0-9]*s, restarting in 2s" "$log" && ok "killed: pause 2 s" ||
    bad "no 2 s pause after the kill"
wait_for 10 grep -sq "status 255 after [0-9]*s, restarting in 4s" "$log" && ok "failed: pause 4 s" ||
    bad "pause did not double after a quick failure"
out=$($init status)
[ $? -eq 0 ] || bad "status during the pause: $out"
# The store gains the key; the next start (after at most 4 s) succeeds and runs.
echo "KIV_KEY=$key" >>/tmp/store.settings
kill -HUP "$store_pid"
wait_for 10 startups_at_least 2 && ok "started again once the store has the key" ||
    bad "no restart after the fix"
sleep 4 # longer than RESPAWN_STABLE
kill -KILL "$(daemon_pid)"
wait_for 5 lines_at_least 2 'status 137 after [0-9]*s, restarting in 2s' &&
    ok "pause back at 2 s after a long run" || bad "pause did not start over after a long run"
wait_for 10 startups_at_least 3 || bad "no restart after the second kill"

echo "== stop waits for the daemon's end"
supervisor=$(cut -d' ' -f1 $state/kiv_module.pid)
last=$(daemon_pid)
$init stop >/dev/null
kill -0 "$supervisor" 2>/dev/null && bad "supervisor still running after stop"
kill -0 "$last" 2>/dev/null && bad "daemon still running after stop"
[ -e $state/kiv_module.pid ] && bad "pid file left behind"
grep -sq 'exiting \.\.\.' "$log" && ok "the daemon's own lines are in the log file" ||
    bad "daemon lines missing from $log"
grep -sq 'supervisor: stopped (status 0)' "$log" && ok "daemon ended by SIGTERM with status 0" ||
    bad "no clean stop in the log"
out=$($init status)
[ $? -eq 3 ] && ok "status after stop: $out" || bad "status after stop: $out"
out=$($init reload 2>&1)
[ $? -eq 7 ] && ok "reload without a daemon: $out" || bad "reload without a daemon: $out"
kill -TERM "$store_pid"

echo "== stop kills a daemon that ignores SIGTERM"
cat >/tmp/stubborn <<'EOF'
#!/bin/sh
trap '' TERM
echo "stubborn up"
while :; do sleep 1; done
EOF
chmod +x /tmp/stubborn
defaults DAEMON=/tmp/stubborn STOP_WAIT=2
$init start >/dev/null
wait_for 5 daemon_known || bad "stubborn daemon not started"
stubborn=$(daemon_pid)
begin=$(date +%s)
$init stop >/dev/null
took=$(($(date +%s) - begin))
kill -0 "$stubborn" 2>/dev/null && bad "stubborn daemon survived stop"
[ "$took" -ge 2 ] && [ "$took" -le 8 ] && ok "stop gave it ${took}s, then killed it" ||
    bad "stop took ${took}s"
grep -sq 'did not end within 2s, killed' "$log" || bad "no kill in the log"

echo "== pid files that do not name the script's processes are neither trusted nor signalled"
defaults TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 KIV_KEY=$key RMSIM=2
# An unrelated process of another user, whose pid a stale pid file happens to name.
setpriv --reuid=65534 --regid=65534 --clear-groups sleep 300 &
victim=$!
victim_ready() { [ "$(stat -c %u "/proc/$victim" 2>/dev/null)" = 65534 ]; }
wait_for 5 victim_ready || bad "no victim process"
echo "$victim" >$state/kiv_module.pid
echo "$victim $(start_time_of "$victim") /usr/bin/sleep" >$state/kiv_module.daemon.pid
out=$($init start)
[[ $out == *"removing stale /var/run/kiv_module.init/kiv_module.pid"* && $out == *"Starting kiv_module"* ]] &&
    ok "start past a stale pid file: $(echo "$out" | head -1)" || bad "start with a stale pid file: $out"
wait_for 10 startups_at_least 4 && ok "started" || bad "no start-up after a stale pid file"
real=$(cut -d' ' -f1 $state/kiv_module.pid)
saved=$(cat $state/kiv_module.pid)
# Planted with the victim's true start time: its executable still tells it apart.
echo "$victim $(start_time_of "$victim")" >$state/kiv_module.pid
out=$($init status)
[ $? -ne 0 ] && ok "status does not take the planted pid: $out" || bad "status took the planted pid: $out"
# A bare pid, as a pid file left from before start times were written holds, and one with the
# victim's true start time.
for planted in "$victim" "$victim $(start_time_of "$victim")" \
    "$victim $(start_time_of "$victim") $(readlink "/proc/$victim/exe")"; do
    echo "$planted" >$state/kiv_module.pid
    $init stop >/dev/null
    kill -0 "$victim" 2>/dev/null && ok "stop left the unrelated process alone ($planted)" ||
        bad "stop killed an unrelated process ($planted)"
done
kill -0 "$real" 2>/dev/null || bad "the real supervisor went away"
echo "$saved" >$state/kiv_module.pid
$init stop >/dev/null
kill -0 "$real" 2>/dev/null && bad "the real supervisor survived its stop"
kill -KILL "$victim" 2>/dev/null

echo "== the log file is not opened through a link planted where others may write"
mkdir -m 1777 /tmp/logs
echo precious >/tmp/victim-file
setpriv --reuid=65534 --regid=65534 --clear-groups ln -s /tmp/victim-file /tmp/logs/kiv.log ||
    bad "could not plant the link"
defaults TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 KIV_KEY=$key RMSIM=2 LOG=file LOGFILE=/tmp/logs/kiv.log
out=$($init start 2>&1)
[[ $out == *"/tmp/logs/kiv.log refused"* ]] && ok "log file refused" || bad "no refusal: $out"
wait_for 10 startups_at_least 5 || bad "no start-up with a refused log file"
$init stop >/dev/null
[ "$(cat /tmp/victim-file)" = precious ] && ok "the link's target is untouched" ||
    bad "the daemon's lines went through the planted link"
[ "$(stat -c %a /run/kiv_module)" = 700 ] && ok "run directory 0700" || bad "run directory mode"

echo "== the log through a logger that reads the severity prefix"
mkdir -p /tmp/bin
cat >/tmp/bin/logger <<'EOF'
#!/bin/sh
# Records its arguments and the lines it is given, as syslog would; knows --prio-prefix.
if [ "$1" = --help ]; then echo " --prio-prefix  look for a prefix on every line"; exit 0; fi
echo "args: $*" >>/tmp/syslog
while IFS= read -r line; do echo "line: $line" >>/tmp/syslog; done
EOF
chmod +x /tmp/bin/logger
defaults TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 KIV_KEY=$key RMSIM=2 LOG=syslog
PATH=/tmp/bin:$PATH $init start >/dev/null
wait_for 10 grep -q 'line: <6>  .*id=701' /tmp/syslog && ok "daemon lines reach logger with their severity" ||
    bad "nothing reached logger"
grep -q 'args: --prio-prefix -t kiv_module -p daemon.notice' /tmp/syslog ||
    bad "logger not given the prefix option and the tag"
$init stop >/dev/null

echo "== the log through a logger that does not (one call a line, its severity as -p)"
cat >/tmp/bin/logger <<'EOF'
#!/bin/sh
if [ "$1" = --help ]; then echo "Usage: logger [-s] [-t TAG] [-p PRIO] [MESSAGE]"; exit 0; fi
echo "args: $*" >>/tmp/syslog
EOF
rm -f /tmp/syslog
PATH=/tmp/bin:$PATH $init start >/dev/null
wait_for 10 grep -q 'args: -t kiv_module -p daemon.info --   cli_create(): cli.cpp: [0-9]*: id=701' /tmp/syslog &&
    ok "one logger call a line, at info" || bad "no per-line logger call: $(head -3 /tmp/syslog)"
grep -q 'args: -t kiv_module -p daemon.notice -- kiv_module: supervisor: started' /tmp/syslog ||
    bad "the supervisor's line is not at notice"
grep -q '<[0-9]>' /tmp/syslog && bad "a severity prefix reached logger's message"
$init stop >/dev/null

echo "== a /var/run that everyone may write to: nothing planted there is followed or signalled"
# Embedded layouts that link /var/run to /tmp: world-writable with the sticky bit.
chmod 1777 /run
echo precious >/tmp/victim
as_other() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# A daemon that fails at once (no key): in the supervisor's pause before the next start, another
# user plants a link where the daemon's pid file was.
defaults TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 RMSIM=2
pauses=$(grep -c 'restarting in 2s' "$log")
starts=$(grep -c 'supervisor: started' "$log")
$init start >/dev/null
wait_for 10 lines_at_least $((pauses + 1)) 'restarting in 2s' || bad "no restart pause"
as_other ln -s /tmp/victim /run/kiv_module.daemon.pid || bad "could not plant the link"
wait_for 10 lines_at_least $((starts + 2)) 'supervisor: started' || bad "no restart after the pause"
$init stop >/dev/null
[ "$(cat /tmp/victim)" = precious ] && ok "no pid written through a link planted in the pause" ||
    bad "root wrote the daemon's pid through a planted link: $(cat /tmp/victim)"
rm -f /run/kiv_module.daemon.pid
# A root process whose command line holds the script's name, which a planted pid file names.
bash -c 'exec -a kiv_module-decoy sleep 300' &
decoy=$!
decoy_ready() { [ "$(readlink "/proc/$decoy/exe")" = "$(readlink -f "$(command -v sleep)")" ]; }
wait_for 5 decoy_ready || bad "no decoy"
# A link where root writes the daemon's pid, a directory where the log's pipe goes, and a pid
# file that names the decoy with its true start time.
as_other sh -c "ln -s /tmp/victim /run/kiv_module.daemon.pid && mkdir /run/kiv_module.log-fifo &&
    echo '$decoy $(start_time_of "$decoy")' >/run/kiv_module.pid" || bad "could not plant"
defaults TELPORT=1 KIV_SVR=127.0.0.1 KIV_ID=7 KIV_KEY=$key RMSIM=2
out=$($init start 2>&1)
[[ $out == *"Starting kiv_module"* ]] && ok "start past the planted names: $out" || bad "start: $out"
wait_for 10 startups_at_least 6 || bad "no start-up with planted names"
$init stop >/dev/null
[ "$(cat /tmp/victim)" = precious ] && ok "the planted links' target is untouched" ||
    bad "root wrote through a planted link: $(cat /tmp/victim)"
kill -0 "$decoy" 2>/dev/null && ok "stop left the decoy alone" || bad "stop killed the decoy"
kill -KILL "$decoy" 2>/dev/null
# The script's own directory made first by another user, or a link to one: refused.
rm -rf "$state"
as_other mkdir -m 0700 "$state" || bad "could not make the directory"
out=$($init start 2>&1)
[ $? -ne 0 ] && [[ $out == *"$state refused"* ]] && ok "another user's state directory refused" ||
    bad "start with another user's state directory: $out"
rm -rf "$state"
as_other mkdir -m 0700 /tmp/other-state && as_other ln -s /tmp/other-state "$state" ||
    bad "could not plant the link"
out=$($init start 2>&1)
[ $? -ne 0 ] && [[ $out == *"$state refused"* ]] && ok "a link as state directory refused" ||
    bad "start with a linked state directory: $out"
ls /tmp/other-state | grep -q . && bad "something was written into the other user's directory"
rm -f "$state"
chmod 0755 /run

echo "== a run directory that the daemon refuses stops the supervisor"
rm -rf /run/kiv_module
mkdir -m 0700 /run/kiv_module && chown 65534:65534 /run/kiv_module
before=$(grep -c 'supervisor: started' "$log")
$init start >/dev/null
wait_for 10 grep -sq 'refused its run directory /run/kiv_module, not restarting' "$log" &&
    ok "the supervisor gave up with one line" || bad "no line about the refused run directory"
sleep 3
[ "$(grep -c 'supervisor: started' "$log")" = $((before + 1)) ] && ok "started once" ||
    bad "the supervisor restarted the daemon"
out=$($init status)
[ $? -ne 0 ] && ok "status after the refusal: $out" || bad "status after the refusal: $out"
rm -rf /run/kiv_module

kill -TERM "$server"
if [ $fail -ne 0 ]; then
    echo "--- $log"; cat "$log"; echo "--- server"; tail -5 /tmp/server.log
fi
exit $fail
