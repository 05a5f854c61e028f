#!/usr/bin/env bash
# The lint stage: clang-format --dry-run -Werror over the C and C++ sources of lib/ daemon/
# tests/ tools/ bench/ (style in .clang-format), and clang-tidy over lib/ and daemon/ with the
# checks of .clang-tidy, using a build's compile_commands.json. Exits non-zero on any finding.
#
#   scripts/lint.sh [BUILD_DIR]   (default build/lint, configured here with Clang when new; any
#                                  build directory of the tree will do)
#   KIV_LINT=format or KIV_LINT=tidy runs one half only; KIV_JOBS sets clang-tidy's parallel runs.
#
# To bring the tree to the style: clang-format -i $(scripts/lint.sh --list-format)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# The sources that git tracks, or in a tree that is no checkout of its own, every source there.
format_files() {
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$top" ]; then
    git ls-files -- 'lib/*.'{c,cpp,h} 'daemon/*.'{c,cpp,h} 'tests/*.'{c,cpp,h} \
                    'tools/*.'{c,cpp,h} 'bench/*.'{c,cpp,h}
  else
    find lib daemon tests tools bench -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) |
      sort
  fi
}
if [ "${1:-}" = "--list-format" ]; then
  format_files
  exit 0
fi
build=${1:-build/lint}
what=${KIV_LINT:-"format tidy"}
jobs=${KIV_JOBS:-$(nproc 2>/dev/null || echo 2)}
status=0

if [[ " $what " == *" format "* ]]; then
  echo "== clang-format --dry-run -Werror"
  mapfile -t files < <(format_files)
  if [ ${#files[@]} -eq 0 ]; then
    echo "clang-format: no sources found" >&2
    status=1
  elif ! clang-format --dry-run -Werror "${files[@]}"; then
    echo "clang-format: the files above are not in the style of .clang-format" >&2
    status=1
  fi
fi

if [[ " $what " == *" tidy "* ]]; then
  echo "== clang-tidy (.clang-tidy) over lib/ and daemon/"
  # Configured again each time, so that a source added since is in the compile commands.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  else
    cmake -S "$top" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  fi
  # Only the files that the build compiles: its compile commands give their flags.
  mapfile -t sources < <(ls lib/*.cpp daemon/*.cpp)
  if ! printf '%s\n' "${sources[@]}" |
       xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v ' warnings generated\.$' >&2); then
    echo "clang-tidy: findings above" >&2
    status=1
  fi
fi
exit $status
