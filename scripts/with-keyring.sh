#!/bin/sh
# Runs a command inside a throw-away D-Bus session with an unlocked GNOME Keyring, so that libsecret has a
# Secret Service to talk to without a desktop session (as in CI). The keyring lives in a temporary home that
# is removed afterwards; the user's own keyring is never touched, and the keyring daemon ends with the command.
#   scripts/with-keyring.sh COMMAND [ARGS...]
set -eu
[ "$#" -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
KR=$(mktemp -d "${TMPDIR:-/tmp}/ch-keyring-XXXXXX")
trap 'rm -rf "$KR"' EXIT INT TERM
mkdir -p "$KR/data" "$KR/config"
mkdir -m 700 "$KR/run"
status=0
# The inner script expands its own variables and arguments ("$@" passed after it), in the session.
# shellcheck disable=SC2016
HOME=$KR XDG_DATA_HOME=$KR/data XDG_CONFIG_HOME=$KR/config XDG_RUNTIME_DIR=$KR/run CH_TEST_KEYRING=1 \
    dbus-run-session -- sh -c '
        printf %s test-pass | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
        keyring=$!
        # Wait until the unlocked keyring owns the Secret Service name (else the bus would start a locked one).
        i=0
        until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
                org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
            i=$((i + 1))
            [ "$i" -lt 100 ] || { echo "with-keyring: the keyring did not start" >&2; kill "$keyring"; exit 1; }
            sleep 0.05
        done
        status=0
        "$@" || status=$?
        kill "$keyring" 2>/dev/null || :
        wait "$keyring" 2>/dev/null || :
        exit "$status"' sh "$@" || status=$?
exit "$status"
