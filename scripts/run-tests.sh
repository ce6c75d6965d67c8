#!/usr/bin/env bash
# Every test of the project, from a fresh machine: installs the packages,
# builds the Qt 5 (Debian 12's OBS 29), ASan+UBSan and TSan variants, and
# runs the unit, in-process libobs, helper and end-to-end (real OBS under
# Xvfb) suites; then makes or reuses the Debian 13 and Debian testing roots
# and runs the whole suite again in each, built on Qt 6.8 against the real
# OBS 30.2 and on Qt 6.11 against the real OBS 32.2.
# Prints the time each stage took at the end.
#   scripts/run-tests.sh               everything
#   scripts/run-tests.sh --quick       formatting, the Qt 5 build, and the unit, libobs, journal and
#                                      helper suites (no OBS app, no browser, no sanitizers)
#   scripts/run-tests.sh --obs30-only  the OBS 30.2 stage alone (--obs32-only: OBS 32.2)
# CH_BUILD_LOCK (a file) makes each build step take that lock, so that builds
# sharing a machine take turns.
set -euo pipefail
cd "$(dirname "$0")/.."
# The package installs are the first stage timed (see next_stage below).
stage_started=$SECONDS
scripts/install-deps.sh --all
source scripts/lib.sh
install_overlay_test_packages

BUILD_ROOT=${CH_BUILD_ROOT:-build}
# ccache (when installed) reuses objects compiled in another clone of the
# repository: it hashes paths relative to the clone, not the working folder.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# How long each stage took, printed at the end of every run (also one that
# fails), so that the next person sees where the time goes.
STAGE_TIMES=()
stage_name="package installs"
next_stage() {
    STAGE_TIMES+=("$(printf '%6d s  %s' $((SECONDS - stage_started)) "$stage_name")")
    stage_name=$1
    stage_started=$SECONDS
    echo "== $1"
}
print_stage_times() {
    local status=$?
    join_beside smoke || true
    join_beside soak || true
    stop_xvfb
    wait_for_background_roots
    STAGE_TIMES+=("$(printf '%6d s  %s' $((SECONDS - stage_started)) "$stage_name")")
    echo "run-tests: time per stage"
    printf '  %s\n' "${STAGE_TIMES[@]}"
    printf '  %6d s  total%s\n' "$SECONDS" "$([ "$status" -eq 0 ] || echo " (failed)")"
    return "$status"
}
trap print_stage_times EXIT

# Jobs beside the stages, each in a slot of its own: the run command's
# smokes mostly wait on the game's clock (a game at four times its speed),
# not on the machine: each runs beside the stages after it that draw little
# (its variant's package and install command), on a display of its own
# (run-obs.sh starts a private Xvfb when there is no $DISPLAY), and is joined
# before the next build ("smoke"). The one-game soak (OBS 32.2's root) waits
# on its game's clock too, and moves only its own processes' clocks: it runs
# beside every stage after the OBS 32.2 suites, on a display of its own
# inside the root, and is joined at the end of the run ("soak"). A job's
# output is kept in a log and printed when it is joined; a failed job fails
# the run there.
declare -A BESIDE_PID=() BESIDE_NAME=() BESIDE_LOG=() BESIDE_STARTED=()
start_beside() {
    local slot=$1
    BESIDE_NAME[$slot]=$2
    shift 2
    BESIDE_LOG[$slot]=$BUILD_ROOT/beside-$slot.log
    BESIDE_STARTED[$slot]=$SECONDS
    echo "== ${BESIDE_NAME[$slot]} (beside the next stages; output: ${BESIDE_LOG[$slot]})"
    env -u DISPLAY "$@" >"${BESIDE_LOG[$slot]}" 2>&1 &
    BESIDE_PID[$slot]=$!
}
join_beside() {
    local slot=$1 status=0 pid
    pid=${BESIDE_PID[$slot]:-}
    [ -n "$pid" ] || return 0
    BESIDE_PID[$slot]=
    wait "$pid" || status=$?
    echo "== ${BESIDE_NAME[$slot]}: its output"
    cat "${BESIDE_LOG[$slot]}"
    STAGE_TIMES+=("$(printf '%6d s  %s (beside the stages before this)' $((SECONDS - BESIDE_STARTED[$slot])) "${BESIDE_NAME[$slot]}")")
    [ "$status" -eq 0 ] || echo "run-tests: failed: ${BESIDE_NAME[$slot]} (exit $status)" >&2
    return "$status"
}
start_soak() {
    # shellcheck disable=SC2016
    start_beside soak "OBS 32.2 on Qt 6.11: the one-game soak" \
        env CH_DRAWING_SLOTS=1 scripts/in-root.sh obs32 bash -c 'source scripts/lib.sh && start_xvfb &&
            trap stop_xvfb EXIT && ctest_with_drawing_displays "$1" -L soak' sh "$1"
}

