#!/usr/bin/env bash
# Starts the OBS installed on this machine for the current user, with
# whatever Corvidhall Broadcast is installed (system package or the user's
# plug-in folder), under Xvfb, and checks that the module loaded, its helper
# came online and the dock was added. With --fixture-night the plug-in runs on
# a root of its own without a game backend, and a closed night is played from
# a fixture once AUTO is granted: every controlled sound muted and the curtain
# over the cameras, then daybreak gives the day's mutes back and lowers it.
#
#   check_installed_obs.sh [--fixture-night] [--fresh-config]
#
# --fresh-config writes a new OBS configuration first (no first-run wizard), as
# a user who has started OBS once has. Run from the top of the repository.
set -euo pipefail
source scripts/lib.sh

NIGHT=0
FRESH=0
for arg in "$@"; do
    case "$arg" in
    --fixture-night) NIGHT=1 ;;
    --fresh-config) FRESH=1 ;;
    *) echo "usage: $0 [--fixture-night] [--fresh-config]" >&2; exit 2 ;;
    esac
done

say() { echo "check-installed-obs: $*"; }
fail() {
    echo "check-installed-obs: FAILED: $*" >&2
    if [ -f "${ROOT:-}/native.jsonl" ]; then
        echo "check-installed-obs: the plug-in's last records:" >&2
        grep -v -e '"event":"driver"' -e '"event":"operator-resume-refused"' "$ROOT/native.jsonl" | tail -n 12 >&2
    fi
    exit 1
}

