#!/bin/sh
# The unit's system-call filter lets the loop's timed wait through: allowed by one of the
# unit's allow lists and refused by none of its deny lists. Refused, the wait would fail with
# EPERM on every start (the unit sets SystemCallErrorNumber=EPERM) and the loop would run on its
# fallback for good. Exits 77 (skipped) without systemd-analyze.
# Usage: unit_filter_test.sh <unit file>
unit=$1
command -v systemd-analyze >/dev/null 2>&1 || { echo "no systemd-analyze: skipped"; exit 77; }
call=epoll_pwait2
# The calls of a group, its nested groups expanded.
calls_of() {
    for m in $(systemd-analyze syscall-filter "$1" 2>/dev/null | sed -e '/^@/d' -e '/^#/d'); do
        case $m in
        @*) calls_of "$m" ;;
        *) echo "$m" ;;
        esac
    done
}
allowed=0
for line in $(sed -n 's/^SystemCallFilter=//p' "$unit" | tr ' ' '\n'); do
    case $line in
    "~"*) deny=1; item=${line#"~"} ;;
    *) deny=0; item=$line ;;
    esac
    case $item in
    @*) members=$(calls_of "$item") ;;
    *) members=$item ;;
    esac
    if printf '%s\n' $members | grep -qx "$call"; then
        if [ "$deny" = 1 ]; then echo "FAIL: $call refused by ~$item"; exit 1; fi
        allowed=1
    fi
done
[ "$allowed" = 1 ] || { echo "FAIL: $call in none of the unit's allow lists"; exit 1; }
echo "ok: $call allowed by $unit"
