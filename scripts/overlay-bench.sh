#!/usr/bin/env bash
# Prints the overlay page's figures in headless Chromium against the real helper: time from a state change
# on the server to the new DOM, and the page's CPU use with an unchanged state and with a running
# countdown. Nothing here passes or fails on a figure.
#   scripts/overlay-bench.sh [HELPER_BINARY]   (default: a Release build under build/overlay-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
helper=${1:-}
if [ -z "$helper" ]; then
    scripts/install-deps.sh --all
    BUILD=${CH_BUILD_ROOT:-build}/overlay-bench
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCH_BUILD_PLUGIN=OFF -DCH_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j "${CH_JOBS:-$(nproc)}" --target corvidhall-broadcast-helper
    helper=$BUILD/helper/corvidhall-broadcast-helper
fi
# shellcheck source=scripts/lib.sh
source scripts/lib.sh
install_overlay_test_packages
node tests/overlay/bench.mjs "$helper" data "${CH_OVERLAY_CHANGES:-30}" "${CH_OVERLAY_IDLE_SECONDS:-10}"
