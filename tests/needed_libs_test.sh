#!/usr/bin/env bash
# The daemon must need nothing beyond the C library (libm and the dynamic loader are part of it):
# by default, since it calls nothing of the C++ and GCC run-time libraries that it does not carry
# itself, and with KIV_STATIC_LIBSTDCXX, which links those in. Prints the newest glibc symbol version it asks for, the oldest
# C library the gateway may carry.
# Usage: needed_libs_test.sh <binary> [objdump]
set -euo pipefail
binary=$1 objdump=${2:-objdump}
needed=$("$objdump" -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
echo "needed: $(echo $needed)"
fail=0
for lib in $needed; do
    case $lib in
    libc.so.* | libm.so.* | ld-linux*.so.*) ;;
    *) echo "FAIL: $binary needs $lib"; fail=1 ;;
    esac
done
[ -n "$needed" ] || { echo "FAIL: no NEEDED entries read from $binary"; fail=1; }
newest=$("$objdump" -T "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -u -t. -k1,1 -k2,2n -k3,3n | tail -n 1)
echo "newest glibc symbol version: ${newest:-none}"
exit $fail
