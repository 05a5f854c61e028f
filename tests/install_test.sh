#!/usr/bin/env bash
# The install tree that an integrator copies onto a gateway: every file in place, the init
# script and the unit syntactically sound, the manual page rendering without warnings.
set -euo pipefail
build=$1 sbindir=$2 sysconfdir=$3 unitdir=$4 mandir=$5
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" >/dev/null
fail=0
for f in "$sbindir/kiv_module" "$sysconfdir/kiv_module.conf" "$sysconfdir/init.d/kiv_module" \
         "$unitdir/kiv_module.service" "$mandir/man8/kiv_module.8"; do
  if [ ! -e "$dest$f" ]; then echo "missing: $f"; fail=1; fi
done
[ -x "$dest$sbindir/kiv_module" ] || { echo "kiv_module not executable"; fail=1; }
[ -x "$dest$sysconfdir/init.d/kiv_module" ] || { echo "init script not executable"; fail=1; }
sh -n "$dest$sysconfdir/init.d/kiv_module" || { echo "init script: syntax error"; fail=1; }
grep -q '^timeout=\|^#timeout=' "$dest$sysconfdir/kiv_module.conf" || { echo "sample lacks timeout"; fail=1; }
grep -q '^Restart=on-failure' "$dest$unitdir/kiv_module.service" || { echo "unit does not restart"; fail=1; }
if command -v systemd-analyze >/dev/null 2>&1; then
  # Dependencies and documentation are the gateway's own; only the unit itself is judged.
  if ! out=$(systemd-analyze verify --man=no --recursive-errors=no --root="$dest" \
               "$unitdir/kiv_module.service" 2>&1) || [ -n "$out" ]; then
    echo "systemd-analyze verify:"; echo "$out"; fail=1
  fi
else
  echo "systemd-analyze not available: unit check skipped"
fi
if command -v man >/dev/null 2>&1; then
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$dest$mandir/man8/kiv_module.8" 2>&1 >/dev/null || true)
  if [ -n "$warnings" ]; then echo "man warnings: $warnings"; fail=1; fi
  MANWIDTH=80 man -E UTF-8 -l "$dest$mandir/man8/kiv_module.8" 2>/dev/null | grep -q 'EXIT STATUS' ||
    { echo "manual page did not render"; fail=1; }
else
  echo "man not available: rendering check skipped"
fi
exit $fail
