#!/usr/bin/env bash
# Installs Corvidhall Broadcast into your own OBS: builds the plug-in and its
# helper for the OBS installed on this computer and puts them into your OBS's
# plug-in folder (~/.config/obs-studio/plugins/corvidhall-broadcast). Only the
# packages that building needs are installed for the whole system (that step
# alone asks for sudo); the build and the plug-in belong to you. Started
# through sudo, it installs for the user who ran sudo.
#
#   scripts/install-plugin.sh              build and install (again, after an OBS upgrade)
#   scripts/install-plugin.sh --uninstall  remove the plug-in; your scenes, settings
#                                          and the plug-in's own folder stay
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

MODE=install
DEPS=1
for arg in "$@"; do
    case "$arg" in
    --uninstall) MODE=uninstall ;;
    --no-deps) DEPS=0 ;; # the packages are there (the sudo step below ran)
    *)
        echo "usage: $0 [--uninstall]" >&2
        exit 2
        ;;
    esac
done

# Through sudo: the packages as root, then everything else as the user.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    [ "$MODE" = install ] && [ "$DEPS" = 1 ] && scripts/install-deps.sh --build
    home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
    [ -n "$home" ] || { echo "install-plugin: no home folder for $SUDO_USER" >&2; exit 1; }
    args=(--no-deps)
    [ "$MODE" = uninstall ] && args+=(--uninstall)
    exec runuser -u "$SUDO_USER" -- env -u SUDO_USER HOME="$home" PATH="$PATH" "$REPO/scripts/install-plugin.sh" "${args[@]}"
fi
if [ "$(id -u)" -eq 0 ]; then
    echo "install-plugin: installing for root; to install for yourself run it from your own account (or through sudo)"
fi

CONFIG=${XDG_CONFIG_HOME:-$HOME/.config}/obs-studio
TARGET=$CONFIG/plugins/corvidhall-broadcast
ROOT_FOLDER=$CONFIG/plugin_config/corvidhall-broadcast

if [ "$MODE" = uninstall ]; then
    if pgrep -u "$(id -u)" -x obs >/dev/null 2>&1; then
        echo "install-plugin: OBS is running; close it first (the plug-in and its helper run as long as OBS does)" >&2
        exit 1
    fi
    if [ -d "$TARGET" ]; then
        rm -rf "$TARGET"
        echo "install-plugin: removed $TARGET"
    else
        echo "install-plugin: nothing installed in $TARGET"
    fi
    cat <<INFO
Your scenes and OBS settings are unchanged. Left in place (remove them yourself if you want):
  $ROOT_FOLDER
      the plug-in's folder: integration-config.json (backend, device account, chosen sources),
      the ownership journal and the logs:  rm -rf "$ROOT_FOLDER"
  the device token in your keyring (Secret Service): note the account first with
      grep keychainAccount "$ROOT_FOLDER/pilot/integration-config.json"
      secret-tool clear xdg:schema com.corvidhall.broadcast.DeviceToken account device-…
  (secret-tool is in the libsecret-tools package)
  In OBS, the scene "CH Probe" and the sources and filter whose names start with "CH " stay in
  your scene collection until you remove them.
INFO
    exit 0
fi

# The packages follow the installed OBS: Qt 5's development files for OBS 29,
# Qt 6's from OBS 30 on.
if [ "$DEPS" = 1 ] && ! missing=$(scripts/install-deps.sh --build --check); then
    echo "install-plugin: installing the packages that building needs (as root): ${missing#install-deps: missing }"
    if [ "$(id -u)" -eq 0 ]; then
        scripts/install-deps.sh --build
    elif command -v sudo >/dev/null; then
        sudo scripts/install-deps.sh --build
    else
        echo "install-plugin: sudo is not installed; install the packages as root first:" >&2
        echo "  su -c '$REPO/scripts/install-deps.sh --build'   then run $0 again" >&2
        exit 1
    fi
fi
source scripts/lib.sh
OBS_VERSION=$(installed_obs_version)
echo "install-plugin: building for OBS $OBS_VERSION (the plug-in loads only into this version)"

# One build folder per clone, in the user's cache.
BUILD=${XDG_CACHE_HOME:-$HOME/.cache}/corvidhall-broadcast/build-$(printf %s "$REPO" | sha256sum | cut -c1-12)
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCH_BUILD_TESTS=OFF \
    -DCH_REQUIRED_OBS_VERSION="$OBS_VERSION" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target corvidhall-broadcast corvidhall-broadcast-helper
rm -rf "$TARGET"
cmake --install "$BUILD" --prefix "$CONFIG/plugins" >/dev/null
echo "install-plugin: installed into $TARGET"

cat <<INFO

Next:
  1. Start OBS. The dock "Corvidhall Broadcast" is on the right (or Docks → Corvidhall Broadcast).
  2. Press "Настроить сцену и звук": choose the camera scene, the music and the microphones,
     then close and start OBS again.
  3. The dock shows a pairing code: enter it on the game's site. The dock then says "Подключено".
  4. The dock is in HOLD ("эти источники ещё не были под автоматикой"): check sound and cameras,
     then press AUTO.
  The operator's guide: $REPO/docs/operator-guide.md
  After an OBS upgrade run this script again (the plug-in loads only into the OBS it was built for).
  To remove it: $REPO/scripts/install-plugin.sh --uninstall
INFO
