#!/bin/sh
# Runs one test program of the Windows build under wine: wine-exec.sh WINE
# PROGRAM [ARGUMENT...]. Now and then wine fails a process start before the
# program runs (exit status not 0, not a byte of output, in a few hundredths
# of a second). A test program always prints before it ends, so a run that
# failed without any output is started again, up to three times, with a line
# that says so; any run that printed something is reported as it is.
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/wine-exec.XXXXXX") || exit 125
trap 'rm -f "$out"' EXIT
trap 'exit 143' TERM INT HUP
try=1
while :; do
  status=0
  "$wine" "$@" >"$out" 2>&1 || status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$try" -ge 3 ]; then
    break
  fi
  echo "wine-exec: $1 ended with status $status and no output (start $try of 3); starting it again" >&2
  try=$((try + 1))
  sleep 1
done
cat "$out"
exit "$status"
