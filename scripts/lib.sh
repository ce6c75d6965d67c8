# Shared by the scripts: sourced, not run.
# shellcheck shell=bash

# Prints what a small C program linked against the installed libobs prints:
# $1 is the body of its main (obs.h and stdio.h included).
run_obs_probe() {
    local tmp
    tmp=$(mktemp -d)
    printf '#include <obs.h>\n#include <stdio.h>\nint main(void){%s return 0;}\n' "$1" >"$tmp/v.c"
    # Newer libobs.pc files name only the include folder above obs/.
    # shellcheck disable=SC2046
    cc "$tmp/v.c" -I"$(pkg-config --variable=includedir libobs)/obs" $(pkg-config --cflags --libs libobs) \
        -o "$tmp/v" >/dev/null && "$tmp/v"
    local status=$?
    rm -rf "$tmp"
    return "$status"
}

# The version string the installed OBS reports (obs_get_version_string), which
# the module is then built to accept. Fails (and prints why) when there is
# none: a build that accepts "" would load in no OBS.
installed_obs_version() {
    obs_probe_value 'puts(obs_get_version_string());'
}

# What the probe printed; fails with a message when it printed nothing.
obs_probe_value() {
    local value
    value=$(run_obs_probe "$1") || true
    if [ -z "$value" ]; then
        echo "lib.sh: the installed OBS's version could not be read (is libobs-dev installed?)" >&2
        return 1
    fi
    printf '%s\n' "$value"
}

# The overlay tests' npm packages (puppeteer-core, which drives the installed
# Chromium and downloads none), installed from tests/overlay/package-lock.json
# into tests/overlay/node_modules when they are not there as the lock names
# them.
install_overlay_test_packages() {
    local dir
    dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/overlay" && pwd)
    # npm keeps what it installed in node_modules/.package-lock.json (the
    # lock's packages without its top entry).
    if [ -f "$dir/node_modules/.package-lock.json" ] &&
        node -e 'const [a, b] = process.argv.slice(1).map((f) => JSON.parse(require("fs").readFileSync(f)).packages);
            delete a[""]; process.exit(JSON.stringify(a) === JSON.stringify(b) ? 0 : 1)' \
            "$dir/package-lock.json" "$dir/node_modules/.package-lock.json" 2>/dev/null; then
        return 0
    fi
    echo "lib.sh: installing the overlay tests' npm packages (npm ci in tests/overlay)"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}

# The repository's shell scripts, one a line: every *.sh, and every file
# without an extension that starts with an sh or bash #! line (.ci/run).
# Run from the top of the repository.
shell_scripts() {
    local file shebang='^#!.*/(env[[:space:]]+)?(ba)?sh([[:space:]]|$)'
    git ls-files | while IFS= read -r file; do
        case ${file##*/} in
        *.sh) printf '%s\n' "$file" ;;
        *.*) ;;
        *)
            # The first line read by the shell itself: thousands of fuzz
            # inputs have no extension, and a process or three for each took
            # most of a minute. (They are binary: read drops their NUL bytes.)
            local first=
            if [ -f "$file" ] && { IFS= read -r -n 200 first <"$file" || [ -n "$first" ]; } &&
                [[ $first =~ $shebang ]]; then
                printf '%s\n' "$file"
            fi
            ;;
        esac
    done
}

# Starts a private Xvfb of screen size $1 in the background: its display
# number in LAUNCHED_DISPLAY, its process in LAUNCHED_XVFB.
launch_xvfb() {
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    LAUNCHED_XVFB=$!
    read -r LAUNCHED_DISPLAY <"$fifo"
    rm -f "$fifo"
}

# Starts a private Xvfb and exports DISPLAY; XVFB_PID is set for stop_xvfb.
# The screen size ($1) is optional: most callers take the default.
# shellcheck disable=SC2120
start_xvfb() {
    launch_xvfb "${1:-1920x1080x24}"
    XVFB_PID=$LAUNCHED_XVFB
    export DISPLAY=":$LAUNCHED_DISPLAY"
}

