#!/usr/bin/env bash
# What the daemon needs of the gateway at run time.
#
# By default: nothing beyond the C library (libm and the dynamic loader are part of it), since it
# calls nothing of the C++ and GCC run-time libraries that it does not carry itself (and with
# KIV_STATIC_LIBSTDCXX, which links those in). Prints the newest glibc symbol version it asks
# for, the oldest C library the gateway may carry; with --floor FILE that version may not pass
# the one in FILE (cmake/glibc_floor.txt), so a new import that raises it fails here first.
# With --hardened, the hardening of a default build: a position-independent executable, full
# RELRO (a read-only segment after relocation, every symbol bound at start-up), the stack
# protector's and _FORTIFY_SOURCE's checked calls among its imports.
# With --static: one file that needs nothing at all (no loader, no shared library, no symbol).
#
# Usage: needed_libs_test.sh [--static] [--hardened] [--floor FILE] <binary> [objdump]
set -euo pipefail
static=0 hardened=0 floor_file=
while [ $# -gt 0 ]; do
    case $1 in
    --static) static=1 ;;
    --hardened) hardened=1 ;;
    --floor) floor_file=$2; shift ;;
    *) break ;;
    esac
    shift
done
binary=$1 objdump=${2:-objdump}
headers=$("$objdump" -p "$binary")
needed=$(awk '$1 == "NEEDED" { print $2 }' <<<"$headers")
echo "needed: $(echo $needed)"
fail=0
if [ $static = 1 ]; then
    [ -z "$needed" ] || { echo "FAIL: $binary is not static: it needs $(echo $needed)"; fail=1; }
    if grep -q '^ *INTERP ' <<<"$headers"; then
        echo "FAIL: $binary names a dynamic loader"
        fail=1
    fi
    imports=$("$objdump" -T "$binary" 2>/dev/null | grep -c '\*UND\*' || true)
    [ "$imports" = 0 ] || { echo "FAIL: $binary imports $imports symbols"; fail=1; }
    [ $fail = 1 ] || echo "static: no loader, no shared library, no imported symbol"
    exit $fail
fi
for lib in $needed; do
    case $lib in
    libc.so.* | libm.so.* | ld-linux*.so.*) ;;
    *) echo "FAIL: $binary needs $lib"; fail=1 ;;
    esac
done
[ -n "$needed" ] || { echo "FAIL: no NEEDED entries read from $binary"; fail=1; }
symbols=$("$objdump" -T "$binary")
newest=$(grep -o 'GLIBC_[0-9.]*' <<<"$symbols" | sort -u -V | tail -n 1)
echo "newest glibc symbol version: ${newest:-none}"
if [ -n "$floor_file" ]; then
    floor=$(grep -v '^#' "$floor_file" | grep -o 'GLIBC_[0-9.]*' | head -n 1)
    [ -n "$floor" ] || { echo "FAIL: no GLIBC_ version in $floor_file"; exit 1; }
    if [ "$(printf '%s\n%s\n' "$floor" "${newest:-GLIBC_0}" | sort -V | tail -n 1)" != "$floor" ]; then
        echo "FAIL: $binary needs $newest, above the floor $floor of $floor_file:"
        grep -F "($newest)" <<<"$symbols" | awk '{ print "  " $NF }'
        fail=1
    elif [ "$newest" != "$floor" ]; then
        echo "note: the floor in $floor_file ($floor) can come down to $newest"
    fi
fi
if [ $hardened = 1 ]; then
    # objdump prints the dynamic flags as numbers: DF_BIND_NOW 0x8 in FLAGS; DF_1_NOW 0x1 and
    # DF_1_PIE 0x08000000 in FLAGS_1.
    flags=$(awk '$1 == "FLAGS" { print $2 }' <<<"$headers")
    flags_1=$(awk '$1 == "FLAGS_1" { print $2 }' <<<"$headers")
    (( ${flags_1:-0} & 0x08000000 )) || { echo "FAIL: $binary is not a PIE"; fail=1; }
    (( (${flags:-0} & 0x8) || (${flags_1:-0} & 0x1) )) ||
        { echo "FAIL: $binary binds its symbols lazily"; fail=1; }
    grep -q '^ *RELRO ' <<<"$headers" || { echo "FAIL: $binary has no RELRO segment"; fail=1; }
    grep -q ' __stack_chk_fail$' <<<"$symbols" ||
        { echo "FAIL: $binary has no stack protector"; fail=1; }
    grep -Eq ' __[a-z0-9]+_chk$' <<<"$symbols" ||
        { echo "FAIL: $binary makes no checked call of _FORTIFY_SOURCE"; fail=1; }
    [ $fail = 1 ] || echo "hardened: PIE, full RELRO, stack protector, _FORTIFY_SOURCE"
fi
exit $fail
