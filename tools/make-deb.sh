#!/bin/sh
# make deb: the Debian package, built by dpkg-buildpackage from this source
# tree (debian/), and checked by lintian.
#
#   tools/make-deb.sh OUT_DIR [JOBS]
#
# dpkg-buildpackage -us -uc -b builds in the tree's build-debian folder and
# writes its results into the tree's parent folder; they are moved into
# OUT_DIR (the .changes and every file it lists, build.log beside them).
# lintian then checks the .changes and the packages: an error or a warning
# fails the build. Prints the path of the kiv package.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
jobs=${2:-$(nproc)}
cd "$top"

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
changes=kiv_${version}_${arch}.changes

if ! dpkg-buildpackage -us -uc -b -j"$jobs" >"$out/build.log" 2>&1; then
    tail -n 40 "$out/build.log" >&2
    echo "make-deb: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
fi

# The Files section of the .changes: " md5 size section priority name".
for f in $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]* [0-9]* [^ ]* [^ ]* //p' "../$changes"); do
    mv -f "../$f" "$out/"
done
mv -f "../$changes" "$out/"

if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error,warning "$out/$changes" >&2
else
    echo "make-deb: lintian is not installed, the package was not checked" >&2
fi
echo "$out/kiv_${version}_${arch}.deb"
