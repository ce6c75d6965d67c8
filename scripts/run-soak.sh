#!/usr/bin/env bash
# A club night under fire: the real OBS (under Xvfb) with the plug-in
# installed in a sandbox, its real helper, the game-backend simulator over
# HTTPS and a throw-away keyring play game after game while faults are
# injected at random moments (helper killed or stopped, OBS killed in the
# middle of a proposal, backend outages, a failed journal write, the root's
# disk filled up, the operator's hand on the fader, a mute or the curtain).
# Every fault must end in HOLD with its reason, the operator's values must
# come back, every executed command must reach the backend as one receipt,
# and files and memory must stay bounded. The last line reads
#   soak: G games, F faults injected, S survived, V violations
# and the exit status is non-zero on any violation.
#
#   scripts/run-soak.sh                   one game, every fault kind once
#   scripts/run-soak.sh --minutes 30      games for half an hour
#   scripts/run-soak.sh --games 3 --seed 42 --time-scale 2
#
# The seed is printed at the start: the same seed replays the same choices.
# The logs of the run are copied to out/soak/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --all
source scripts/lib.sh

BUILD=${CH_BUILD_ROOT:-build}/qt5
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCH_REQUIRED_OBS_VERSION="$(installed_obs_version)" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target ch-soak
rm -rf "$BUILD/e2e-plugins"
cmake --install "$BUILD" --prefix "$BUILD/e2e-plugins" >/dev/null

if [ -z "${DISPLAY:-}" ]; then
    start_xvfb
    trap stop_xvfb EXIT
fi
"$BUILD/tests/soak/ch-soak" --out "$PWD/out/soak" "$@"
