#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the
# plug-in and its helper needs (--build: only what building them needs).
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

# Inside a Debian root of scripts/setup-root.sh, that script installed everything.
if [ -f /etc/corvidhall-root ] || [ -f /etc/corvidhall-obs30-root ]; then
  echo "install-deps: inside the $(cat /etc/corvidhall-root 2>/dev/null || echo obs30) root; its packages come from scripts/setup-root.sh"
  exit 0
fi

# What building the plug-in and its helper needs (scripts/install-plugin.sh
# and scripts/build-package.sh install these alone with --build).
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  # the Debian package (dpkg-shlibdeps and file, for its dependencies)
  dpkg-dev file
  # OBS (29.0.2 on Debian 12, built on Qt 5) and its Qt
  obs-studio obs-plugins libobs-dev qtbase5-dev libgl-dev
  # helper libraries
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev
  liburiparser-dev libsecret-1-dev libssl-dev
)
PACKAGES=(
  "${BUILD_PACKAGES[@]}"
  # formatting, scripts, the repository
  clang-format shellcheck git
  # a second build on the same machine reuses the first one's objects; mold
  # links the test programs faster
  ccache mold
  # fuzz targets (libFuzzer ships with clang)
  clang
  # Qt 6 as well (CH_FORCE_QT6)
  qt6-base-dev
  # the Secret Service for the device token: a throw-away D-Bus session
  # (dbus-run-session, dbus-send) with an unlocked keyring in the tests
  gnome-keyring dbus dbus-daemon dbus-bin
  # the other platforms' credential stores, run here: the macOS store against a stand-in of the
  # `security` tool (a Python script), the Windows store cross-compiled with MinGW-w64 and run under Wine
  # (wine64 is the 64-bit loader; no i386 architecture needed)
  python3 g++-mingw-w64-x86-64 wine wine64
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the cost benchmark drives a second OBS through obs-websocket
  libqt5websockets5-dev
  xvfb xauth x11-utils xdotool imagemagick libgl1-mesa-dri mesa-utils
  fonts-liberation fonts-dejavu-core
  # the overlay graphic: its model's tests (node --test), headless screenshots, a stream's x264
  # encode of the page for its legibility check, and the simulator's CA trusted in the browser
  nodejs chromium ffmpeg libnss3-tools
  # sanitizer runtimes
  libasan8 libubsan1 libtsan2
  # process tools used by the scripts, and gdb for the stacks of an OBS that
  # stops answering in the soak run
  procps psmisc curl socat sox jq gdb
  # wall-clock steps under a running OBS (the monotonic clock left alone)
  libfaketime
  # the Debian roots with OBS 30.2 and OBS 32.2 (scripts/setup-root.sh)
  debootstrap
)

CHECK_ONLY=0
for arg in "$@"; do
    case "$arg" in
    --build) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
    --check) CHECK_ONLY=1 ;;
    *)
        echo "usage: $0 [--build] [--check]   (--build: only what building needs; --check: install nothing, fail when something is missing)" >&2
        exit 2
        ;;
    esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

if [ "$CHECK_ONLY" = 1 ]; then
    echo "install-deps: missing ${missing[*]}"
    exit 1
fi
echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
