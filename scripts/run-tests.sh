#!/usr/bin/env bash
# Every test of the project, from a fresh machine: installs the packages,
# builds the Qt 5 (OBS's own), Qt 6, ASan+UBSan and TSan variants, and runs
# the unit, in-process libobs, helper and end-to-end (real OBS under Xvfb)
# suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/lib.sh

BUILD_ROOT=${CH_BUILD_ROOT:-build}
OBS_VERSION=$(installed_obs_version)
echo "run-tests: building the module to accept OBS \"$OBS_VERSION\""

configure_and_build() {
    local dir=$BUILD_ROOT/$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCH_REQUIRED_OBS_VERSION="$OBS_VERSION" "$@" >"$BUILD_ROOT/$(basename "$dir")-configure.log"
    # CH_TARGETS: only these targets (default: all).
    # shellcheck disable=SC2086
    cmake --build "$dir" -j "$(nproc)" ${CH_TARGETS:+--target $CH_TARGETS}
}

run_ctest() {
    local dir=$BUILD_ROOT/$1
    shift
    ctest --test-dir "$dir" --output-on-failure --timeout 300 "$@"
}

mkdir -p "$BUILD_ROOT"
start_xvfb
trap stop_xvfb EXIT

echo "== clang-format"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run --Werror

echo "== Qt 5 (the Qt of the installed OBS): unit, libobs, helper and end-to-end suites"
configure_and_build qt5
run_ctest qt5

echo "== The run command, quickly: OBS following the simulator's game, checked from the plug-in's log"
CH_BUILD_ROOT=$BUILD_ROOT CH_OBS_HOME=$BUILD_ROOT/run-obs-home scripts/run-obs.sh --smoke

echo "== Qt 6: the plug-in's unit and libobs suites"
configure_and_build qt6 -DCH_FORCE_QT6=ON -DCH_BUILD_HELPER=OFF
run_ctest qt6

echo "== ASan+UBSan: the plug-in's and the helper's suites"
configure_and_build asan -DCH_SANITIZE=address
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest asan

echo "== TSan: the helper's suites and the ownership journal"
CH_TARGETS="corvidhall-broadcast-helper ch-backend-simulator helper-unit-tests helper-process-tests helper-backend-tests helper-backend-process-tests helper-hostile-tests helper-keychain-tests ch-journal-tests" \
    configure_and_build tsan -DCH_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan -L 'helper|journal'

echo "== libFuzzer (clang, ASan+UBSan): the helper's game-state projections and input, and the recovery decisions"
scripts/run-fuzz.sh --seconds 60 projections helper_input ownership
