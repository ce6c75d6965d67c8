#!/usr/bin/env bash
# Prints the performance figures of the helper and the plug-in's tick
# (release build; nothing here passes or fails on a figure).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --all
source scripts/lib.sh
BUILD=${CH_BUILD_ROOT:-build}/bench
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCH_REQUIRED_OBS_VERSION="$(installed_obs_version)" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ch-helper-bench ch-backend-bench ch-tick-bench ch-fade-bench ch-picture-bench ch-obs-backend-bench ch-obs-cost-bench \
    corvidhall-broadcast corvidhall-broadcast-helper
"$BUILD/tests/bench/ch-helper-bench"
# The helper following the game-backend simulator (inside a throw-away keyring session).
"$BUILD/tests/bench/ch-backend-bench"
# libobs, which the plug-in's tick runs beside, needs an X display.
[ -n "${DISPLAY:-}" ] || { start_xvfb; trap stop_xvfb EXIT; }
"$BUILD/tests/bench/ch-tick-bench" 2>/dev/null | grep -v -e '^info' -e '^debug' -e '^warning' -e '^error'
# A music fade as libobs mixes it (the program's audio, block by block).
"$BUILD/tests/bench/ch-fade-bench" 2>/dev/null | grep -v -e '^info' -e '^debug' -e '^warning' -e '^error'
# What reading the night's picture costs libobs, beside a raw-video subscription.
"$BUILD/tests/bench/ch-picture-bench" 2>/dev/null | grep -A3 '^libobs at'

# The same change followed to the plug-in's "executed" in the real OBS, with
# the plug-in installed as the end-to-end suite installs it.
rm -rf "$BUILD/e2e-plugins"
cmake --install "$BUILD" --prefix "$BUILD/e2e-plugins" >/dev/null
"$BUILD/tests/bench/ch-obs-backend-bench" 2>/dev/null

# What the plug-in costs that OBS over a game (about eight minutes).
"$BUILD/tests/bench/ch-obs-cost-bench" 2>/dev/null

# The overlay page in headless Chromium, served by the helper built above.
scripts/overlay-bench.sh "$BUILD/helper/corvidhall-broadcast-helper"
