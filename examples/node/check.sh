#!/bin/sh
# Checks the example node as it lies here with kiv --check. Its config.kiv
# names its folders below @NODE@, the node's folder, which a real node
# writes as its own path (/srv/fido/node); this script puts a scratch
# folder in its place, with this folder's nodelist and files and empty mail
# folders, starts kiv there through a link, and removes the folder again.
#
#   sh check.sh [KIV [OPTION...]]   KIV: the program (default: kiv on PATH);
#                                   options follow --check (--at "Mon 08:02")
set -eu
here=$(cd "$(dirname "$0")" && pwd)
kiv=${1:-$(command -v kiv || true)}
[ $# -gt 0 ] && shift
if [ -z "$kiv" ] || [ ! -x "$kiv" ]; then
    echo "check.sh: kiv not found; name it: sh check.sh /path/to/kiv" >&2
    exit 2
fi
case $kiv in /*) ;; *) kiv=$(pwd)/$kiv ;; esac

node=$(mktemp -d "${TMPDIR:-/tmp}/kiv-example-XXXXXX")
trap 'rm -rf "$node"' EXIT
cp -R "$here/nodelist" "$here/files" "$node/"
for f in config.kiv route.kiv; do
    sed "s|@NODE@|$node|g" "$here/$f" > "$node/$f"
done
mkdir "$node/netmail" "$node/out" "$node/hold" "$node/badmail" "$node/sent"
ln -s "$kiv" "$node/kiv"
cd "$node"
status=0
./kiv --check "$@" || status=$?
exit $status