stop_xvfb() {
    if [ -n "${XVFB_PID:-}" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
        XVFB_PID=
    fi
}

# How many tests ctest runs at once: one a core, and at least
# CH_CTEST_MIN_JOBS (default 4). Most tests wait (on timers, on processes
# starting and stopping, on sockets): with one test a core, two cores were
# 38 % busy through a whole suite.
ctest_jobs() {
    local cores min=${CH_CTEST_MIN_JOBS:-4}
    cores=$(nproc)
    echo $((cores > min ? cores : min))
}

# ctest --test-dir $1 with the rest of the arguments, the suites beside each
# other, and the tests that draw (the real OBS app, the browser; the
# "drawing" resource of tests/CMakeLists.txt) spread over CH_DRAWING_SLOTS
# (default 2) displays of their own: a private Xvfb each, named in a ctest
# resource file in the build folder ("display_N" for display :N, one slot
# each). A test takes its display from the slot ctest gave it
# (test_support::useAssignedDisplay), so a screenshot shows its own OBS
# alone. Without this (ctest by hand) the build's own resource file has one
# slot and the tests draw one at a time on $DISPLAY.
ctest_with_drawing_displays() {
    local dir=$1 slots=${CH_DRAWING_SLOTS:-2} resources displays='' pids=() status=0 i
    shift
    resources=$(cd "$dir" && pwd)/drawing-displays.json
    for ((i = 0; i < slots; i++)); do
        launch_xvfb 1920x1080x24
        pids+=("$LAUNCHED_XVFB")
        displays+="${displays:+, }{\"id\": \"display_$LAUNCHED_DISPLAY\", \"slots\": 1}"
    done
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"drawing": [%s]}]}\n' "$displays" >"$resources"
    ctest --test-dir "$dir" --resource-spec-file "$resources" --output-on-failure --timeout 300 -j "$(ctest_jobs)" "$@" ||
        status=$?
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
    return "$status"
}

# The Debian roots with a newer OBS than this machine's (scripts/setup-root.sh):
#   obs30  Debian 13 ("trixie"): OBS 30.2 on Qt 6.8, the target's Qt
#   obs32  Debian testing ("forky"): OBS 32.2 on Qt 6.11, the target's OBS generation
#   deb12  Debian 12 as a club's computer has it, without OBS or any build
#          tool: the package's tests install it there (in a scratch overlay)
# Fails with a message for any other name.
root_suite() {
    case "$1" in
    obs30) echo trixie ;;
    obs32) echo forky ;;
    deb12) echo bookworm ;;
    *)
        echo "lib.sh: no root variant \"$1\" (obs30, obs32 or deb12)" >&2
        return 1
        ;;
    esac
}

# What a variant is, in words.
root_title() {
    case "$1" in
    obs30) echo "OBS 30.2 on Qt 6.8" ;;
    obs32) echo "OBS 32.2 on Qt 6.11" ;;
    deb12) echo "a clean Debian 12" ;;
    esac
}

# Where a variant's root lives ($CH_OBS30_ROOT / $CH_OBS32_ROOT choose another
# folder), outside the repository so that every clone shares it.
root_dir() {
    root_suite "$1" >/dev/null || return 1
    local chosen
    chosen=CH_$(printf '%s' "$1" | tr '[:lower:]' '[:upper:]')_ROOT
    printf '%s\n' "${!chosen:-/var/lib/corvidhall/$1-root}"
}

# The variant of the root this shell runs inside; nothing (and a failure)
# outside every root.
inside_root() {
    local variant
    variant=$(cat /etc/corvidhall-root 2>/dev/null) || return 1
    [ -n "$variant" ] && printf '%s\n' "$variant"
}

# The installed libobs's version as one number (major<<24 | minor<<16 |
# patch), which OBS also keeps as LastVersion in global.ini.
installed_obs_api_version() {
    obs_probe_value 'printf("%u\n", obs_get_version());'
}

# The running OBS's version as LastVersion counts it, from `obs --version`
# ("OBS Studio - 30.2.3.1-3 (linux)"): for machines without libobs's headers.
obs_version_number() {
    local version
    version=$(obs --version 2>/dev/null | grep -o '[0-9]\+\.[0-9]\+\.[0-9]\+' | head -n 1)
    [ -n "$version" ] || { echo "lib.sh: obs --version names no version" >&2; return 1; }
    IFS=. read -r major minor patch <<<"$version"
    echo $(((major << 24) | (minor << 16) | patch))
}

# A new OBS configuration in $1 (the folder OBS calls obs-studio) that starts
# without the first-run wizard, in the language $3, on a 1280x720 canvas; $2 is
# the OBS version as one number (LastVersion: no "what's new" dialog). OBS 31
# and later read the language, the profile and the scene collection from
# user.ini, older ones from global.ini.
write_obs_config() {
    local config=$1 version=$2 language=$3
    mkdir -p "$config/basic/profiles/Untitled"
    printf '[General]\nFirstRun=true\nLanguage=%s\nLastVersion=%s\n[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\nSceneCollectionFile=Untitled\n' \
        "$language" "$version" >"$config/global.ini"
    [ "$version" -ge $((31 << 24)) ] && cp "$config/global.ini" "$config/user.ini"
    printf '[General]\nName=Untitled\n[Video]\nBaseCX=1280\nBaseCY=720\nOutputCX=1280\nOutputCY=720\nFPSCommon=30\n' \
        >"$config/basic/profiles/Untitled/basic.ini"
}

