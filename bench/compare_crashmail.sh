#!/bin/sh
# kiv side by side with crashmail (Debian package crashmail, `crashmail
# SCAN`: its export of netmail from a *.MSG folder into the outbound) and
# with a plain loop (kiv_sent_loop: open, read, write the Sent bit back with
# one positioned write, close each message), on three node shapes with the
# same work for kiv and crashmail (the same messages, the same packets out):
#
#   uplinks   every message written here, normal, to a few hundred nodes,
#             routed to 4 uplinks (4 packets)
#   crash     every message written here and crash, straight to each of a
#             few hundred destinations (crashmail: ROUTE "*:*/*.*" "*:*/*.*")
#   hub       as crash, to 5,000 destinations (nets 5000..5099, nodes
#             1..50), every one getting the same number of messages, in an
#             order that never groups them
#
# A fourth program is timed beside them: kiv run a second time on the node
# its first run packed ("rescan": no netmail left, the whole work is the
# rescan of the waiting packets and their repacking). On the hub shape a
# fifth run in each round is kiv on a node of the crash shape with the same
# number of messages, so that the hub's cost per message is compared with
# the crash shape's pair by pair (hub/crash), not across shapes measured
# minutes apart.
#
# The runs are interleaved, kiv crashmail loop rescan [crash] kiv crashmail
# loop rescan [crash] ..., each on a fresh copy of its node (cp -a from a
# template, synced, not timed; the rescan's template is the node after one
# first run of kiv). Printed per shape: the median of the pair-by-pair
# ratios of wall times (kiv/crashmail, kiv/loop, rescan/kiv and on the hub
# kiv's hub/crash, one pair per round), system calls, sync calls (fsync,
# fdatasync, syncfs: they wait for the disk) and writeback starts
# (sync_file_range, which does not wait) per run (strace -c -f, separate
# untimed runs) and peak resident memory (/usr/bin/time, the largest of
# the timed runs); at the end, a table of the shapes side by side.
#
#   bench/compare_crashmail.sh                  (run by make bench)
#
# Environment: MESSAGES (default 100000; the hub shape wants a multiple of
# 5000), ROUNDS (default 5), SHAPES (default "uplinks crash hub"; empty:
# none), RSS_COUNTS (message counts at
# which kiv's peak memory is measured once more on the uplinks shape, for
# example "100000 1000000"; default none), BUILD (default build/ of this
# checkout).
# Needs crashmail, strace and /usr/bin/time.
set -eu

MESSAGES=${MESSAGES:-100000}
ROUNDS=${ROUNDS:-5}
SHAPES=${SHAPES-uplinks crash hub}
RSS_COUNTS=${RSS_COUNTS:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build}

for tool in crashmail strace /usr/bin/time; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "$tool is not installed (apt-get install $(basename $tool))" >&2
        exit 1
    fi
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    (cd "$ROOT" && make build BUILD="$BUILD" >/dev/null)
fi
cmake --build "$BUILD" --target kiv kiv_bench kiv_sent_loop >/dev/null
BENCH=$BUILD/bench/kiv_bench
LOOP=$BUILD/bench/kiv_sent_loop

