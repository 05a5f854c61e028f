#!/usr/bin/env bash
# The target's cost, side by side: the daemon and the floor program at 32 channels in the
# gateway in a box (scripts/gateway), idle and busy, into bench/results/gateway.txt.
#
#   bench/gateway.sh [ARM_BUILD]    (default build/gateway-arm, configured and built here)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/gateway-arm}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_BUILD_TESTS=OFF -DKIV_GATEWAY_TEST=ON >/dev/null
cmake --build "$build" -j "${KIV_JOBS:-2}"
"$top/scripts/gateway/build-image.sh" -o "$build/gateway-image" "$build"
python3 "$top/scripts/gateway/check.py" --bench "$top/bench/results/gateway.txt" \
  "$build/gateway-image" "$build/gateway-image/run"
