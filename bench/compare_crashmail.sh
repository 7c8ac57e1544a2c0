#!/bin/sh
# kiv and crashmail (Debian package crashmail) side by side on the same
# folder of stored messages: each packs it into a BSO outbound (kiv: a whole
# run, gathering and packing; crashmail: SCAN, its export of netmail into
# unpacked netmail packets). Prints system calls per message (strace -c -f)
# and wall time per message (hyperfine when installed, else a timed loop).
#
#   bench/compare_crashmail.sh [MESSAGES [RUNS]]     (default 20000 and 5)
#
# Run by hand, not by the tests. Needs crashmail and strace; builds kiv and
# kiv_bench in $BUILD (default: build/ of this checkout) when needed.
#
# The folder is the netmail benchmark's generated one with every message
# written here (crashmail exports only those): a few hundred destinations,
# one in forty crash and one in forty hold, the rest routed. kiv routes by
# its route file (ROUTE, HUB with a nodelist index, MYPOINTS, CHANGE),
# crashmail by ROUTE lines to the same first hops, without a nodelist.
# crashmail never exports 1.msg (its highwater message), so its figures
# are per message it exported. Both logs are kept at their usual level: kiv
# logs every message, crashmail at LOGLEVEL 4 logs each export and route.
set -eu

MESSAGES=${1:-20000}
RUNS=${2:-5}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}

for tool in crashmail strace; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "$tool is not installed (apt-get install $tool)" >&2
        exit 1
    fi
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    (cd "$ROOT" && make build BUILD="$BUILD" >/dev/null)
fi
cmake --build "$BUILD" --target kiv kiv_bench >/dev/null
BENCH=$BUILD/bench/kiv_bench

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kiv-compare-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
export TZ=UTC

# ---------------------------------------------------------------- the nodes
KIV=$WORK/kiv
CM=$WORK/crashmail
mkdir -p "$KIV" "$CM"
"$BENCH" --make-node "$KIV" "$MESSAGES" local
cp -a "$KIV/netmail" "$WORK/netmail.orig"
for sub in in out bad tmp pkt; do mkdir -p "$CM/$sub"; done
cat >"$CM/crashmail.prefs" <<EOF
SYSOP "Sysop Of Fiftytwo"
LOGFILE "$CM/crashmail.log"
LOGLEVEL 4
DUPEFILE "$CM/dupes" 200
DUPEMODE IGNORE
LOOPMODE IGNORE
DEFAULTZONE 2
INBOUND "$CM/in"
OUTBOUND "$CM/out"
TEMPDIR "$CM/tmp"
CREATEPKTDIR "$CM/tmp"
PACKETDIR "$CM/pkt"
STATSFILE "$CM/stats"
AKA 2:5020/52.0
DOMAIN "FidoNet"
ROUTE "2:5020/52.*" "2:5020/52.*" 2:5020/52.0
ROUTE "2:5030/*.*" "2:5030/1.0" 2:5020/52.0
ROUTE "2:*/*.*" "2:5020/1.0" 2:5020/52.0
ROUTE "*:*/*.*" "1:1/100.0" 2:5020/52.0
NETMAIL "NETMAIL" 2:5020/52.0 MSG "$CM/netmail"
AREA "BAD" 2:5020/52.0 MSG "$CM/bad"
EOF