WORK=$(mktemp -d "${TMPDIR:-/tmp}/kiv-compare-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
export TZ=UTC

# ---------------------------------------------------------------- the nodes

# kiv_node SHAPE COUNT FOLDER: kiv's node of COUNT messages in FOLDER (its
# configuration names FOLDER). crashmail never exports the message 1.msg
# (its highwater mark), so COUNT + 1 messages are generated and 1.msg is
# removed: every program sees the same COUNT messages.
kiv_node() {
    mkdir -p "$3"
    "$BENCH" --make-node "$3" $(($2 + 1)) "$1"
    rm -f "$3/netmail/1.msg"
}

# make_node SHAPE COUNT DIR [kiv]: the templates DIR/kiv.tpl, DIR/cm.tpl and
# DIR/loop.tpl (DIR/rescan.tpl is made later, by a run of kiv); with "kiv",
# only kiv's node DIR/kiv, run in place.
make_node() {
    shape=$1 count=$2 dir=$3
    mkdir -p "$dir/cm" "$dir/loop"
    kiv_node "$shape" "$count" "$dir/kiv"
    [ "${4:-}" = kiv ] && return
    cp -a "$dir/kiv/netmail" "$dir/cm/netmail"
    cp -a "$dir/kiv/netmail" "$dir/loop/netmail"
    cm=$dir/cm
    for sub in in out bad tmp pkt; do mkdir -p "$cm/$sub"; done
    {
        cat <<EOF
SYSOP "Sysop Of Fiftytwo"
LOGFILE "$cm/crashmail.log"
LOGLEVEL 4
DUPEFILE "$cm/dupes" 200
DUPEMODE IGNORE
LOOPMODE IGNORE
DEFAULTZONE 2
INBOUND "$cm/in"
OUTBOUND "$cm/out"
TEMPDIR "$cm/tmp"
CREATEPKTDIR "$cm/tmp"
PACKETDIR "$cm/pkt"
STATSFILE "$cm/stats"
AKA 2:5020/52.0
DOMAIN "FidoNet"
EOF
        # The rules of kiv's route file of the shape (the first match wins
        # here, the last there).
        if [ "$shape" = uplinks ]; then
            for net in 5020 5021 5022 5023 5024; do
                echo "ROUTE \"2:$net/*.*\" \"2:5020/1.0\" 2:5020/52.0"
            done
            echo 'ROUTE "2:*/*.*" "2:5030/1.0" 2:5020/52.0'
            echo 'ROUTE "1:*/*.*" "1:1/100.0" 2:5020/52.0'
            echo 'ROUTE "3:*/*.*" "3:3/100.0" 2:5020/52.0'
        else
            echo 'ROUTE "*:*/*.*" "*:*/*.*" 2:5020/52.0'
        fi
        cat <<EOF
NETMAIL "NETMAIL" 2:5020/52.0 MSG "$cm/netmail"
AREA "BAD" 2:5020/52.0 MSG "$cm/bad"
EOF
    } >"$cm/crashmail.prefs"
    for p in kiv cm loop; do mv "$dir/$p" "$dir/$p.tpl"; done
}

# place_of PROGRAM: the folder a program runs in. The rescan runs in kiv's
# folder: the node's configuration names its folders by absolute path.
place_of() {
    case $1 in
    rescan) echo kiv ;;
    *) echo "$1" ;;
    esac
}

# reset DIR PROGRAM: a fresh copy of the program's template, on disk.
reset() {
    rm -rf "$1/$(place_of "$2")"
    cp -a "$1/$2.tpl" "$1/$(place_of "$2")"
    sync
}

# command DIR PROGRAM: the command line of one run.
command_of() {
    case $2 in
    kiv | rescan) echo "cd $1/kiv && exec ./kiv" ;;
    crash) echo "cd $1/crash && exec ./kiv" ;;
    cm) echo "exec crashmail SETTINGS $1/cm/crashmail.prefs SCAN" ;;
    loop) echo "exec $LOOP $1/loop/netmail" ;;
    esac
}

# timed DIR PROGRAM: runs it once on a fresh copy; prints the wall time in
# nanoseconds and the peak resident memory in kilobytes.
timed() {
    reset "$1" "$2"
    cmd=$(command_of "$1" "$2")
    start=$(date +%s%N)
    /usr/bin/time -f %M -o "$1/rss" sh -c "$cmd" >/dev/null
    end=$(date +%s%N)
    echo "$((end - start)) $(tail -n 1 "$1/rss")"
}