CONFIG=${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio
VERSION=$(obs_version_number)
[ "$FRESH" = 1 ] && write_obs_config "$CONFIG" "$VERSION" ru-RU

# The plug-in's root: its own folder in the OBS configuration, as an
# operator's install has it; a fresh one for the fixture night.
ENVIRONMENT=()
if [ "$NIGHT" = 1 ]; then
    ROOT=$(mktemp -d)
    # The probe scene's music and room sound (one second of silence each,
    # 48 kHz stereo 16-bit): its night mutes the room.
    for media in tone.wav room-tone.wav; do
        printf 'RIFF\x24\xee\x02\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x80\xbb\x00\x00\x00\xee\x02\x00\x04\x00\x10\x00data\x00\xee\x02\x00' >"$ROOT/$media"
        head -c 192000 /dev/zero >>"$ROOT/$media"
    done
    ENVIRONMENT=(CH_BROADCAST_PROBE_ROOT="$ROOT")
else
    ROOT=$CONFIG/plugin_config/corvidhall-broadcast/pilot
fi
SOCKET=$ROOT/native.sock
# A path too long for a socket address moves to /tmp under a name made from
# the root (as the plug-in does).
if [ "$(printf %s "$SOCKET" | wc -c)" -gt 100 ]; then
    SOCKET=/tmp/ch-broadcast-$(printf %s "$ROOT" | sha256sum | cut -c1-20).sock
fi
driver() { printf '%s\n' "$1" | socat -t 3 - "UNIX-CONNECT:$SOCKET" 2>/dev/null || true; }
field() { driver '{"op":"status"}' | jq -r "$1" 2>/dev/null || true; }

start_xvfb
OBS_PID=
cleanup() {
    if [ -n "$OBS_PID" ] && kill -0 "$OBS_PID" 2>/dev/null; then
        [ -n "$(driver '{"op":"quit"}')" ] || kill -INT "$OBS_PID" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$OBS_PID" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$OBS_PID" 2>/dev/null || true
    fi
    stop_xvfb
}
trap cleanup EXIT

OBS_ARGS=(--multi --disable-missing-files-check)
[ "$VERSION" -ge $((30 << 24)) ] && OBS_ARGS+=(--disable-shutdown-check)
LOG=$(mktemp)
env "${ENVIRONMENT[@]}" obs "${OBS_ARGS[@]}" >"$LOG" 2>&1 &
OBS_PID=$!

waited=0
until [ "$(field .online)" = true ]; do
    kill -0 "$OBS_PID" 2>/dev/null || { tail -n 30 "$LOG" >&2; fail "OBS ended before the helper came online"; }
    [ "$waited" -lt 300 ] || { tail -n 30 "$LOG" >&2; fail "no helper online within 60 s (driver socket $SOCKET)"; }
    sleep 0.2
    waited=$((waited + 1))
done
# OBS names its logs by the time they were started.
OBS_LOG=$(find "$CONFIG/logs" -name '*.txt' | sort | tail -n 1)
grep -q "corvidhall-broadcast" "$OBS_LOG" || fail "OBS's log $OBS_LOG does not name the module"
grep -q '"event":"controller-start"' "$ROOT/native.jsonl" || fail "no controller-start in $ROOT/native.jsonl"
say "module loaded ($(grep -m1 -o "[^ ]*corvidhall-broadcast.so" "$OBS_LOG" || echo 'from its plug-in folder')), helper online"

if [ "$NIGHT" = 0 ]; then
    # A new install: club mode without sources, so the dock asks for them.
    ask="Настройте сцену и звук, затем перезапустите OBS"
    for _ in $(seq 50); do
        [ "$(driver '{"op":"pairing-code"}' | jq -r .code)" = "$ask" ] && break
        sleep 0.2
    done
    [ "$(driver '{"op":"pairing-code"}' | jq -r .code)" = "$ask" ] ||
        fail "the dock does not ask for the sources: $(driver '{"op":"pairing-code"}')"
    say "the dock asks: $ask"
fi

if [ "$NIGHT" = 1 ]; then
    for _ in $(seq 100); do
        [ "$(driver '{"op":"resume"}' | jq -r .mode)" = AUTO ] && break
        sleep 0.2
    done
    [ "$(field .mode)" = AUTO ] || fail "AUTO not granted: $(driver '{"op":"status"}')"
    # The operator's own mutes (the probe's room sound starts muted).
    day=$(field '[.effects.audio[] | {uuid, muted}] | sort_by(.uuid)')
    driver '{"op":"fixture","night":true,"mode":"closed"}' >/dev/null
    for _ in $(seq 100); do
        [ "$(field '.effects.cover and ([.effects.audio[].muted] | all)')" = true ] && break
        sleep 0.1
    done
    [ "$(field '.effects.cover and ([.effects.audio[].muted] | all)')" = true ] ||
        fail "the closed night did not cover and mute: $(driver '{"op":"status"}')"
    say "closed night: curtain up, $(field '.effects.audio | length') sounds muted"
    driver '{"op":"fixture","night":false}' >/dev/null
    # shellcheck disable=SC2016 # jq's own $day
    daybreak='(.effects.cover | not) and ([.effects.audio[] | {uuid, muted}] | sort_by(.uuid)) == ($day | fromjson)'
    for _ in $(seq 100); do
        [ "$(driver '{"op":"status"}' | jq -r --arg day "$day" "$daybreak")" = true ] && break
        sleep 0.1
    done
    [ "$(driver '{"op":"status"}' | jq -r --arg day "$day" "$daybreak")" = true ] ||
        fail "daybreak did not give back the mutes of the day ($day): $(driver '{"op":"status"}')"
    [ "$(field .mode)" = AUTO ] || fail "left AUTO: $(field .holdReason)"
    say "daybreak: curtain down, sound back, still AUTO"
fi

driver '{"op":"quit"}' >/dev/null
for _ in $(seq 150); do kill -0 "$OBS_PID" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$OBS_PID" 2>/dev/null; then fail "OBS did not close"; fi
wait "$OBS_PID" || say "OBS exited with status $? after the plug-in had shut down"
OBS_PID=
rm -f "$LOG"
[ "$NIGHT" = 1 ] && rm -rf "$ROOT"
say "passed"
