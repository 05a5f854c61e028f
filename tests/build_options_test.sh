#!/usr/bin/env bash
# The packagers' switches KIV_WERROR, KIV_HARDEN and KIV_STATIC_LIBSTDCXX, in one build of the
# daemon alone with all three turned the other way.
# Usage: build_options_test.sh <source dir> <build dir> <c++ compiler> <c compiler> [hardened]
# hardened (default 1): whether the build that runs the test is itself a hardened one (the
# sanitizer and fuzz builds are not: their own checks go further).
set -uo pipefail
src=$1 build=$2 cxx=$3 cc=$4 hardened=${5:-1}
work=$(mktemp -d "$build/options-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
if ! cmake -S "$src" -B "$work" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
        -DKIV_WERROR=OFF -DKIV_HARDEN=OFF -DKIV_STATIC_LIBSTDCXX=ON -DKIV_BUILD_TESTS=OFF \
        -DKIV_BUILD_TOOLS=OFF \
        >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"; exit 1
fi
if grep -q -- '-Werror' "$work/compile_commands.json"; then
    echo "FAIL: KIV_WERROR=OFF still compiles with -Werror"; fail=1
fi
grep -q -- '-Werror' "$build/compile_commands.json" ||
    { echo "FAIL: the default build does not treat warnings as errors"; fail=1; }
if grep -Eq -- '-fstack-protector-strong|-D_FORTIFY_SOURCE' "$work/compile_commands.json"; then
    echo "FAIL: KIV_HARDEN=OFF still builds with the stack protector or _FORTIFY_SOURCE"; fail=1
fi
if [ "$hardened" = 1 ]; then
    grep -q -- '-fstack-protector-strong' "$build/compile_commands.json" ||
        { echo "FAIL: the default build has no stack protector"; fail=1; }
fi
if ! cmake --build "$work" --target kiv_module -j 2 >"$work/build.log" 2>&1; then
    tail -20 "$work/build.log"; exit 1
fi
"$(dirname "$0")/needed_libs_test.sh" "$work/daemon/kiv_module" || fail=1
exit $fail