median() {   # of the numbers on stdin
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# syscalls DIR PROGRAM MESSAGES NAME: strace -c -f of one untimed run; the
# total per message, each call that comes at least once in ten messages,
# the sync calls and the writeback starts of the run. Leaves
# "calls-per-message syncs starts" in DIR/PROGRAM.calls.
syscalls() {
    reset "$1" "$2"
    strace -c -f -o "$1/$2.strace" sh -c "$(command_of "$1" "$2")" >/dev/null
    awk -v n="$3" -v who="$4" -v keep="$1/$2.calls" '
        / total$/ { total = $4 }
        $NF ~ /^(fsync|fdatasync|syncfs)$/ && $4 ~ /^[0-9]+$/ { syncs += $4 }
        $NF == "sync_file_range" && $4 ~ /^[0-9]+$/ { starts += $4 }
        $NF != "total" && $4 ~ /^[0-9]+$/ && $4 / n >= 0.1 { calls = calls sprintf(" %s %.2f", $NF, $4 / n) }
        END {
            printf "  %-10s %6.2f system calls per message, %d sync calls, %d writeback starts:%s\n", who, total / n,
                syncs, starts, calls
            printf "%.2f %d %d\n", total / n, syncs, starts >keep
        }' "$1/$2.strace"
}

# The summary at the end: one file per shape of "label|value" lines, in the
# order of the table's rows.
note() {   # SHAPE LABEL VALUE
    echo "$2|$3" >>"$WORK/summary.$1"
}
per_message_us() {   # MILLISECONDS
    awk -v t="$1" -v n="$MESSAGES" 'BEGIN { printf "%.2f", t * 1000 / n }'
}

[ -n "$SHAPES" ] && echo "kiv, crashmail $(dpkg-query -W -f '${Version}' crashmail 2>/dev/null || true) and the plain loop:" \
     "$MESSAGES messages, $ROUNDS interleaved rounds"
failed=0
for shape in $SHAPES; do
    dir=$WORK/$shape
    make_node "$shape" "$MESSAGES" "$dir"
    echo
    echo "== $shape: $MESSAGES messages"

    # The outcome, checked once: every message packed by both, into the
    # same number of packets, none broken; the loop marked every message.
    reset "$dir" kiv
    (cd "$dir/kiv" && ./kiv >/dev/null) || { echo "  kiv failed" >&2; failed=1; }
    kiv_count=$("$BENCH" --count "$dir/kiv") || true
    # The node as the first run left it: the rescan's template. The rescan
    # must leave the same packets and messages.
    rm -rf "$dir/rescan.tpl"
    cp -a "$dir/kiv" "$dir/rescan.tpl"
    (cd "$dir/kiv" && ./kiv >/dev/null) || { echo "  kiv (rescan) failed" >&2; failed=1; }
    rescan_count=$("$BENCH" --count "$dir/kiv") || true
    reset "$dir" cm
    sh -c "$(command_of "$dir" cm)" >/dev/null || { echo "  crashmail failed" >&2; failed=1; }
    reset "$dir" loop
    loop_marked=$("$LOOP" "$dir/loop/netmail")
    cm_count=$("$BENCH" --count "$dir/cm") || true
    echo "  outcome: kiv $kiv_count; kiv's rescan $rescan_count; crashmail $cm_count; loop $loop_marked marked"
    set -- $kiv_count
    kiv_packets=$1 kiv_messages=$3 kiv_broken=$5
    set -- $cm_count
    if [ "$kiv_messages" -ne "$MESSAGES" ] || [ "$3" -ne "$MESSAGES" ] || [ "$kiv_packets" -ne "$1" ] ||
        [ "$kiv_broken" -ne 0 ] || [ "$5" -ne 0 ] || [ "$loop_marked" -ne "$MESSAGES" ] ||
        [ "$rescan_count" != "$kiv_count" ]; then
        echo "  <-- NOT THE SAME WORK: no figures for this shape" >&2
        failed=1
        continue
    fi

    # On the hub, kiv's node of the crash shape with as many messages, for
    # the pair-by-pair hub/crash ratio.
    if [ "$shape" = hub ]; then
        kiv_node crash "$MESSAGES" "$dir/crash"
        mv "$dir/crash" "$dir/crash.tpl"
    fi

    # The interleaved timed rounds.
    : >"$dir/rounds"
    round=1
    while [ $round -le "$ROUNDS" ]; do
        set -- $(timed "$dir" kiv) $(timed "$dir" cm) $(timed "$dir" loop) $(timed "$dir" rescan)
        paired=
        [ "$shape" = hub ] && paired=$(timed "$dir" crash | cut -d' ' -f1)
        echo "$1 $2 $3 $4 $5 $6 $7 $8 $paired" >>"$dir/rounds"
        round=$((round + 1))
    done
    echo "  wall time per round (ms): kiv crashmail loop rescan"
    awk '{ printf "    %8.1f %8.1f %8.1f %8.1f   kiv/crashmail %.2f  kiv/loop %.2f  rescan/kiv %.2f\n",
                  $1 / 1e6, $3 / 1e6, $5 / 1e6, $7 / 1e6, $1 / $3, $1 / $5, $7 / $1 }' "$dir/rounds"
    r_cm=$(awk '{ print $1 / $3 }' "$dir/rounds" | median)
    r_loop=$(awk '{ print $1 / $5 }' "$dir/rounds" | median)
    r_rescan=$(awk '{ print $7 / $1 }' "$dir/rounds" | median)
    kiv_ms=$(awk '{ print $1 / 1e6 }' "$dir/rounds" | median)
    cm_ms=$(awk '{ print $3 / 1e6 }' "$dir/rounds" | median)
    loop_ms=$(awk '{ print $5 / 1e6 }' "$dir/rounds" | median)
    rescan_ms=$(awk '{ print $7 / 1e6 }' "$dir/rounds" | median)
    kiv_rss=$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } $8 > m { m = $8 } END { print m }' "$dir/rounds")
    cm_rss=$(awk 'BEGIN { m = 0 } $4 > m { m = $4 } END { print m }' "$dir/rounds")
    kiv_mb=$(awk -v k="$kiv_rss" 'BEGIN { printf "%.2f", k / 1024 }')
    cm_mb=$(awk -v k="$cm_rss" 'BEGIN { printf "%.2f", k / 1024 }')
    printf "  median of the pair-by-pair ratios: kiv/crashmail %.2f  kiv/loop %.2f  rescan/kiv %.2f\n" \
        "$r_cm" "$r_loop" "$r_rescan"
    if [ "$shape" = hub ]; then
        echo "  kiv on the crash shape in the same rounds (ms), and hub/crash:"
        awk '{ printf "    %8.1f   hub/crash %.2f\n", $9 / 1e6, $1 / $9 }' "$dir/rounds"
        r_pair=$(awk '{ print $1 / $9 }' "$dir/rounds" | median)
        printf "  median of the pair-by-pair ratios: kiv hub/crash %.2f\n" "$r_pair"
    fi
    printf "  median wall time: kiv %.1f ms (%s us per message), rescan %.1f ms (%s us per message),\n" \
        "$kiv_ms" "$(per_message_us "$kiv_ms")" "$rescan_ms" "$(per_message_us "$rescan_ms")"
    printf "                    crashmail %.1f ms (%s us), loop %.1f ms (%s us)\n" \
        "$cm_ms" "$(per_message_us "$cm_ms")" "$loop_ms" "$(per_message_us "$loop_ms")"
    echo "  peak resident memory: kiv $kiv_mb MB (either run), crashmail $cm_mb MB"

    echo "  system calls (strace -c -f, separate runs):"
    syscalls "$dir" kiv "$MESSAGES" kiv
    syscalls "$dir" rescan "$MESSAGES" rescan
    syscalls "$dir" cm "$MESSAGES" crashmail
    syscalls "$dir" loop "$MESSAGES" loop

    note "$shape" "messages" "$MESSAGES"
    note "$shape" "destinations (kiv's packets)" "$kiv_packets"
    note "$shape" "us per message: kiv" "$(per_message_us "$kiv_ms")"
    note "$shape" "us per message: kiv rescan" "$(per_message_us "$rescan_ms")"
    note "$shape" "us per message: crashmail" "$(per_message_us "$cm_ms")"
    note "$shape" "us per message: loop" "$(per_message_us "$loop_ms")"
    note "$shape" "kiv/crashmail (median ratio)" "$(printf %.2f "$r_cm")"
    note "$shape" "kiv/loop (median ratio)" "$(printf %.2f "$r_loop")"
    note "$shape" "rescan/kiv (median ratio)" "$(printf %.2f "$r_rescan")"
    [ "$shape" = hub ] && note "$shape" "kiv hub/crash (median ratio)" "$(printf %.2f "$r_pair")"
    for p in kiv rescan cm loop; do
        set -- $(cat "$dir/$p.calls")
        eval "calls_$p=\$1 syncs_$p=\$2 starts_$p=\$3"
    done
    note "$shape" "system calls per message: kiv" "$calls_kiv"
    note "$shape" "system calls per message: rescan" "$calls_rescan"
    note "$shape" "system calls per message: crashmail" "$calls_cm"
    note "$shape" "system calls per message: loop" "$calls_loop"
    note "$shape" "sync calls per run: kiv" "$syncs_kiv"
    note "$shape" "sync calls per run: rescan" "$syncs_rescan"
    note "$shape" "sync calls per run: crashmail" "$syncs_cm"
    note "$shape" "writeback starts per run: kiv" "$starts_kiv"
    note "$shape" "writeback starts per run: rescan" "$starts_rescan"
    note "$shape" "peak memory MB: kiv" "$kiv_mb"
    note "$shape" "peak memory MB: crashmail" "$cm_mb"
    rm -rf "$dir"
