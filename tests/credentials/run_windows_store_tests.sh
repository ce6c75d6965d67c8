#!/bin/sh
# Runs a Windows test program under Wine in a throw-away prefix (its registry holds the credentials, so every
# run starts with none), headless and quiet, and removes the prefix afterwards.
#   run_windows_store_tests.sh PROGRAM.exe
# Exit 77 (a skipped test for ctest) when Wine is not installed.
set -eu
[ "$#" -eq 1 ] || { echo "usage: $0 PROGRAM.exe" >&2; exit 2; }
WINE=$(command -v wine64 || command -v wine || true)
[ -x /usr/lib/wine/wine64 ] && WINE=/usr/lib/wine/wine64
if [ -z "$WINE" ]; then
    echo "run_windows_store_tests: Wine is not installed (scripts/install-deps.sh installs it); skipped"
    exit 77
fi
PREFIX=$(mktemp -d "${TMPDIR:-/tmp}/ch-wine-XXXXXX")
# Called by the trap below, which shellcheck does not count as a call.
# shellcheck disable=SC2317
cleanup() {
    WINEPREFIX=$PREFIX wineserver -k 2>/dev/null || :
    WINEPREFIX=$PREFIX wineserver -w 2>/dev/null || :
    rm -rf "$PREFIX"
}
trap cleanup EXIT INT TERM
export WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
status=0
"$WINE" "$1" || status=$?
exit "$status"
