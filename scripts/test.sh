#!/usr/bin/env bash
# Sets up what a fresh Debian machine lacks, then lints, configures, builds and runs every test:
# on the host with GCC and with Clang, under AddressSanitizer and UndefinedBehaviorSanitizer,
# and cross-built for the ARM gateways under qemu-user (armhf, and armel on an ARMv5 CPU model),
# and the static musl daemons of both against the ARM builds' whole-binary suites.
# Exits non-zero on any failure.
#
# Variables:
#   KIV_STAGES   stages to run (default: "lint gcc clang arm armel musl sanitize fuzz gateway"); e.g.
#                KIV_STAGES=gcc. "lint" is scripts/lint.sh: clang-format and clang-tidy.
#   KIV_JOBS     parallel jobs (default: number of cores)
#   KIV_SOAK_SECONDS   length of the soak in the GCC stage (default 600); the other stages run
#                      a one-minute soak, since the long one says nothing more there; the whole
#                      fault-injection loop (label "faultloop", some 5 minutes on two cores)
#                      runs in the GCC stage only, its quick subset in every stage
#   KIV_FUZZ_SECONDS   fuzzing time per target (default 60)
#
# For a quick check of a change, without this script: ctest --test-dir <build> -L quick -j 2
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${KIV_JOBS:-$(nproc 2>/dev/null || echo 2)}
stages=${KIV_STAGES:-"lint gcc clang arm armel musl sanitize fuzz gateway"}
want() { case " $stages " in *" $1 "*) return 0 ;; esac; return 1; }

pkg_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
need=()
# systemd (for systemd-analyze) and tshark serve the install-tree and frame-dissector tests; they
# are only analysed and run on files, nothing is started or captured on the machine.
for p in build-essential cmake ninja-build g++ clang libgtest-dev libgmock-dev iproute2 \
         util-linux procps man-db groff-base coreutils systemd tshark; do
  pkg_installed "$p" || need+=("$p")
done
if want lint; then
  for p in clang-format clang-tidy; do pkg_installed "$p" || need+=("$p"); done
fi
if want arm; then
  for p in g++-arm-linux-gnueabihf qemu-user; do pkg_installed "$p" || need+=("$p"); done
fi
if want armel; then
  for p in g++-arm-linux-gnueabi qemu-user; do pkg_installed "$p" || need+=("$p"); done
fi
# Debian's musl for the two ARM architectures, from the multiarch archive: the architectures
# are added first, so that apt-get update fetches their package lists.
if want musl; then
  for p in g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user musl-dev:armhf musl-dev:armel; do
    pkg_installed "$p" || need+=("$p")
  done
fi
if want sanitize || want fuzz; then
  for p in libclang-rt-14-dev valgrind; do pkg_installed "$p" || need+=("$p"); done
fi
if want gateway; then
  for p in g++-arm-linux-gnueabihf qemu-system-arm cpio python3 musl-dev:armhf; do
    pkg_installed "$p" || need+=("$p")
  done
fi
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  for p in "${need[@]}"; do
    case $p in
    *:*) dpkg --print-foreign-architectures | grep -qx "${p#*:}" || dpkg --add-architecture "${p#*:}" ;;
    esac
  done
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${need[@]}"
fi

if want lint; then
  echo "== lint"
  "$top/scripts/lint.sh" build/lint
fi

soak_long=${KIV_SOAK_SECONDS:-600}
build_and_test() { # <build dir> <soak seconds> <ctest args> <cmake args...>
  local dir=$1 soak=$2 select=$3; shift 3
  cmake -S "$top" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  # shellcheck disable=SC2086
  KIV_SOAK_SECONDS=$soak ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 1500 $select
}

if want gcc; then
  echo "== host build, GCC"
  build_and_test build/gcc "$soak_long" "" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
fi
if want clang; then
  echo "== host build, Clang"
  build_and_test build/clang 60 "-LE faultloop" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
fi
if want sanitize; then
  echo "== host build, Clang, AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build/sanitize 60 "-LE faultloop" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DKIV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi
# arm_stage <build dir prefix> <toolchain triple>: the suite cross-built under qemu-user (the
# toolchain file picks the CPU model), a check that the default daemon of that build needs only
# libc, is hardened and asks for no glibc version past cmake/glibc_floor.txt, a fully static
# daemon that must need nothing, a daemon with the C++ run-time linked in that must pass the
# same checks as the default one, and the stripped sizes.
arm_stage() {
  local dir=$1 triple=$2
  local toolchain="$top/cmake/$triple.cmake"
  echo "== ARM cross build ($triple), tests under qemu-user"
  build_and_test "$dir" 60 "-LE faultloop" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_BUILD_TESTS=ON -DKIV_GTEST_FROM_SOURCE=ON
  echo "== ARM default daemon ($triple): it needs only libc"
  "$top/tests/needed_libs_test.sh" --hardened --floor "$top/cmake/glibc_floor.txt" \
    "$dir/daemon/kiv_module" "$triple-objdump"
  echo "== ARM static daemon ($triple)"
  cmake -S "$top" -B "$dir-static" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_STATIC=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_TOOLS=OFF
  cmake --build "$dir-static" -j "$jobs" --target kiv_module
  "$top/tests/needed_libs_test.sh" --static "$dir-static/daemon/kiv_module" "$triple-objdump"
  echo "== ARM daemon with the C++ run-time linked in ($triple): it needs only libc"
  cmake -S "$top" -B "$dir-libc" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_STATIC_LIBSTDCXX=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_TOOLS=OFF
  cmake --build "$dir-libc" -j "$jobs" --target kiv_module
  "$top/tests/needed_libs_test.sh" --hardened --floor "$top/cmake/glibc_floor.txt" \
    "$dir-libc/daemon/kiv_module" "$triple-objdump"
  echo "== size report ($triple)"
  for b in "$dir/daemon/kiv_module" "$dir-static/daemon/kiv_module"; do
    [ -f "$b.stripped" ] && printf '%-40s %8d bytes stripped\n' "$b" "$(stat -c %s "$b.stripped")"
  done
}
if want arm; then
  arm_stage build/arm arm-linux-gnueabihf