done

# The shapes side by side (a shape without figures shows "-"). Sync calls
# count fsync, fdatasync and syncfs of one whole run; writeback starts,
# sync_file_range.
if [ -n "$SHAPES" ]; then
    echo
    echo "== summary: $MESSAGES messages, $ROUNDS rounds (times: medians; us = microseconds)"
    for shape in $SHAPES; do
        [ -f "$WORK/summary.$shape" ] || : >"$WORK/summary.$shape"
        printf '%s\n' "$WORK/summary.$shape"
    done | awk -F'|' -v shapes="$SHAPES" '
        BEGIN { ns = split(shapes, name, " ") }
        {
            # One input line per shape: the name of its summary file.
            file[++nf] = $0
        }
        END {
            for (s = 1; s <= nf; ++s)
                while ((getline line < file[s]) > 0) {
                    split(line, kv, "|")
                    if (!(kv[1] in seen)) { seen[kv[1]] = 1; label[++nl] = kv[1] }
                    value[kv[1], s] = kv[2]
                }
            printf "  %-36s", ""
            for (s = 1; s <= ns; ++s) printf " %10s", name[s]
            printf "\n"
            for (l = 1; l <= nl; ++l) {
                printf "  %-36s", label[l]
                for (s = 1; s <= ns; ++s) printf " %10s", ((label[l], s) in value) ? value[label[l], s] : "-"
                printf "\n"
            }
        }'
fi

# kiv's peak memory at each count of RSS_COUNTS on the uplinks shape: it
# must not grow with the number of messages.
for count in $RSS_COUNTS; do
    dir=$WORK/rss
    make_node uplinks "$count" "$dir" kiv
    sync
    (cd "$dir/kiv" && /usr/bin/time -f %M -o "$dir/rss" ./kiv >/dev/null)
    rss_kb=$(tail -n 1 "$dir/rss")
    kiv_count=$("$BENCH" --count "$dir/kiv") || true
    printf "\nkiv's peak resident memory, uplinks, %s messages: %.2f MB (%s)\n" "$count" \
        "$(awk -v k="$rss_kb" 'BEGIN { print k / 1024 }')" "$kiv_count"
    rm -rf "$dir"
done
exit $failed
