#!/usr/bin/env bash
# Makes (or reuses) a Debian 13 ("trixie") root with OBS Studio 30.2 built on
# Qt 6.8 and everything that building and testing the plug-in and its helper
# needs there. The root lives outside the repository (default
# /var/lib/corvidhall/obs30-root, or $CH_OBS30_ROOT), so every clone and
# worktree on this machine shares it: the first run takes about six minutes,
# later ones only compare the completion stamp and return.
#
#   scripts/setup-obs30-root.sh          make or reuse the root
#   scripts/in-obs30-root.sh CMD ARGS…   run a command in it (see there)
#
# The stamp ($ROOT/.corvidhall-root-complete) holds a hash of the package
# list: when the list changes, the missing packages are added to the existing
# root. A root whose bootstrap never finished is removed and made again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
source scripts/lib.sh

ROOT=$(obs30_root_dir)
SUITE=trixie

# Debian 13 package names.
PACKAGES=(
  # toolchain
  g++ make cmake ninja-build pkg-config
  # OBS 30.2 (built on Qt 6.8) and the Qt it was built with
  obs-studio obs-plugins libobs-dev qt6-base-dev qt6-qpa-plugins libgl-dev
  # helper libraries
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev
  liburiparser-dev libsecret-1-dev libssl-dev
  # the Secret Service in a throw-away D-Bus session (scripts/with-keyring.sh)
  gnome-keyring dbus dbus-daemon dbus-bin
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils x11-apps xdotool imagemagick libgl1-mesa-dri
  fonts-liberation fonts-dejavu-core
  # the overlay graphic's tests (ffmpeg: a stream's encode of the page) and the run command's
  # screenshots (certutil: the simulator's CA trusted in the browser)
  nodejs chromium ffmpeg libnss3-tools
  # process tools used by the scripts and tests
  procps psmisc curl socat sox jq ca-certificates
  # wall-clock steps under a running OBS
  libfaketime
  # a second build in the root reuses its objects
  ccache
)

STAMP=$ROOT/.corvidhall-root-complete
BOOTSTRAPPED=$ROOT/.corvidhall-bootstrap-complete
want=$(printf '%s\n' "$SUITE" "${PACKAGES[@]}" | sha256sum | cut -d' ' -f1)

if [ "$(cat "$STAMP" 2>/dev/null || true)" = "$want" ]; then
    echo "setup-obs30-root: reusing $ROOT"
    exit 0
fi

# One setup at a time (CI and a developer may start together).
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9
if [ "$(cat "$STAMP" 2>/dev/null || true)" = "$want" ]; then
    echo "setup-obs30-root: reusing $ROOT (made meanwhile)"
    exit 0
fi

started=$SECONDS
if [ ! -f "$BOOTSTRAPPED" ]; then
    if [ -e "$ROOT" ]; then
        echo "setup-obs30-root: removing the unfinished root $ROOT"
        # Nothing may still be mounted below it (each entry unmounts on exit).
        if grep -q " $ROOT/" /proc/self/mountinfo; then
            echo "setup-obs30-root: something is mounted under $ROOT; not removing it" >&2
            exit 1
        fi
        rm -rf --one-file-system "$ROOT"
    fi
    MIRROR=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    MIRROR=${MIRROR:-http://deb.debian.org/debian}
    echo "setup-obs30-root: debootstrap $SUITE from $MIRROR into $ROOT (about 2 minutes)"
    debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR" >"$ROOT.debootstrap.log" 2>&1 || {
        tail -n 20 "$ROOT.debootstrap.log" >&2
        exit 1
    }
    # No services start inside the root.
    printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
    chmod 755 "$ROOT/usr/sbin/policy-rc.d"
    # Tells the project's scripts where they run.
    echo "$SUITE" >"$ROOT/etc/corvidhall-obs30-root"
    touch "$BOOTSTRAPPED"
fi

echo "setup-obs30-root: installing ${#PACKAGES[@]} packages into $ROOT (about 5 minutes the first time)"
scripts/in-obs30-root.sh --no-repo apt-get -o DPkg::Lock::Timeout=600 update -q
scripts/in-obs30-root.sh --no-repo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
    "${PACKAGES[@]}" >"$ROOT.apt.log" 2>&1 || {
    tail -n 30 "$ROOT.apt.log" >&2
    exit 1
}
scripts/in-obs30-root.sh --no-repo apt-get clean
echo "$want" >"$STAMP"
echo "setup-obs30-root: $ROOT ready in $((SECONDS - started)) s ($(scripts/in-obs30-root.sh --no-repo obs --version 2>/dev/null | tail -n 1))"
