#!/usr/bin/env bash
# The gateway stage: builds (or takes from its cache) the image of the ARM build given, boots it
# and runs the checks from the host. The image and the run's files stay under
# <build>/gateway-image (the packages are downloaded once into it).
#
#   scripts/gateway/stage.sh ARM_BUILD [TOOLS_BUILD]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
tools=${2:-$1}
out=$build/gateway-image
start=$(date +%s)
"$here/build-image.sh" -t "$tools" -o "$out" "$build"
echo "image ready after $(($(date +%s) - start)) s"
python3 "$here/check.py" "$out" "$out/run"
