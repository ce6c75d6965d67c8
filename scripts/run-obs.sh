#!/usr/bin/env bash
# Runs the system: builds the plug-in, its helper and the game-backend
# simulator, installs the plug-in into a sandboxed OBS home (nothing of the
# user's own OBS set-up is touched), starts the simulator and the real OBS,
# grants AUTO once the helper is ready, and lets the simulator's scripted game
# play out: the music ducks while a player speaks, the night mutes the sound
# and covers the cameras, daybreak puts everything back, the overlay follows.
#
#   scripts/run-obs.sh              the scripted game; Ctrl-C quits OBS
#   scripts/run-obs.sh --smoke      the game four times faster, checked, then quit
#   scripts/run-obs.sh --fixtures   no game backend: the helper takes fixtures
#                                   from the driver socket
#   scripts/run-obs.sh --obs30 [--smoke | --fixtures]
#                                   the same in OBS 30.2 on Qt 6.8, inside the
#                                   Debian 13 root (scripts/setup-root.sh obs30
#                                   makes or reuses it); always under Xvfb,
#                                   sandbox out/obs30-home, screenshots in
#                                   out/obs30-run-screenshots/
#   scripts/run-obs.sh --obs32 [--smoke | --fixtures]
#                                   the same in OBS 32.2 on Qt 6.11, inside the
#                                   Debian testing root (out/obs32-…)
#
# Without $DISPLAY, OBS runs under Xvfb, a screenshot is saved at every turn
# of the game (into out/run-screenshots/), and OBS quits when the game is
# over. CH_OBS_HOME chooses the sandbox (default: out/obs-home): a new or
# empty folder, or one this script made before; the plug-in's root directory
# is always the sandbox's root/ (CH_BROADCAST_PROBE_ROOT from the environment
# is not used, so a user's own configuration is never rewritten).
# CH_GAME_TIME_SCALE sets the game's speed (default 1: speeches of 20 s).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/lib.sh

MODE=game
IN_ROOT=
for arg in "$@"; do
    case "$arg" in
    --smoke) MODE=smoke ;;
    --fixtures) MODE=fixtures ;;
    --obs30 | --obs32) IN_ROOT=${arg#--} ;;
    --build-only) MODE=build ;; # the build alone (what --obs30 and --obs32 run first)
    *)
        echo "usage: $0 [--obs30 | --obs32] [--smoke | --fixtures]" >&2
        exit 2
        ;;
    esac
done

# OBS 30.2 or 32.2: this script again, inside that Debian root. The build
# runs there first as a command of its own (under $CH_BUILD_LOCK, when set,
# so that builds sharing a machine take turns), then the run.
if [ -n "$IN_ROOT" ] && [ "$(inside_root || true)" != "$IN_ROOT" ]; then
    scripts/setup-root.sh "$IN_ROOT"
    ${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} scripts/in-root.sh "$IN_ROOT" scripts/run-obs.sh --build-only
    [ "$MODE" = build ] && exit 0
    mode_arg=()
    [ "$MODE" = game ] || mode_arg=("--$MODE")
    exec scripts/in-root.sh "$IN_ROOT" scripts/run-obs.sh "${mode_arg[@]}"
fi

# The helper keeps its device token in the Secret Service: without one on
# this session's bus, run again inside a throw-away keyring session.
secret_service_reachable() {
    [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || return 1
    local names
    names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.ListNames 2>/dev/null) || return 1
    printf '%s' "$names" | grep -q '"org.freedesktop.secrets"'
}
if [ "$MODE" != fixtures ] && [ "$MODE" != build ] && [ -z "${CH_TEST_KEYRING:-}" ] && ! secret_service_reachable; then
    echo "run-obs: no Secret Service on the session bus; starting a throw-away keyring session"
    exec scripts/with-keyring.sh scripts/run-obs.sh "$@"
fi

