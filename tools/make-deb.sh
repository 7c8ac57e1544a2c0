#!/bin/sh
# make deb: a Debian package of an already built tree.
#
#   tools/make-deb.sh BUILD_DIR OUT_DIR
#
# Installs BUILD_DIR into a staging root under the prefix /usr (binaries,
# man pages, examples, documentation), writes the control file and builds
# OUT_DIR/kiv_<version>_<arch>.deb with dpkg-deb. Prints the package path.
set -eu
build=$(cd "$1" && pwd)
out=$(mkdir -p "$2" && cd "$2" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
version=0.93k-1
arch=$(dpkg --print-architecture)

stage=$(mktemp -d "${TMPDIR:-/tmp}/kiv-deb-XXXXXX")
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage/root" cmake --install "$build" --prefix /usr >/dev/null
root=$stage/root

# Debian policy: stripped binaries, compressed man pages, 0755/0644.
for b in kiv kivmsg kivdump; do
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/$b" 2>/dev/null || true
done
gzip -9n "$root"/usr/share/man/man1/*.1
find "$root" -type d -exec chmod 0755 {} +
find "$root" -type f -exec chmod 0644 {} +
chmod 0755 "$root"/usr/bin/*

# The shared libraries the binaries need, as dpkg-shlibdeps finds them.
mkdir -p "$stage/debian"
printf 'Source: kiv\n\nPackage: kiv\nArchitecture: any\n' > "$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "$root/usr/bin/kiv" "$root/usr/bin/kivmsg" "$root/usr/bin/kivdump" \
    2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || depends='libc6, libstdc++6'

size=$(du -sk "$root/usr" | cut -f1)
mkdir -p "$root/DEBIAN"
cat > "$root/DEBIAN/control" <<CONTROL
Package: kiv
Version: $version
Architecture: $arch
Maintainer: kiv authors <kiv@localhost>
Installed-Size: $size
Depends: $depends
Section: net
Priority: optional
Description: FidoNet netmail packer for nodes and points
 kiv packs the netmail of a FidoNet node or point from its netmail folders
 (*.MSG) into packets in the BSO outbound, routed by the rules of a route
 file: fixed routes, hub routes from the nodelist, flavour changes, refused
 destinations, event blocks by time and weekday. It repacks the mail that
 waits in the outbound, writes flow files for attaches and requests, and
 moves big mail bundles into a hold directory. It shares the outbound with
 mailers such as binkd through busy flags.
CONTROL

package=$out/kiv_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$package" >/dev/null
echo "$package"
