#!/usr/bin/env bash
# Builds the Debian package of the plug-in and its helper for the OBS that is
# installed (the module loads only into that OBS, so the package depends on
# exactly that obs-studio version), and copies it to out/packages/<suite>/.
#
#   scripts/build-package.sh            for this machine's OBS (Debian 12: OBS 29), into
#                                       out/packages/bookworm/
#   scripts/build-package.sh --obs30    for Debian 13's OBS 30.2, built in its root (as
#                                       root: scripts/setup-root.sh), into out/packages/trixie/
#   scripts/build-package.sh --obs32    for Debian testing's OBS 32.2, the same in the
#                                       testing root, into out/packages/forky/
#
# CH_WERROR=ON treats warnings as errors (the test command's builds).
# Install it with `sudo apt-get install ./corvidhall-broadcast_….deb`; OBS
# then loads it from the system plug-in folder for every user.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

VARIANT=
case "${1:-}" in
--obs30 | --obs32) VARIANT=${1#--} ;;
"") ;;
*)
    echo "usage: $0 [--obs30 | --obs32]" >&2
    exit 2
    ;;
esac
if [ -n "$VARIANT" ] && [ "$(inside_root || true)" != "$VARIANT" ]; then
    # Making and entering the root (debootstrap, mounts in a namespace of its own) takes root.
    if [ "$(id -u)" -ne 0 ]; then
        echo "build-package: building for $(root_title "$VARIANT") happens in a Debian $(root_suite "$VARIANT") root," \
            "which takes root to make and enter: run sudo $0 $1" >&2
        exit 1
    fi
    scripts/setup-root.sh "$VARIANT"
    exec ${CH_BUILD_LOCK:+flock "$CH_BUILD_LOCK"} scripts/in-root.sh "$VARIANT" scripts/build-package.sh
fi
# (In a root, as on any Debian: the packages of the root's OBS and its Qt.)
scripts/install-deps.sh --build

ROOT_VARIANT=$(inside_root || true)
BUILD=${CH_BUILD_ROOT:-build}/package${ROOT_VARIANT:+-$ROOT_VARIANT}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCH_BUILD_TESTS=OFF \
    -DCH_INSTALL_LAYOUT=system -DCMAKE_INSTALL_PREFIX=/usr ${CH_WERROR:+-DCH_WERROR="$CH_WERROR"} \
    -DCH_REQUIRED_OBS_VERSION="$(installed_obs_version)" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
rm -rf "$BUILD/package"
(cd "$BUILD" && cpack -G DEB >cpack.log 2>&1) || { tail -n 30 "$BUILD/cpack.log" >&2; exit 1; }

# shellcheck source=/dev/null
. /etc/os-release
OUT=out/packages/$VERSION_CODENAME
mkdir -p "$OUT"
for deb in "$BUILD"/package/*.deb; do
    cp "$deb" "$OUT/"
    echo "build-package: $OUT/$(basename "$deb") (for OBS $(installed_obs_version), $PRETTY_NAME)"
    echo "build-package: install it on $PRETTY_NAME with: sudo apt-get install ./$OUT/$(basename "$deb")"
done