OBS_VERSION=$(installed_obs_version)
echo "run-tests: building the module to accept OBS \"$OBS_VERSION\""

# Configures the preset of that name (CMakePresets.json) in $BUILD_ROOT/<name>
# and builds it.
configure_and_build() {
    local dir=$BUILD_ROOT/$1
    cmake --preset "$1" -B "$dir" -DCH_REQUIRED_OBS_VERSION="$OBS_VERSION" >"$BUILD_ROOT/$1-configure.log"
    # CH_TARGETS: only these targets (default: all).
    # shellcheck disable=SC2086
    ${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} cmake --build "$dir" -j "$(nproc)" ${CH_TARGETS:+--target $CH_TARGETS}
}

# The suites run beside each other; the tests that start a drawing program
# (the OBS app, the browser) take one of the drawing slots, a display each
# (scripts/lib.sh, tests/CMakeLists.txt), and the soak runs alone (OBS
# 32.2's scene-collection race with busy cores, tests/soak/CMakeLists.txt).
run_ctest() {
    local dir=$BUILD_ROOT/$1
    shift
    ctest_with_drawing_displays "$dir" "$@"
}

# The whole suite again inside a Debian root with a newer OBS (obs30: OBS
# 30.2.3 on Qt 6.8, the target's Qt; obs32: OBS 32.2 on Qt 6.11, the target's
# OBS generation), made once and then reused, and the run command's smoke there.
root_stage() {
    local variant=$1 title build_abs version
    title=$(root_title "$variant")
    next_stage "$title: the Debian $(root_suite "$variant") root"
    scripts/setup-root.sh "$variant"
    # The build folder at its own path inside the root (the repository is there
    # already; a build root outside it is bind-mounted too).
    build_abs=$(cd "$BUILD_ROOT" && pwd)
    case "$build_abs/" in
    "$PWD"/*) ;;
    *) export CH_ROOT_BINDS=$build_abs${CH_ROOT_BINDS:+:$CH_ROOT_BINDS} ;;
    esac
    next_stage "$title: configure and build"
    version=$(scripts/in-root.sh "$variant" bash -c 'source scripts/lib.sh && installed_obs_version')
    echo "run-tests: building the module to accept OBS \"$version\""
    scripts/in-root.sh "$variant" cmake --preset qt6 -B "$build_abs/$variant" \
        -DCH_REQUIRED_OBS_VERSION="$version" >"$BUILD_ROOT/$variant-configure.log"
    ${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} scripts/in-root.sh "$variant" cmake --build "$build_abs/$variant" -j "$(nproc)"
    next_stage "$title: unit, libobs, helper, overlay and end-to-end suites"
    # shellcheck disable=SC2016
    scripts/in-root.sh "$variant" bash -c 'source scripts/lib.sh && start_xvfb && trap stop_xvfb EXIT &&
        ctest_with_drawing_displays "$@"' sh "$build_abs/$variant" -LE soak
    # The one-game soak runs in the target's OBS generation (obs32) only.
    [ "$variant" != obs32 ] || start_soak "$build_abs/$variant"
    start_beside smoke "$title: the run command's smoke" \
        env CH_RUN_BUILD="$build_abs/$variant" CH_OBS_HOME="$build_abs/run-$variant-home" scripts/run-obs.sh "--$variant" --smoke
    package_stage "$variant" "$title" "$variant" "$(root_suite "$variant")"
    next_stage "$title: scripts/install-plugin.sh for a new user of a copy of the root without Qt's and libobs's development packages: installed through sudo, loaded by their OBS, uninstalled"
    ${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} tests/package/install_plugin_test.sh "$variant"
    next_stage "$title: the run command's smoke, finished"
    join_beside smoke
}

# The Debian package for the OBS of $1 (host, obs30, obs32), built and then
# installed, run and removed in the root $3 (whose suite is $4).
package_stage() {
    local where=$1 title=$2 into=$3 suite=$4
    next_stage "$title: the Debian package built, installed with apt into the Debian $suite root ($into), run and removed"
    if [ "$where" = host ]; then
        CH_WERROR=ON scripts/build-package.sh
    else
        CH_WERROR=ON ${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} scripts/in-root.sh "$where" scripts/build-package.sh
    fi
    tests/package/package_test.sh "$into" "$(ls out/packages/"$suite"/corvidhall-broadcast_*.deb)"
}

# The Debian roots (the clean Debian 12 of the package's test, Debian 13's OBS
# 30.2, Debian testing's OBS 32.2) are made in the background while this
# machine builds and runs its own suites: making one mostly waits on the
# mirror and the disk. Each stage that needs a root still runs
# scripts/setup-root.sh itself, which waits on that root's lock and then
# reuses what the background made (or, had the background failed, tries
# again there and says why). Found ready, a root costs nothing here.
ROOT_JOBS=()
make_roots_in_background() {
    local variant
    for variant in deb12 obs30 obs32; do
        scripts/setup-root.sh "$variant" >"$BUILD_ROOT/setup-root-$variant.log" 2>&1 &
        ROOT_JOBS+=("$!")
    done
}
# A root half made is made again by the next run, but an apt run inside one is
# never cut short: a run that ends early waits for them.
wait_for_background_roots() {
    local job
    [ "${#ROOT_JOBS[@]}" -gt 0 ] || return 0
    for job in "${ROOT_JOBS[@]}"; do
        if kill -0 "$job" 2>/dev/null; then
            echo "run-tests: waiting for the Debian roots being made in the background ($BUILD_ROOT/setup-root-*.log)"
            break
        fi
    done
    wait "${ROOT_JOBS[@]}" 2>/dev/null || true
    ROOT_JOBS=()
}

mkdir -p "$BUILD_ROOT"
# --obs30-only, --obs32-only: that root's stage alone.
case "${1:-}" in --obs30-only | --obs32-only)
    variant=${1#--}
    root_stage "${variant%-only}"
    next_stage "the one-game soak, finished"
    join_beside soak
    exit 0
    ;;
esac
start_xvfb

next_stage "clang-format"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

next_stage "shellcheck"
shell_scripts | xargs -d '\n' shellcheck -x

next_stage "include structure: no folder of the plug-in or the helper includes another in a circle"
scripts/check-include-cycles.py

next_stage "no test sets the machine's clock (libfaketime moves the clocks of the processes under test)"
scripts/check-no-clock-steps.sh

[ "${1:-}" = --quick ] || make_roots_in_background

next_stage "Qt 5 (the Qt of the installed OBS): configure and build"
configure_and_build qt5

# --quick: the working loop, without the OBS app, the browser, the sanitizers
# or the Debian 13 root.
if [ "${1:-}" = --quick ]; then
    next_stage "Qt 5: unit, libobs, journal and helper suites (--quick)"
    run_ctest qt5 -L 'unit|obs|journal|helper'
    exit 0
fi

# The one-game soak runs once a run, in the target's OBS generation (the
# OBS 32.2 stage): what it injects behaves the same in OBS 29, whose suites
# cover each fault on its own.
next_stage "Qt 5: unit, libobs, helper, overlay and end-to-end suites"
run_ctest qt5 -LE soak

# The Qt 5 build has everything the run command builds.
start_beside smoke "The run command, quickly: OBS following the simulator's game, checked from the plug-in's log" \
    env CH_RUN_BUILD="$BUILD_ROOT/qt5" CH_OBS_HOME="$BUILD_ROOT/run-obs-home" scripts/run-obs.sh --smoke

package_stage host "OBS 29" deb12 bookworm
next_stage "scripts/install-plugin.sh for a new user of this machine: built, installed, loaded by their OBS, uninstalled"
${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} tests/package/install_plugin_test.sh
next_stage "The run command's smoke, finished"
join_beside smoke

root_stage obs30
root_stage obs32

next_stage "ASan+UBSan: configure and build"
configure_and_build asan
next_stage "ASan+UBSan: the plug-in's and the helper's suites"
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest asan

next_stage "TSan: configure and build"
CH_TARGETS="corvidhall-broadcast-helper ch-backend-simulator helper-unit-tests helper-process-tests helper-backend-tests helper-backend-process-tests helper-hostile-tests helper-keychain-tests ch-journal-tests ch-obs-tests ch-scripted-helper" \
    configure_and_build tsan
next_stage "TSan: the helper's suites, the ownership journal and the plug-in in a real libobs"
# The in-process suite's remote requests, hotkeys, watchers' signals, fades
# and the night's picture cross OBS's threads. Qt, libobs and Mesa are not
# built with TSan: only our code is judged, and tests/tsan.supp says why each
# of its entries is not.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$PWD/tests/tsan.supp" \
    run_ctest tsan -L 'helper|journal|obs'

next_stage "libFuzzer (clang, ASan+UBSan): the helper's game-state projections and input, and the recovery decisions"
# 30 s each: the kept corpora start each target where longer runs ended.
scripts/run-fuzz.sh --seconds 30 projections helper_input ownership
next_stage "OBS 32.2 on Qt 6.11: the one-game soak, finished"
join_beside soak
