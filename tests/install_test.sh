#!/usr/bin/env bash
# The install tree that an integrator copies onto a gateway, for two prefixes: every file where
# it belongs and nothing else, the /etc files at their fixed paths whatever the prefix, every
# path named inside the installed files present in the same tree, the unit verified and its
# exposure rated, the manual page rendering without warnings and carrying the version.
# Usage: install_test.sh <build dir> <project version>
set -uo pipefail
build=$1 version=$2
work=$(mktemp -d "$build/install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# Prints the value of the first "NAME=value" line of a file.
value_of() { sed -n "s/^$2=//p" "$1" | head -n 1; }

check_prefix() { # <prefix>
    local prefix=$1 dest="$work/stage${1//\//_}"
    echo "== prefix $prefix"
    if ! DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" >"$work/log" 2>&1; then
        cat "$work/log"; bad "install with prefix $prefix"; return
    fi
    local expected=(
        "$prefix/sbin/kiv_module"
        "$prefix/lib/systemd/system/kiv_module.service"
        "$prefix/share/man/man8/kiv_module.8"
        "$prefix/share/kiv_module/kiv_frames.lua"
        /etc/kiv_module.conf
        /etc/default/kiv_module
        /etc/init.d/kiv_module
    )
    local want have
    want=$(printf '%s\n' "${expected[@]}" | sed 's#//*#/#g' | sort)
    have=$(cd "$dest" && find . -type f -o -type l | sed 's#^\.##' | sort)
    if [ "$want" != "$have" ]; then
        bad "files installed with prefix $prefix differ from the expected ones:"
        diff <(echo "$want") <(echo "$have") | sed -n 's/^[<>]/  &/p'
    fi
    [ -x "$dest$prefix/sbin/kiv_module" ] || bad "$prefix/sbin/kiv_module not executable"
    # The daemon and the init script run; everything else is read, by anyone.
    local path mode
    for path in "${expected[@]}"; do
        path=$(echo "$path" | sed 's#//*#/#g')
        mode=$(stat -c %a "$dest$path" 2>/dev/null)
        case $path in
        */sbin/kiv_module | /etc/init.d/kiv_module) [ "$mode" = 755 ] ;;
        # It may hold KIV_KEY: checked on its own below.
        /etc/default/kiv_module) true ;;
        *) [ "$mode" = 644 ] ;;
        esac || bad "$path has mode $mode"
    done

    local init="$dest/etc/init.d/kiv_module" unit="$dest$prefix/lib/systemd/system/kiv_module.service"
    [ -x "$init" ] || bad "init script not executable"
    sh -n "$init" || bad "init script: syntax error"
    grep -q '^### BEGIN INIT INFO' "$init" && grep -q '^# Provides: *kiv_module' "$init" &&
        grep -q '^### END INIT INFO' "$init" || bad "init script has no LSB header"
    grep -Eq '^ *reload *\)' "$init" && grep -q 'Usage: .*|reload|' "$init" ||
        bad "init script has no reload action"

    # Every path the installed files name must be a file of this very tree.
    local daemon
    daemon=$(value_of "$init" DAEMON)
    [ "$daemon" = "$prefix/sbin/kiv_module" ] || bad "init script names DAEMON=$daemon"
    [ -x "$dest$daemon" ] || bad "init script's daemon $daemon is not installed"
    [ "$(value_of "$init" DEFAULTS)" = '/etc/default/$NAME' ] || bad "init script's defaults file"
    daemon=$(value_of "$unit" ExecStart)
    [ "$daemon" = "$prefix/sbin/kiv_module" ] || bad "unit names ExecStart=$daemon"
    [ -x "$dest$daemon" ] || bad "unit's daemon $daemon is not installed"
    local envfile
    envfile=$(value_of "$unit" EnvironmentFile)
    [ "$envfile" = -/etc/default/kiv_module ] || bad "unit's EnvironmentFile=$envfile"
    [ -f "$dest${envfile#-}" ] || bad "unit's environment file ${envfile#-} is not installed"
    local page="$dest$prefix/share/man/man8/kiv_module.8" named
    for named in "$prefix/lib/systemd/system/kiv_module.service" \
                 "$prefix/share/kiv_module/kiv_frames.lua"; do
        grep -qF "${named//-/\\-}" "$page" && [ -f "$dest$named" ] ||
            bad "manual page does not name the installed $named"
    done
    if grep -rl '@[A-Z_]*@\|/usr/local' "$dest" -I >"$work/leftover"; then
        bad "unreplaced placeholders or /usr/local in: $(cat "$work/leftover")"
    fi

    # The sample files must not set anything: every line is a comment or blank.
    local f
    for f in /etc/kiv_module.conf /etc/default/kiv_module; do
        if grep -vqE '^(#|$)' "$dest$f"; then bad "$f sets something"; fi
    done
    grep -q '^#timeout=' "$dest/etc/kiv_module.conf" || bad "sample lacks timeout"
    for f in TELPORT KIV_SVR KIV_ID KIV_KEY RMSIM KIV_STRICT KIV_LOG; do
        grep -q "^#$f=" "$dest/etc/default/kiv_module" || bad "defaults sample lacks $f"
    done
    # It is where KIV_KEY goes: no one but root may read it.
    [ "$(stat -c %a "$dest/etc/default/kiv_module")" = 600 ] ||
        bad "/etc/default/kiv_module is mode $(stat -c %a "$dest/etc/default/kiv_module"), not 600"
    grep -q '^RuntimeDirectory=kiv_module$' "$unit" || bad "unit lacks RuntimeDirectory=kiv_module"

    check_unit "$dest" "${unit#"$dest"}"
    check_man "$dest$prefix/share/man/man8/kiv_module.8"
}

