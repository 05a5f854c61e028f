#!/usr/bin/env bash
# Prints the reliability figures of the last runs in one block, so that they can be compared
# from run to run: fuzz executions per target (build/fuzz/fuzz-figures.txt, written by
# scripts/fuzz.sh) and the soak's figures (soak-figures.txt in a build directory, written by
# soak_test): RSS change after the warm-up, descriptors, bytes relayed, lost and duplicated.
#
# Usage: bench/reliability_figures.sh [build dir ...]   (default: every build/*/ that has figures)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

fuzz=$top/build/fuzz/fuzz-figures.txt
echo "== fuzzing (executions per target)"
if [ -f "$fuzz" ]; then
  printf '   %s  (%s)\n' "$(date -r "$fuzz" '+%F %T')" "${fuzz#"$top"/}"
  sed 's/^/   /' "$fuzz"
else
  echo "   no figures: run scripts/fuzz.sh"
fi

if [ $# -gt 0 ]; then
  dirs=("$@")
else
  dirs=()
  for f in "$top"/build/*/soak-figures.txt; do
    [ -f "$f" ] && dirs+=("$(dirname "$f")")
  done
fi
echo "== soak"
if [ ${#dirs[@]} -eq 0 ]; then
  echo "   no figures: run soak_test (ctest -L soak) in a build directory"
  exit 0
fi
for d in "${dirs[@]}"; do
  f=$d/soak-figures.txt
  [ -f "$f" ] || { echo "   $d: no soak-figures.txt"; continue; }
  printf '   %s  (%s)\n' "$(date -r "$f" '+%F %T')" "${f#"$top"/}"
  # One summary line first, then the figures as the soak wrote them.
  awk '
    /^soak: seconds/            { secs = $3 }
    /^soak: bytes to server/    { up = $5; upl = $7; upd = $9 }
    /^soak: bytes to module/    { dn = $5; dnl = $7; dnd = $9 }
    /^soak: rss_kib/            { rss = $8 }
    /^soak: fds/                { fd0 = $4; fd1 = $6 }
    END {
      printf "   summary: %s s, rss %+d KiB, fds %s -> %s, relayed %d bytes up / %d down, " \
             "lost %d, duplicated %d\n", secs, rss, fd0, fd1, up, dn, upl + dnl, upd + dnd
    }' "$f"
  sed 's/^/   /' "$f"
done