fi
if want armel; then
  arm_stage build/armel arm-linux-gnueabi
fi
# musl_stage <glibc build dir> <glibc triple> <musl triple>: the static daemon against Debian's
# musl (cmake/<musl triple>.cmake), checked to need nothing of the gateway, then the rig's
# whole-binary suites of the glibc build of the same target (the one arm_stage made, or made
# here) run against it under qemu-user, KIV_TEST_MODULE naming it. Left out: the cases that load
# a library into the daemon (LD_PRELOAD: the fast clock, the fault loop, the kernel without
# epoll), which a static program never does, and the one that expects glibc's text for an errno
# (musl words its messages differently: README, "Static musl builds").
musl_suites="e2e_test links_test stall_test startup_test longtime_daemon_test channel_test
             control_test faults_test lifetime_test"
musl_left_out="ChannelServer.name_that_resolves_late_brings_the_channels_up
               StatusLines.a_port_change_carries_its_cause
               FaultServer.silent_server_walks_the_whole_port_cycle_and_wraps
               WallClockStep.changes_nothing_the_peers_see
               LoopWithoutEpoll.*
               ChannelPort.held_ports_are_skipped_and_the_daemon_goes_on
               DownStates.*
               Notify.status_follows_the_channels"
musl_stage() {
  local glibc_dir=$1 triple=$2 musl=$3
  local dir=build/$musl
  echo "== static musl daemon ($musl)"
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$musl.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel
  cmake --build "$dir" -j "$jobs" --target kiv_module
  "$top/tests/needed_libs_test.sh" --static "$dir/daemon/kiv_module" "$triple-objdump"
  echo "== the whole-binary suites against the musl daemon ($musl), under qemu-user"
  cmake -S "$top" -B "$glibc_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/$triple.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_BUILD_TESTS=ON -DKIV_GTEST_FROM_SOURCE=ON
  # shellcheck disable=SC2086
  cmake --build "$glibc_dir" -j "$jobs" --target $musl_suites
  local select filter
  select="^($(echo $musl_suites | tr ' ' '|'))\$"
  filter="-$(echo $musl_left_out | tr ' ' ':')"
  KIV_TEST_MODULE="$top/$dir/daemon/kiv_module" GTEST_FILTER="$filter" \
    ctest --test-dir "$glibc_dir" --output-on-failure -j "$jobs" --timeout 600 -R "$select"
  printf '%-40s %8d bytes stripped\n' "$dir/daemon/kiv_module" \
    "$(stat -c %s "$dir/daemon/kiv_module.stripped")"
}
if want musl; then
  musl_stage build/arm arm-linux-gnueabihf arm-linux-musleabihf
  musl_stage build/armel arm-linux-gnueabi arm-linux-musleabi
fi
# The daemon on a real ARM kernel: Debian's armhf kernel and BusyBox (downloaded, never
# installed), booted in qemu-system-arm with a 4-port PCI serial card, checked from the host.
# Some 3 minutes on two cores with the packages cached under build/: the image with the ARM
# glibc daemon, then the same checks with the static musl daemon in it.
if want gateway; then
  echo "== gateway in a box (armhf kernel, BusyBox init, 16550 ports)"
  dpkg --print-foreign-architectures | grep -qx armhf || { dpkg --add-architecture armhf; apt-get update -q; }
  cmake -S "$top" -B build/gateway-arm -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DKIV_BUILD_TESTS=OFF -DKIV_GATEWAY_TEST=ON
  cmake --build build/gateway-arm -j "$jobs"
  ctest --test-dir build/gateway-arm --output-on-failure -L gateway
  echo "== gateway in a box with the static musl daemon (the stand-in peers from build/gateway-arm)"
  cmake -S "$top" -B build/arm-linux-musleabihf -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-musleabihf.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel
  cmake --build build/arm-linux-musleabihf -j "$jobs" --target kiv_module
  "$top/scripts/gateway/stage.sh" build/arm-linux-musleabihf build/gateway-arm
fi
if want fuzz && [ -x "$top/scripts/fuzz.sh" ]; then
  echo "== fuzzing"
  "$top/scripts/fuzz.sh"
fi
if [ -x "$top/bench/reliability_figures.sh" ]; then
  echo "== reliability figures"
  "$top/bench/reliability_figures.sh" || true
fi
echo "== all tests passed"
