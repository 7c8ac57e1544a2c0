#!/bin/sh
# Runs the tests of the Windows build (build-win) under wine64, in a private
# wine prefix inside that build directory. One wineserver serves the whole
# run and is stopped at the end: wine's background processes would otherwise
# hold ctest's output pipe open after the last test.
set -eu
build=$1
jobs=${2:-2}
wine=/usr/lib/wine/wine64
export WINEPREFIX="$(cd "$build" && pwd)/wine"
export WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
# (one that already serves this prefix is used as it is)
wineserver -p </dev/null >/dev/null 2>&1 || true
# The prefix is made once, before tests run side by side in it.
"$wine" wineboot --init >/dev/null 2>&1 || true
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs") || status=$?
wineserver -k </dev/null >/dev/null 2>&1 || true
exit $status