OUT=$PWD/out
# Inside a Debian root: a sandbox, a build and screenshots of its own.
VARIANT=
ROOT_VARIANT=$(inside_root || true)
[ -n "$ROOT_VARIANT" ] && VARIANT=$ROOT_VARIANT-
BUILD=${CH_BUILD_ROOT:-build}/run${ROOT_VARIANT:+-$ROOT_VARIANT}
# CH_RUN_BUILD: a build folder already configured for this OBS (the test
# script's), used as it is instead of a build of this script's own.
configure() {
    [ -n "${CH_RUN_BUILD:-}" ] && return 0
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCH_BUILD_TESTS=OFF \
        -DCH_REQUIRED_OBS_VERSION="$(installed_obs_version)" >/dev/null
}
BUILD=${CH_RUN_BUILD:-$BUILD}
if [ "$MODE" = build ]; then
    configure
    cmake --build "$BUILD" -j "$(nproc)"
    exit 0
fi
SANDBOX=${CH_OBS_HOME:-$OUT/${VARIANT}obs-home}
SHOTS=$OUT/${VARIANT}run-screenshots
mkdir -p "$OUT" "$SANDBOX"
SANDBOX=$(cd "$SANDBOX" && pwd)
# Only a sandbox of this script's own: never a user's home or OBS folder.
MARKER=$SANDBOX/.corvidhall-run-sandbox
if [ ! -f "$MARKER" ] && [ "$SANDBOX" != "$OUT/${VARIANT}obs-home" ]; then
    if [ -n "$(ls -A "$SANDBOX")" ] || [ "$SANDBOX" = "$(cd ~ && pwd)" ]; then
        echo "run-obs: $SANDBOX is not a sandbox of this script (no $MARKER); choose a new folder" >&2
        exit 2
    fi
fi
[ -f "$MARKER" ] || echo "made by scripts/run-obs.sh: a sandboxed OBS home, safe to delete" >"$MARKER"

configure
${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} cmake --build "$BUILD" -j "$(nproc)"
SIMULATOR=$BUILD/tools/backend_simulator/ch-backend-simulator

CONFIG=$SANDBOX/.config/obs-studio
rm -rf "$CONFIG/plugins/corvidhall-broadcast"
cmake --install "$BUILD" --prefix "$CONFIG/plugins" >/dev/null
[ -f "$CONFIG/global.ini" ] || write_obs_config "$CONFIG" "$(installed_obs_api_version)" ru-RU

# The plug-in's files (native.jsonl, helper.jsonl, the driver socket …) go to
# the root directory. It runs with its own probe scene (no "bindings" in
# integration-config.json); the probe media are made here.
if [ -n "${CH_BROADCAST_PROBE_ROOT:-}" ]; then
    echo "run-obs: CH_BROADCAST_PROBE_ROOT is ignored here; the sandbox's root/ is used"
fi
ROOT=$SANDBOX/root
mkdir -p "$ROOT"
ROOT=$(cd "$ROOT" && pwd)
[ -f "$ROOT/tone.wav" ] || sox -n -r 48000 -c 2 "$ROOT/tone.wav" synth 10 sine 440 gain -18
[ -f "$ROOT/room-tone.wav" ] || sox -n -r 48000 -c 2 "$ROOT/room-tone.wav" synth 10 brownnoise gain -30
[ -f "$ROOT/color-fixture.png" ] || convert -size 1280x720 gradient:'#2d6a4f-#95d5b2' "$ROOT/color-fixture.png"

OBS_PID=
SIM_PID=
SOCKET=$ROOT/native.sock
if [ "$(printf %s "$SOCKET" | wc -c)" -gt 100 ]; then
    SOCKET=/tmp/ch-broadcast-$(printf %s "$ROOT" | sha256sum | cut -c1-20).sock