# Each run starts from the same untouched folder and an empty outbound,
# written to disk before the clock starts.
# kiv's nodelist index is compiled by a first run and then kept, as on a
# node where the nodelist did not change.
cat >"$WORK/reset_kiv" <<EOF
cd "$KIV" && rm -rf netmail out out.* kiv.log scaninfo.kiv bundle.kiv && cp -a "$WORK/netmail.orig" netmail && mkdir out && sync
EOF
cat >"$WORK/reset_crashmail" <<EOF
cd "$CM" && rm -rf netmail out out.* crashmail.log stats tmp/* pkt/* && cp -a "$WORK/netmail.orig" netmail && mkdir out && sync
EOF
RUN_KIV="cd $KIV && ./kiv >/dev/null"
RUN_CM="crashmail SETTINGS $CM/crashmail.prefs SCAN >/dev/null"

# ---------------------------------------------------------------- outcome
sh "$WORK/reset_kiv" && sh -c "$RUN_KIV"
sh "$WORK/reset_crashmail" && sh -c "$RUN_CM"
kiv_count=$("$BENCH" --count "$KIV")
cm_count=$("$BENCH" --count "$CM")
kiv_messages=$(echo "$kiv_count" | awk '{print $3}')
cm_messages=$(echo "$cm_count" | awk '{print $3}')
echo "$MESSAGES stored messages, every one written here"
echo "  kiv:       $kiv_count"
echo "  crashmail: $cm_count"
if [ "$kiv_messages" -eq 0 ] || [ "$cm_messages" -eq 0 ]; then
    echo "a program packed nothing: no figures" >&2
    exit 1
fi

# ---------------------------------------------------------------- syscalls
# strace -c -f: the total, and each call that comes at least once in ten
# messages, per message.
print_syscalls() {   # name messages
    awk -v n="$2" -v who="$1" '
        / total$/ { total = $4 }
        $NF != "total" && $4 ~ /^[0-9]+$/ && $4 / n >= 0.1 { calls = calls sprintf(" %s %.2f", $NF, $4 / n) }
        END { printf "  %-10s %6.2f system calls per message:%s\n", who, total / n, calls }' "$WORK/$1.strace"
}
sh "$WORK/reset_kiv"
(cd "$KIV" && strace -c -f -o "$WORK/kiv.strace" ./kiv >/dev/null)
sh "$WORK/reset_crashmail"
strace -c -f -o "$WORK/crashmail.strace" crashmail SETTINGS "$CM/crashmail.prefs" SCAN >/dev/null
echo
echo "system calls (strace -c -f):"
print_syscalls kiv "$kiv_messages"
print_syscalls crashmail "$cm_messages"

# ---------------------------------------------------------------- time
echo
echo "wall time, $RUNS runs each after one warm-up run:"
per_message() {   # name seconds-mean seconds-stddev messages user system
    awk -v who="$1" -v mean="$2" -v sd="$3" -v n="$4" -v user="$5" -v sys="$6" 'BEGIN {
        printf "  %-10s %8.1f ms +- %5.1f  %7.2f us per message  (user %.2f + sys %.2f us)  %8.0f messages/s\n",
               who, mean * 1000, sd * 1000, mean * 1e6 / n, user * 1e6 / n, sys * 1e6 / n, n / mean }'
}
if command -v hyperfine >/dev/null 2>&1; then
    hyperfine --style none --warmup 1 --runs "$RUNS" --export-csv "$WORK/times.csv" \
        -n kiv --prepare "sh $WORK/reset_kiv" "$RUN_KIV" \
        -n crashmail --prepare "sh $WORK/reset_crashmail" "$RUN_CM" >/dev/null
    # command,mean,stddev,median,user,system,min,max
    while IFS=, read -r name mean sd median user system min max; do
        [ "$name" = command ] && continue
        if [ "$name" = kiv ]; then n=$kiv_messages; else n=$cm_messages; fi
        per_message "$name" "$mean" "$sd" "$n" "$user" "$system"
    done <"$WORK/times.csv"
else
    for who in kiv crashmail; do
        if [ $who = kiv ]; then run=$RUN_KIV n=$kiv_messages; else run=$RUN_CM n=$cm_messages; fi
        sh "$WORK/reset_$who" && sh -c "$run"
        total=0 sq=0 i=0
        while [ $i -lt "$RUNS" ]; do
            sh "$WORK/reset_$who"
            start=$(date +%s%N)
            sh -c "$run"
            end=$(date +%s%N)
            t=$((end - start)) total=$((total + t)) sq=$((sq + t / 1000 * (t / 1000))) i=$((i + 1))
        done
        mean=$(awk -v t="$total" -v r="$RUNS" 'BEGIN { print t / r / 1e9 }')
        sd=$(awk -v t="$total" -v q="$sq" -v r="$RUNS" 'BEGIN { m = t / r / 1000; v = q / r - m * m; print (v > 0 ? sqrt(v) : 0) / 1e6 }')
        per_message "$who" "$mean" "$sd" "$n" 0 0
    done
    echo "  (hyperfine not installed: user and system time not measured)"
fi