check_unit() { # <stage> <unit path inside the stage>
    local root="$work/unit-root" unit=$2 out
    # A unit outside systemd's own directories (prefix /opt/kiv) is only found once copied to
    # /etc/systemd/system, as an integrator would; that is done on a copy of the stage.
    rm -rf "$root"
    cp -a "$1" "$root"
    mkdir -p "$root/etc/systemd/system"
    cp "$root$unit" "$root/etc/systemd/system/kiv_module.service"
    unit=/etc/systemd/system/kiv_module.service
    grep -q '^Restart=on-failure' "$root$unit" || bad "unit does not restart on failure"
    grep -q '^StartLimitIntervalSec=0' "$root$unit" || bad "unit may give up restarting"
    grep -q '^PrivateTmp=yes' "$root$unit" && bad "unit hides /tmp from the daemon's peers"
    grep -Eq '^ExecReload=.*/kiv_module --reload$' "$root$unit" || bad "unit has no reload"
    grep -q '^RuntimeDirectory=kiv_module$' "$root$unit" && grep -q '^RuntimeDirectoryMode=0700$' "$root$unit" ||
        bad "unit makes no private run directory for the control socket"
    if ! command -v systemd-analyze >/dev/null 2>&1 ||
       ! systemd-analyze --version >/dev/null 2>&1; then
        echo "systemd-analyze cannot run here: unit checks skipped"
        return
    fi
    # Dependencies and documentation are the gateway's own; only the unit itself is judged.
    if ! out=$(systemd-analyze verify --man=no --recursive-errors=no --root="$root" "$unit" 2>&1) ||
       [ -n "$out" ]; then
        bad "systemd-analyze verify:"; echo "$out"
    fi
    if ! out=$(systemd-analyze security --offline=yes --root="$root" "$unit" 2>&1); then
        bad "systemd-analyze security:"; echo "$out"; return
    fi
    local score
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
    echo "unit exposure: $score"
    if [ -z "$score" ] || ! awk -v s="$score" 'BEGIN { exit !(s <= 3.0) }'; then
        bad "unit exposure ${score:-unknown}, above 3.0"
    fi
}

check_man() { # <page>
    local page=$1 warnings
    grep -q "^\.TH KIV_MODULE 8 .*\"kiv_module $version\"" "$page" ||
        bad "manual page does not carry version $version"
    if ! command -v man >/dev/null 2>&1; then
        echo "man not available: rendering check skipped"
        return
    fi
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || bad "man warnings: $warnings"
    local text section
    text=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
    for section in SYNOPSIS OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        grep -q "^$section" <<<"$text" || bad "manual page lacks $section"
    done
}

check_prefix /usr
check_prefix /opt/kiv
exit $fail