fi
# One request on the driver socket; prints the reply (empty when OBS does not answer).
driver() {
    printf '%s\n' "$1" | socat -t 3 - "UNIX-CONNECT:$SOCKET" 2>/dev/null || true
}
# Closes OBS as a user does (its main window, through the plug-in's "quit");
# SIGINT when the plug-in does not answer.
quit_obs() {
    [ -n "$(driver '{"op":"quit"}')" ] || kill -INT "$OBS_PID" 2>/dev/null || true
}
cleanup() {
    if [ -n "$OBS_PID" ] && kill -0 "$OBS_PID" 2>/dev/null; then
        quit_obs
        for _ in $(seq 100); do kill -0 "$OBS_PID" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$OBS_PID" 2>/dev/null || true
    fi
    if [ -n "$SIM_PID" ]; then
        kill "$SIM_PID" 2>/dev/null || true
        wait "$SIM_PID" 2>/dev/null || true
    fi
    stop_xvfb
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The game backend: the simulator over HTTPS with a CA of its own, paused
# until AUTO is granted. integration-config.json points the helper at it; a
# new simulator knows no earlier pairing, so the game id is not kept. Each run
# plays a game of its own id: the helper's ledger in a reused sandbox still
# holds the earlier run's game, whose commands it would not propose again.
SIM_URL=
if [ "$MODE" = fixtures ]; then
    rm -f "$ROOT/integration-config.json"
else
    SCALE=${CH_GAME_TIME_SCALE:-1}
    [ "$MODE" = smoke ] && SCALE=${CH_GAME_TIME_SCALE:-4}
    CERTS=$SANDBOX/simulator-certs
    # The address is read from the simulator's first line: an earlier run's
    # file must be gone first, or the loop below could read its old address
    # before the new simulator's shell has truncated it.
    rm -f "$OUT/${VARIANT}simulator-stdout.txt" "$OUT/${VARIANT}simulator-stderr.txt"
    "$SIMULATOR" --port 0 --scheme https --cert-dir "$CERTS" --auto-approve-after 4 --time-scale "$SCALE" \
        --game-id "sim-game-$(date +%s)" --paused >"$OUT/${VARIANT}simulator-stdout.txt" 2>"$OUT/${VARIANT}simulator-stderr.txt" &
    SIM_PID=$!
    for _ in $(seq 100); do
        SIM_URL=$(head -n 1 "$OUT/${VARIANT}simulator-stdout.txt" 2>/dev/null || true)
        [ -n "$SIM_URL" ] && break
        sleep 0.1
    done
    [ -n "$SIM_URL" ] || { echo "run-obs: the simulator did not start; see $OUT/${VARIANT}simulator-stderr.txt" >&2; exit 1; }
    ACCOUNT=$(jq -r '.keychainAccount // empty' "$ROOT/integration-config.json" 2>/dev/null || true)
    [ -n "$ACCOUNT" ] || ACCOUNT="device-$(cat /proc/sys/kernel/random/uuid)"
    jq -n --arg url "$SIM_URL" --arg ca "$CERTS/ca.pem" --arg account "$ACCOUNT" \
        '{backendURL: $url, backendCAFile: $ca, keychainAccount: $account, layout: "player-row-v1"}' \
        >"$ROOT/integration-config.tmp"
    mv "$ROOT/integration-config.tmp" "$ROOT/integration-config.json"
    echo "run-obs: game-backend simulator at $SIM_URL (time scale $SCALE)"
fi
# POST /control/NAME [BODY] to the simulator.
simulator() {
    local body=${2:-}
    [ -n "$body" ] || body='{}'
    curl -sf --cacert "$CERTS/ca.pem" -X POST -H 'Content-Type: application/json' -d "$body" \
        "$SIM_URL/control/$1" >/dev/null
}

HEADLESS=0
if [ -z "${DISPLAY:-}" ]; then
    HEADLESS=1
    start_xvfb 1920x1080x24
    rm -rf "$SHOTS"
    mkdir -p "$SHOTS"
fi
echo "run-obs: OBS on display $DISPLAY, sandbox $SANDBOX"

OBS_ARGS=(--multi --disable-missing-files-check)
# OBS 30 asks after an unclean exit (a killed run) whether to start in safe
# mode, without plug-ins; the sandbox always starts normally.
[ "$(installed_obs_api_version)" -ge $((30 << 24)) ] && OBS_ARGS+=(--disable-shutdown-check)
LOG_START=$({ wc -l <"$ROOT/native.jsonl"; } 2>/dev/null || echo 0)
(cd "$SANDBOX" && exec env HOME="$SANDBOX" XDG_CONFIG_HOME="$SANDBOX/.config" CH_BROADCAST_PROBE_ROOT="$ROOT" \
    setsid obs "${OBS_ARGS[@]}" >"$OUT/${VARIANT}obs-stdout.txt" 2>&1) &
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
    echo "run-obs: the plug-in did not start; see $OUT/${VARIANT}obs-stdout.txt and $CONFIG/logs/" >&2
    exit 1
fi

cat <<INFO
run-obs: OBS is running with Corvidhall Broadcast.
  plug-in log     $ROOT/native.jsonl
  helper log      $ROOT/helper.jsonl, $ROOT/helper-stderr.log
  OBS logs        $CONFIG/logs/
  driver socket   $SOCKET   (one JSON request per connection, e.g. {"op":"status"})
INFO

# Without a display: OBS's window at every turn, and beside it (with a second
# argument 1) the overlay page as the audience sees it (headless Chromium, over
# a dark backdrop since the page is transparent). That browser trusts the
# simulator's CA, as a club's browser source trusts its real backend's, so the
# avatars and the logo load.
OVERLAY=
SHOT_COUNT=0
SHOT_BASE=
CHROMIUM_HOME=$OUT/${VARIANT}overlay-chromium-home
if [ "$HEADLESS" = 1 ]; then
    # OBS's main window fills the screen (no window manager here to maximise it).
    for _ in $(seq 50); do
        window=$(xdotool search --onlyvisible --name '^OBS ' 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] && break
        sleep 0.2
    done
    if [ -n "$window" ]; then
        xdotool windowmove "$window" 0 0 windowsize "$window" 100% 100% 2>/dev/null || true
    else
        echo "run-obs: OBS's main window was not found; its screenshots show it as it opened"
    fi
    rm -rf "$CHROMIUM_HOME"
    [ -n "$SIM_URL" ] && scripts/trust-ca-for-chromium.sh "$CHROMIUM_HOME" "$CERTS/ca.pem" >/dev/null
fi
shot() {
    [ "$HEADLESS" = 1 ] || return 0
    SHOT_COUNT=$((SHOT_COUNT + 1))
    SHOT_BASE=$(printf '%s/%02d-%s' "$SHOTS" "$SHOT_COUNT" "$1")
    # The overlay first: its speaker's countdown runs on while the game is held.
    if [ -n "$OVERLAY" ] && [ "${2:-0}" = 1 ]; then
        local profile="$OUT/${VARIANT}overlay-chromium/$SHOT_COUNT"
        # Bounded: Debian 13's Chromium can write the picture and then not exit.
        HOME=$CHROMIUM_HOME timeout -k 5 60 chromium --headless=new --no-sandbox --disable-gpu --hide-scrollbars \
            --mute-audio --user-data-dir="$profile" --window-size=1280,720 \
            --default-background-color=101820ff --virtual-time-budget=1500 \
            --screenshot="$SHOT_BASE-overlay.png" "$OVERLAY" >/dev/null 2>&1 || true
        rm -rf "$profile"
    fi
    import -window root "$SHOT_BASE.png" 2>/dev/null || true
}

# The game's turn as the overlay's state and the plug-in's status tell it, into
# STATUS, PUBLIC and TURN: "file<TAB>scene<TAB>line<TAB>shows", a file-name
# label for a screenshot, what the overlay shows in broad strokes, the line, and
# "shows" when OBS shows what this turn asks of it in AUTO with nothing pending:
# at night every controlled sound muted, the curtain for a closed night and
# grayscale for an open one; by day neither, the music playing (the room's
# microphones are the operator's to mute), ducked exactly while a player speaks
# ("waits" otherwise).
read_turn() {
    STATUS=$(driver '{"op":"status"}')
    [ -n "$STATUS" ] || STATUS='{}'
    PUBLIC=$(cat "$ROOT/public-state.json" 2>/dev/null || true)
    [ -n "$PUBLIC" ] || PUBLIC='{}'
    TURN=$(jq -rn --argjson s "$STATUS" --argjson p "$PUBLIC" '
        ($p.players // []) as $players
        | ([$players[] | select(.isSpeaking == true)] | first) as $speaker
        | ($s.effects // {}) as $e
        | [($e.audio // [])[] | .muted] as $muted
        | (($p.phase // "") == "Night") as $night
        | [($p.phase // "?") + (if $night then " (" + ($p.nightMode // "?") + ")" else "" end),
           (if $speaker then "seat \($speaker.seatNumber) \($speaker.displayName) speaks" else empty end),
           "music \((($s.volume // -1) * 100 | round))%",
           (if $e.cover then "curtain" else empty end),
           (if $e.grayscale then "grayscale" else empty end),
           (if $muted != [] and all($muted[]; .) then "sound muted" else empty end),
           (if $s.hold then "HOLD" else "AUTO" end)]
        | join(" · ") as $line
        | ([($p.phase // "unknown"),
            (if $night then $p.nightMode else empty end),
            (if $speaker then "seat-\($speaker.seatNumber)" else empty end)]
           | join("-") | ascii_downcase | gsub("[^a-z0-9-]"; "")) as $file
        | ([($p.phase // "unknown"), ($p.nightMode // ""), ($speaker != null)] | tostring) as $scene
        | (($s.hold == false) and (($s.pending // 1) == 0)
           and (if $night then
                  $muted != [] and all($muted[]; .)
                  and ($e.cover == ($p.nightMode != "open")) and (($e.grayscale // false) == ($p.nightMode == "open"))
                else
                  ([($e.audio // [])[] | select(.uuid == $s.musicUUID) | .muted] | any | not)
                  and (($e.cover // false) | not) and (($e.grayscale // false) | not)
                  and (if $speaker then ($s.volume // -1) >= 0 and $s.volume < 0.5 else ($s.volume // -1) >= 0.5 end)
                end)) as $shows
        | "\($file)\t\($scene)\t\($line)\t\(if $shows then "shows" else "waits" end)"' 2>/dev/null || true)
}
# Field N of TURN.
turn_field() {
    printf '%s' "$TURN" | cut -f "$1"
}

if [ "$MODE" = fixtures ]; then
    sleep 2
    import -window root "$OUT/${VARIANT}screenshot.png"
    echo "run-obs: fixture mode; screenshot $OUT/${VARIANT}screenshot.png"
    echo "  e.g. {\"op\":\"resume\"}, then {\"op\":\"fixture\",\"night\":true,\"mode\":\"closed\"}"
else
    # Pairing: the code the backend gives, then "Подключено".
    code=
    for _ in $(seq 300); do
        now=$(driver '{"op":"pairing-code"}' | jq -r '.code // empty' 2>/dev/null || true)
        if [ -n "$now" ] && [ "$now" != "$code" ]; then
            code=$now
            echo "run-obs: pairing: $code"
            [ "$code" = "Подключено" ] && break
        fi
        kill -0 "$OBS_PID" 2>/dev/null || { echo "run-obs: OBS ended" >&2; exit 1; }
        sleep 0.2
    done
    [ "$code" = "Подключено" ] || { echo "run-obs: the helper did not pair; see $ROOT/helper.jsonl" >&2; exit 1; }
    shot paired

    # AUTO, as the operator's button grants it: once the helper is online, a
    # state of the paired game read and the ownership journal idle. Then the
    # game begins.
    auto=0
    for _ in $(seq 100); do
        if [ "$(driver '{"op":"resume"}' | jq -r '.hold' 2>/dev/null)" = false ]; then
            auto=1
            break
        fi
        sleep 0.2
    done
    [ "$auto" = 1 ] || { echo "run-obs: AUTO was refused; see $ROOT/native.jsonl" >&2; exit 1; }
    OVERLAY=$(driver '{"op":"status"}' | jq -r '"http://127.0.0.1:\(.port)/\(.capability)/index.html"')
    echo "run-obs: the overlay graphic is at $OVERLAY"
    echo "run-obs: AUTO granted; the game begins"
    simulator pause '{"paused":false}'

    # Narrates each turn of the game from the overlay's state and the plug-in's
    # status, until the game is over (or OBS is closed). Without a display each
    # turn is also shot while it holds: the game is paused, OBS is given time
    # to show the turn (TURN's last field says whether it does), both pictures
    # are taken, the status is read again to check that nothing moved, and the
    # game goes on. Each shot keeps the status it was taken with beside it.
    last=
    last_scene=
    over_at=
    SHOT_FAULTS=()
    while kill -0 "$OBS_PID" 2>/dev/null; do
        read_turn
        line=$(turn_field 3)
        if [ -n "$line" ] && [ "$line" != "$last" ] && [ "$HEADLESS" = 1 ]; then
            simulator pause '{"paused":true}'
            settled=0
            seen=
            for _ in $(seq 40); do
                read_turn
                if [ "$TURN" = "$seen" ] && [ "$(turn_field 4)" = shows ]; then
                    settled=1
                    break
                fi
                seen=$TURN
                sleep 0.5
            done
            line=$(turn_field 3)
            echo "run-obs: $line"
            scene=$(turn_field 2)
            overlay_too=0
            [ "$scene" != "$last_scene" ] && overlay_too=1
            shot "$(turn_field 1)" "$overlay_too"
            before=$TURN
            printf '%s\n' "$STATUS" >"$SHOT_BASE-status.json"
            read_turn
            if [ "$settled" != 1 ]; then
                SHOT_FAULTS+=("${SHOT_BASE##*/}: OBS did not show the turn within 20 s ($line)")
            elif [ "$TURN" != "$before" ]; then
                SHOT_FAULTS+=("${SHOT_BASE##*/}: the state moved while it was shot (now: $(turn_field 3))")
            fi
            last=$line
            last_scene=$scene
            case "$line" in GameOver*) over_at=$SECONDS ;; esac
            simulator pause '{"paused":false}'
            [ -n "$over_at" ] && break
        elif [ -n "$line" ] && [ "$line" != "$last" ]; then
            echo "run-obs: $line"
            last=$line
            case "$line" in GameOver*) [ -n "$over_at" ] || over_at=$SECONDS ;; esac
        fi
        # A few seconds more after the game, to see the daybreak arrive.
        [ -n "$over_at" ] && [ $((SECONDS - over_at)) -ge 4 ] && break
        sleep 0.5
    done
    echo "run-obs: the game is over"
    if [ "${#SHOT_FAULTS[@]}" -gt 0 ]; then
        printf 'run-obs: a screenshot does not show its turn: %s\n' "${SHOT_FAULTS[@]}" >&2
        [ "$MODE" = smoke ] && exit 1
    fi
    [ "$HEADLESS" = 1 ] && echo "run-obs: screenshots of OBS and of the overlay in $SHOTS"
    if [ "$MODE" = smoke ]; then
        # What the plug-in carried out, from its log: the music ducked to a
        # quarter, a closed night muted everything under the curtain, and the
        # last phase (after the game) put it all back.
        verdict=$(tail -n +"$((LOG_START + 1))" "$ROOT/native.jsonl" | jq -rs '
            [.[] | select(.event == "executed" and .success == true)] as $done
            | [$done[] | select(.id | endswith(":phase"))] as $phases
            | {ducked: any($done[]; (.id | endswith(":music")) and .actual == 0.25),
               night: any($phases[]; .effects.cover == true and all(.effects.audio[]; .muted)),
               daybreak: (($phases | last // {}) | .effects.cover == false and .effects.grayscale == false),
               over: ("'"$over_at"'" != "")}
            | to_entries | map("\(.key) \(.value)") | join(", ")')
        echo "run-obs: checked: $verdict"
        case "$verdict" in *false*)
            echo "run-obs: the smoke run missed a turn of the game" >&2
            exit 1
            ;;
        esac
        echo "run-obs: receipts at the simulator: $(curl -sf --cacert "$CERTS/ca.pem" "$SIM_URL/control/receipts" |
            jq -r '[.[].status] | group_by(.) | map("\(.[0]) \(length)") | join(", ")')"
    fi
fi

if [ "$MODE" = smoke ] || { [ "$MODE" = game ] && [ "$HEADLESS" = 1 ]; }; then
    quit_obs
    obs_status=0
    wait "$OBS_PID" || obs_status=$?
    OBS_PID=
    unloaded=0
    tail -n +"$((LOG_START + 1))" "$ROOT/native.jsonl" | grep -q '"event":"controller-shutdown"' && unloaded=1
    if [ "$obs_status" = 0 ] && [ "$unloaded" = 1 ]; then
        echo "run-obs: OBS closed cleanly"
    elif [ "$unloaded" = 1 ]; then
        # The plug-in had shut down and unloaded: what ended OBS came after it.
        echo "run-obs: OBS ended with status $obs_status after the plug-in had shut down (OBS's own exit; see $OUT/${VARIANT}obs-stdout.txt)"
    else
        echo "run-obs: OBS ended with status $obs_status before the plug-in shut down; see $OUT/${VARIANT}obs-stdout.txt" >&2
        [ "$MODE" = smoke ] && exit 1
    fi
    exit 0
fi
echo "run-obs: Ctrl-C quits OBS."
trap 'quit_obs' INT
while kill -0 "$OBS_PID" 2>/dev/null; do
    wait "$OBS_PID" || true
done
OBS_PID=
