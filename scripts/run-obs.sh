#!/usr/bin/env bash
# Runs the system: builds the plug-in and its helper, installs them into a
# sandboxed OBS home (nothing of the user's own OBS set-up is touched), and
# starts the real OBS with them, on $DISPLAY or, without one, under Xvfb.
# A screenshot is saved once the plug-in has started; Ctrl-C quits OBS
# cleanly.
#
#   scripts/run-obs.sh                 run until OBS is closed or Ctrl-C
#   scripts/run-obs.sh --smoke         start, screenshot, quit (a quick check)
#
# CH_OBS_HOME chooses the sandbox (default: out/obs-home).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/lib.sh

SMOKE=0
[ "${1:-}" = "--smoke" ] && SMOKE=1

OUT=$PWD/out
SANDBOX=${CH_OBS_HOME:-$OUT/obs-home}
BUILD=${CH_BUILD_ROOT:-build}/run
mkdir -p "$OUT" "$SANDBOX"
SANDBOX=$(cd "$SANDBOX" && pwd)

OBS_VERSION=$(installed_obs_version)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCH_BUILD_TESTS=OFF \
    -DCH_REQUIRED_OBS_VERSION="$OBS_VERSION" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

CONFIG=$SANDBOX/.config/obs-studio
rm -rf "$CONFIG/plugins/corvidhall-broadcast"
cmake --install "$BUILD" --prefix "$CONFIG/plugins" >/dev/null
if [ ! -f "$CONFIG/global.ini" ]; then
    # No first-run wizard; a 1280x720 canvas.
    mkdir -p "$CONFIG/basic/profiles/Untitled"
    printf '[General]\nFirstRun=true\nLastVersion=486539266\n[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\nSceneCollectionFile=Untitled\n' \
        >"$CONFIG/global.ini"
    printf '[General]\nName=Untitled\n[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\nFPSCommon=30\n' \
        >"$CONFIG/basic/profiles/Untitled/basic.ini"
fi

# The plug-in's files (native.jsonl, helper.jsonl, the driver socket …) go to
# the root directory; without a game backend configured the helper runs in
# fixture mode, steered through the driver socket.
ROOT=${CH_BROADCAST_PROBE_ROOT:-$SANDBOX/root}
mkdir -p "$ROOT"
# Probe media for the probe scene: a music tone, a room tone, a camera still.
[ -f "$ROOT/tone.wav" ] || sox -n -r 48000 -c 2 "$ROOT/tone.wav" synth 10 sine 440 gain -18
[ -f "$ROOT/room-tone.wav" ] || sox -n -r 48000 -c 2 "$ROOT/room-tone.wav" synth 10 brownnoise gain -30
[ -f "$ROOT/color-fixture.png" ] || convert -size 1280x720 gradient:'#2d6a4f-#95d5b2' "$ROOT/color-fixture.png"

OBS_PID=
SOCKET=$ROOT/native.sock
if [ "$(printf %s "$SOCKET" | wc -c)" -gt 100 ]; then
    SOCKET=/tmp/ch-broadcast-$(printf %s "$ROOT" | sha256sum | cut -c1-20).sock
fi
# Closes OBS as a user does (its main window, through the plug-in's "quit");
# SIGINT when the plug-in does not answer.
quit_obs() {
    printf '{"op":"quit"}\n' | socat -t 2 - "UNIX-CONNECT:$SOCKET" >/dev/null 2>&1 || kill -INT "$OBS_PID" 2>/dev/null || true
}
cleanup() {
    if [ -n "$OBS_PID" ] && kill -0 "$OBS_PID" 2>/dev/null; then
        quit_obs
        for _ in $(seq 100); do kill -0 "$OBS_PID" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$OBS_PID" 2>/dev/null || true
    fi
    stop_xvfb
}
trap cleanup EXIT
trap 'exit 130' INT TERM

[ -n "${DISPLAY:-}" ] || start_xvfb 1920x1080x24
echo "run-obs: OBS on display $DISPLAY, sandbox $SANDBOX"

LOG_START=$({ wc -l <"$ROOT/native.jsonl"; } 2>/dev/null || echo 0)
(cd "$SANDBOX" && exec env HOME="$SANDBOX" XDG_CONFIG_HOME="$SANDBOX/.config" CH_BROADCAST_PROBE_ROOT="$ROOT" \
    setsid obs --multi --disable-missing-files-check >"$OUT/obs-stdout.txt" 2>&1) &
OBS_PID=$!

started=0
for _ in $(seq 150); do
    if tail -n +"$((LOG_START + 1))" "$ROOT/native.jsonl" 2>/dev/null | grep -q '"event":"controller-start"'; then
        started=1
        break
    fi
    kill -0 "$OBS_PID" 2>/dev/null || break
    sleep 0.2
done
if [ "$started" != 1 ]; then
    echo "run-obs: the plug-in did not start; see $OUT/obs-stdout.txt and $CONFIG/logs/" >&2
    exit 1
fi
sleep 2
import -window root "$OUT/screenshot.png"

cat <<INFO
run-obs: OBS is running with Corvidhall Broadcast.
  screenshot      $OUT/screenshot.png
  plug-in log     $ROOT/native.jsonl
  helper log      $ROOT/helper.jsonl, $ROOT/helper-stderr.log
  OBS logs        $CONFIG/logs/
  driver socket   $SOCKET   (one JSON request per connection, e.g. {"op":"status"})
INFO

if [ "$SMOKE" = 1 ]; then
    quit_obs
    wait "$OBS_PID" || true
    OBS_PID=
    grep -c '"event":"controller-shutdown"' "$ROOT/native.jsonl" >/dev/null && echo "run-obs: OBS closed cleanly"
    exit 0
fi
echo "run-obs: Ctrl-C quits OBS."
trap 'quit_obs' INT
while kill -0 "$OBS_PID" 2>/dev/null; do
    wait "$OBS_PID" || true
done
OBS_PID=
