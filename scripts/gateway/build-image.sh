#!/usr/bin/env bash
# Builds the gateway in a box: Debian's armhf kernel and a BusyBox initramfs holding the daemon
# (installed from an ARM build with `cmake --install`), its init script and defaults, the
# stand-in peers and the run-time libraries they need.
#
#   scripts/gateway/build-image.sh [-t TOOLS_BUILD] [-o OUT] DAEMON_BUILD
#
# DAEMON_BUILD is an ARM build directory of the daemon (any libc, static or not); the stand-in
# peers and the bench's floor program are taken from TOOLS_BUILD (default: DAEMON_BUILD). OUT
# (default: build/gateway) gets vmlinuz and initrd.gz; the packages are kept in OUT/debs. The
# image is made again only when the package versions, the installed files or this directory's
# scripts change: the key of what OUT holds is in OUT/image.key.
#
# The packages are only downloaded and unpacked, never installed: busybox-static would replace
# this machine's own /bin/busybox, and the kernel has no business here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
tools_build=
out=$top/build/gateway
while getopts t:o: opt; do
  case $opt in
    t) tools_build=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '7p' "$0" >&2; exit 2; }
build=$(cd "$1" && pwd)
tools_build=$(cd "${tools_build:-$build}" && pwd)
mkdir -p "$out/debs"
out=$(cd "$out" && pwd)
sysroot=/usr/arm-linux-gnueabihf

# The package versions: the kernel's metapackage names the kernel package of the day.
candidate() { apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -1; }
meta_version=$(candidate linux-image-armmp:armhf)
if [ -z "$meta_version" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -q >/dev/null
  meta_version=$(candidate linux-image-armmp:armhf)
fi
[ -n "$meta_version" ] || { echo "build-image: no linux-image-armmp:armhf (apt-get update?)" >&2; exit 1; }
kernel_pkg=$(apt-cache show --no-all-versions "linux-image-armmp:armhf=$meta_version" |
  sed -n 's/^Depends: .*\(linux-image-[0-9][^ ,]*-armmp\).*/\1/p' | head -1)
kernel_version=$(candidate "$kernel_pkg:armhf")
busybox_version=$(candidate busybox-static:armhf)

fetch() { # <package> <version>: the .deb in OUT/debs, downloaded once
  local deb
  deb=$(find "$out/debs" -name "${1}_*_armhf.deb" | grep -F "_$(echo "$2" | sed 's/:/%3a/')_" | head -1)
  if [ -z "$deb" ]; then
    (cd "$out/debs" && apt-get download -q "$1:armhf=$2" >/dev/null 2>&1) ||
      { echo "build-image: cannot download $1 $2" >&2; exit 1; }
    deb=$(find "$out/debs" -name "${1}_*_armhf.deb" | grep -F "_$(echo "$2" | sed 's/:/%3a/')_" | head -1)
  fi
  echo "$deb"
}
kernel_deb=$(fetch "$kernel_pkg" "$kernel_version")
busybox_deb=$(fetch busybox-static "$busybox_version")

for f in "$build/daemon/kiv_module" "$tools_build/tools/kiv_simsrv"; do
  arm-linux-gnueabihf-readelf -h "$f" 2>/dev/null | grep -q 'Machine: *ARM$' ||
    { echo "build-image: $f is not an ARM program" >&2; exit 1; }
done

# What goes in from the builds, staged first so that its contents make the key.
stage=$out/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build" --prefix /usr --strip >/dev/null
mkdir -p "$stage/usr/bin"
for t in kiv_simsrv kiv_modemctl kiv_store; do
  install -m 0755 "$tools_build/tools/$t" "$stage/usr/bin/$t"
done
# The bench's floor program and the modules of its pseudo-terminal channels, where built.
for f in "$tools_build/gateway/kiv_floor" "$tools_build/gateway/kiv_gateway_load"; do
  if [ -x "$f" ]; then install -m 0755 "$f" "$stage/usr/bin/"; fi
done
arm-linux-gnueabihf-strip "$stage"/usr/bin/* 2>/dev/null || true

key=$( (
  echo "$kernel_pkg $kernel_version busybox-static $busybox_version"
  cd "$stage" && find . -type f | sort | xargs sha256sum
  cd "$here" && sha256sum build-image.sh inittab rcS settings stopped
) | sha256sum | cut -d' ' -f1)
if [ -f "$out/image.key" ] && [ "$(cat "$out/image.key")" = "$key" ] &&
   [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.gz" ]; then
  echo "gateway image: cached ($kernel_pkg $kernel_version, busybox $busybox_version)"
  exit 0
fi

root=$out/root
rm -rf "$root" "$out/kernel"
mkdir -p "$out/kernel" "$root"
dpkg-deb -x "$kernel_deb" "$out/kernel"
cp "$out/kernel"/boot/vmlinuz-* "$out/vmlinuz"
# The serial driver, the PCI host and the PL011 console are built into this kernel (see its
# config-*), so the initramfs needs no module.
grep -q '^CONFIG_SERIAL_8250_PCI=y' "$out"/kernel/boot/config-* &&
  grep -q '^CONFIG_PCI_HOST_GENERIC=y' "$out"/kernel/boot/config-* &&
  grep -q '^CONFIG_SERIAL_AMBA_PL011_CONSOLE=y' "$out"/kernel/boot/config-* ||
  { echo "build-image: this kernel would need modules in the initramfs" >&2; exit 1; }
dpkg-deb -x "$busybox_deb" "$out/busybox"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,lib,etc,proc,sys,dev,tmp,run,var/log,root}
cp "$out/busybox/bin/busybox" "$root/bin/busybox"
rm -rf "$out/busybox"
ln -s busybox "$root/bin/sh"
ln -s ../bin/busybox "$root/sbin/init"
ln -s bin/busybox "$root/init"
ln -s ../run "$root/var/run"
cp -a "$stage"/. "$root"/

# Run-time libraries of every dynamic program in the image, from the cross tool chain's
# sysroot, with the loader where the programs look for it.
needed() { arm-linux-gnueabihf-readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
todo=$(find "$root/usr" -type f -perm -u+x)
while [ -n "$todo" ]; do
  next=
  for f in $todo; do
    for lib in $(needed "$f"); do
      [ -e "$root/lib/$lib" ] && continue
      cp -L "$sysroot/lib/$lib" "$root/lib/$lib"
      next="$next $root/lib/$lib"
    done
  done
  todo=$next
done
if [ -n "$(ls "$root/lib")" ]; then
  cp -L "$sysroot/lib/ld-linux-armhf.so.3" "$root/lib/"
  arm-linux-gnueabihf-strip --strip-unneeded "$root"/lib/*.so* 2>/dev/null || true
fi

install -m 0644 "$here/inittab" "$root/etc/inittab"
mkdir -p "$root/etc/init.d" "$root/etc/gateway"
install -m 0755 "$here/rcS" "$root/etc/init.d/rcS"
install -m 0644 "$here/settings" "$root/etc/gateway/settings"
install -m 0755 "$here/stopped" "$root/etc/gateway/stopped"
# The channel settings, as an integrator writes them into the defaults file.
cat "$here/settings" >> "$root/etc/default/kiv_module"
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
printf '127.0.0.1 localhost\n' > "$root/etc/hosts"

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --owner 0:0 --quiet) | gzip -6 > "$out/initrd.gz"
echo "$key" > "$out/image.key"
echo "gateway image: $kernel_pkg $kernel_version, busybox $busybox_version," \
  "initrd $(stat -c %s "$out/initrd.gz") bytes"
