#!/bin/sh
# make demo: copy the example node to a scratch folder, write its netmail,
# run kiv there and show the log, the outbound it made and every packet.
set -eu
kiv=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
bin=$(dirname "$kiv")
top=$(cd "$(dirname "$0")/.." && pwd)
node=${DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kiv-demo-XXXXXX")}

cp -R "$top/examples/node/." "$node/"
rm -f "$node/netmail.lst" "$node/check.sh"
for f in config.kiv route.kiv; do
    sed "s|@NODE@|$node|g" "$top/examples/node/$f" > "$node/$f"
done
mkdir -p "$node/netmail" "$node/out" "$node/hold" "$node/badmail" "$node/sent"
ln -sf "$kiv" "$node/kiv"

# The stored messages of the example.
grep -v '^#' "$top/examples/node/netmail.lst" | grep -v '^$' | while IFS='|' read -r from orig to dest subj attrs kludges text; do
    subj=$(printf '%s' "$subj" | sed "s|@NODE@|$node|g")
    set -- "$node/netmail" "$from" "$orig" "$to" "$dest" "$subj"
    [ -n "$attrs" ] && set -- "$@" -a "$attrs"
    if [ -n "$kludges" ]; then
        old_ifs=$IFS; IFS=';'
        for k in $kludges; do set -- "$@" -k "$k"; done
        IFS=$old_ifs
    fi
    [ -n "$text" ] && set -- "$@" -t "$text"
    "$bin/kivmsg" "$@" >/dev/null
done

echo "=== Example node in $node"
cd "$node"
status=0
TZ=${TZ:-UTC} ./kiv || status=$?
echo
echo "=== kiv exit status: $status"
echo
echo "=== Log ($node/kiv.log)"
cat kiv.log
echo
echo "=== Outbound and hold"
find out hold -print | sort
echo
for f in $(find out -type f | sort); do
    echo "--- $f"
    "$bin/kivdump" "$f" || true
done
echo
echo "=== Netmail folder after the run"
ls -l netmail
echo
echo "=== Bad mail"
ls badmail
exit $status
