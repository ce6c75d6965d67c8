#!/usr/bin/env bash
# Makes (or reuses) a Debian root with a newer OBS than this machine's, and
# everything that building and testing the plug-in and its helper needs there:
#   obs30  Debian 13 ("trixie"): OBS Studio 30.2 built on Qt 6.8
#   obs32  Debian testing ("forky"): OBS Studio 32.2 built on Qt 6.11
#   deb12  a clean Debian 12 ("bookworm") without OBS, where the package's test
#          installs the package
# The root lives outside the repository (default /var/lib/corvidhall/VARIANT-root,
# or $CH_OBS30_ROOT / $CH_OBS32_ROOT), so every clone and worktree on this
# machine shares it: the first run takes about six minutes, later ones only
# compare the completion stamp and return.
#
#   scripts/setup-root.sh VARIANT          make or reuse the root
#   scripts/in-root.sh VARIANT CMD ARGS…   run a command in it (see there)
#
# The stamp ($ROOT/.corvidhall-root-complete) holds a hash of the suite and the
# package list: when the list changes, the missing packages are added to the
# existing root. A root whose bootstrap never finished is removed and made
# again, unless it says it was made for another variant. Each root has a lock
# of its own, so two variants can be set up at once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --roots
source scripts/lib.sh

VARIANT=${1:-}
SUITE=$(root_suite "$VARIANT") || { echo "usage: $0 obs30|obs32|deb12" >&2; exit 2; }
ROOT=$(root_dir "$VARIANT")
NAME=setup-root-$VARIANT

# Package names, the same in Debian 13 and in testing.
BUILD_ROOT_PACKAGES=(
  # toolchain
  g++ make cmake ninja-build pkg-config
  # OBS 30.2 (built on Qt 6.8) and the Qt it was built with
  obs-studio obs-plugins libobs-dev qt6-base-dev qt6-qpa-plugins qt6-websockets-dev libgl-dev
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
  # the stack of a crashed OBS from its core file (the end-to-end suite tells
  # OBS's own exit crash from one in the plug-in by it)
  gdb
  # wall-clock steps under a running OBS
  libfaketime
  # a second build in the root reuses its objects
  ccache
  # the Debian package (cpack's DEB generator asks dpkg-shlibdeps for its dependencies)
  dpkg-dev file
)
# A clean Debian 12: only what the package's test drives OBS with; OBS itself
# comes with the package's dependencies.
CLEAN_ROOT_PACKAGES=(xvfb xauth socat jq procps ca-certificates)
if [ "$VARIANT" = deb12 ]; then
    PACKAGES=("${CLEAN_ROOT_PACKAGES[@]}")
else
    PACKAGES=("${BUILD_ROOT_PACKAGES[@]}")
fi

STAMP=$ROOT/.corvidhall-root-complete
BOOTSTRAPPED=$ROOT/.corvidhall-bootstrap-complete
want=$(printf '%s\n' "$SUITE" "${PACKAGES[@]}" | sha256sum | cut -d' ' -f1)

# A root says which variant it was made for ($ROOT/etc/corvidhall-root); one
# made before roots had variants is the Debian 13 one.
made_for() {
    if [ -f "$ROOT/etc/corvidhall-root" ]; then
        cat "$ROOT/etc/corvidhall-root"
    elif [ -f "$ROOT/etc/corvidhall-obs30-root" ]; then
        echo obs30
    fi
}
other=$(made_for)
if [ -n "$other" ] && [ "$other" != "$VARIANT" ]; then
    echo "$NAME: $ROOT was made for $other, not $VARIANT; choose another folder" >&2
    exit 1
fi
if [ "$(cat "$STAMP" 2>/dev/null || true)" = "$want" ]; then
    [ -f "$ROOT/etc/corvidhall-root" ] || echo "$VARIANT" >"$ROOT/etc/corvidhall-root"
    echo "$NAME: reusing $ROOT"
    exit 0
fi

# One setup at a time (CI and a developer may start together).
mkdir -p "$(dirname "$ROOT")"
exec 9>"$ROOT.lock"
flock 9
if [ "$(cat "$STAMP" 2>/dev/null || true)" = "$want" ]; then
    [ -f "$ROOT/etc/corvidhall-root" ] || echo "$VARIANT" >"$ROOT/etc/corvidhall-root"
    echo "$NAME: reusing $ROOT (made meanwhile)"
    exit 0
fi

started=$SECONDS
if [ ! -f "$BOOTSTRAPPED" ]; then
    if [ -e "$ROOT" ]; then
        echo "$NAME: removing the unfinished root $ROOT"
        # Nothing may still be mounted below it (each entry unmounts on exit).
        if grep -q " $ROOT/" /proc/self/mountinfo; then
            echo "$NAME: something is mounted under $ROOT; not removing it" >&2
            exit 1
        fi
        rm -rf --one-file-system "$ROOT"
    fi
    MIRROR=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    MIRROR=${MIRROR:-http://deb.debian.org/debian}
    # Debian 12's debootstrap knows no testing suite newer than itself; sid's
    # script makes one.
    script=()
    [ -f "/usr/share/debootstrap/scripts/$SUITE" ] || script=(/usr/share/debootstrap/scripts/sid)
    echo "$NAME: debootstrap $SUITE from $MIRROR into $ROOT (about 2 minutes)"
    debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR" "${script[@]}" >"$ROOT.debootstrap.log" 2>&1 || {
        tail -n 20 "$ROOT.debootstrap.log" >&2
        exit 1
    }
    # No services start inside the root.
    printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
    chmod 755 "$ROOT/usr/sbin/policy-rc.d"
    # Testing's Release file can be past its Valid-Until date on the mirror
    # between two publications; the packages are still the signed ones.
    if [ "$SUITE" = forky ]; then
        echo 'Acquire::Check-Valid-Until "false";' >"$ROOT/etc/apt/apt.conf.d/99corvidhall-valid-until"
    fi
    # Tells the project's scripts where they run.
    echo "$VARIANT" >"$ROOT/etc/corvidhall-root"
    touch "$BOOTSTRAPPED"
fi

echo "$NAME: installing ${#PACKAGES[@]} packages into $ROOT (about 5 minutes the first time)"
scripts/in-root.sh "$VARIANT" --no-repo apt-get -o DPkg::Lock::Timeout=600 update -q
scripts/in-root.sh "$VARIANT" --no-repo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
    "${PACKAGES[@]}" >"$ROOT.apt.log" 2>&1 || {
    tail -n 30 "$ROOT.apt.log" >&2
    exit 1
}
scripts/in-root.sh "$VARIANT" --no-repo apt-get clean
echo "$want" >"$STAMP"
echo "$NAME: $ROOT ready in $((SECONDS - started)) s ($(scripts/in-root.sh "$VARIANT" --no-repo obs --version 2>/dev/null | tail -n 1))"
