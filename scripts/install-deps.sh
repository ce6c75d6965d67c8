#!/usr/bin/env bash
# Installs the Debian packages the project needs, one set at a time:
#
#   scripts/install-deps.sh            what running the system needs (scripts/run-obs.sh):
#                                      building the plug-in, the helper and the game-backend
#                                      simulator, OBS, Xvfb, a throw-away keyring session, sox and
#                                      ImageMagick for the probe's media, and, when there is no
#                                      display, Chromium for the overlay's screenshots
#   scripts/install-deps.sh --build    what building the plug-in and its helper needs
#                                      (scripts/install-plugin.sh, scripts/build-package.sh)
#   scripts/install-deps.sh --all      everything every test, benchmark and fuzz target needs
#                                      (scripts/run-tests.sh)
#   scripts/install-deps.sh --roots    what making the Debian roots needs (scripts/setup-root.sh)
#   … --check                          install nothing; fail and name what is missing
#
# The Qt development files follow the OBS the plug-in is built for: Qt 5 for
# OBS 29 (Debian 12), Qt 6 from OBS 30 on (Debian 13 and testing), because a
# plug-in must use its OBS's Qt. That OBS is the installed obs-studio package
# (else the installed libobs, else the obs-studio apt would install).
#
# Inside the Debian 13 and testing roots of scripts/setup-root.sh the run and
# test sets are that script's (it installed them, and its stamp keeps the
# list); --build works there as on any Debian machine, so the install command
# and the package get what they need in a root as they would on Debian 13 or
# testing.
#
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

SET=run
CHECK_ONLY=0
for arg in "$@"; do
    case "$arg" in
    --build) SET=build ;;
    --all) SET=all ;;
    --roots) SET=roots ;;
    --check) CHECK_ONLY=1 ;;
    *)
        echo "usage: $0 [--build | --all | --roots] [--check]" >&2
        echo "  (no set: what running the system needs; --build: what building needs;" >&2
        echo "   --all: what every test needs; --roots: what making the Debian roots needs)" >&2
        exit 2
        ;;
    esac
done

root_variant=$(cat /etc/corvidhall-root 2>/dev/null || true)
[ -n "$root_variant" ] || { [ ! -f /etc/corvidhall-obs30-root ] || root_variant=obs30; }
# (The clean Debian 12 root, deb12, stands for a fresh machine: every set is
# installed there as on one.)
if [ -n "$root_variant" ] && [ "$root_variant" != deb12 ] && [ "$SET" != build ]; then
    echo "install-deps: inside the $root_variant root; its packages come from scripts/setup-root.sh (only --build is checked here)"
    exit 0
fi

# The major version of the OBS the plug-in is built for, or nothing when no
# OBS is installed and apt knows none (its package lists not read yet).
obs_major() {
    local version='' header package
    # The obs-studio package, else libobs's (OBS from another source that
    # installed only the library), as dpkg has them.
    for package in obs-studio 'libobs0*'; do
        version=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$package" 2>/dev/null |
            awk '/^ii /{print $2; exit}' || true)
        [ -z "$version" ] || break
    done
    # libobs's own header (an OBS built and installed from source).
    if [ -z "$version" ]; then
        for header in /usr/include/obs/obs-config.h /usr/local/include/obs/obs-config.h; do
            if [ -f "$header" ]; then
                version=$(awk '/#define LIBOBS_API_MAJOR_VER/{print $3; exit}' "$header")
                break
            fi
        done
    fi
    # What installing obs-studio would bring.
    if [ -z "$version" ]; then
        version=$(apt-cache policy obs-studio 2>/dev/null | awk '/Candidate:/{print $2; exit}')
        [ "$version" != "(none)" ] || version=
    fi
    version=${version#*:} # an epoch
    version=${version%%[^0-9]*}
    printf '%s\n' "$version"
}

# The Qt development package of OBS $1 (its major version).
qt_packages_for() {
    if [ "$1" -ge 30 ]; then
        echo qt6-base-dev
    else
        echo qtbase5-dev
    fi
}

# Fills PACKAGES with the chosen set. OBS_MAJOR must be set (it may be empty:
# then the Qt is not known yet and none is listed).
choose_packages() {
    local qt=()
    if [ -n "$OBS_MAJOR" ]; then
        read -r -a qt <<<"$(qt_packages_for "$OBS_MAJOR")"
    fi
    # What building the plug-in and its helper needs.
    BUILD_PACKAGES=(
        g++ make cmake ninja-build pkg-config
        # the Debian package (dpkg-shlibdeps and file, for its dependencies)
        dpkg-dev file
        # OBS and the Qt it was built with
        obs-studio obs-plugins libobs-dev "${qt[@]}" libgl-dev
        # helper libraries (the game-backend simulator uses the same)
        libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libcli11-dev
        liburiparser-dev libsecret-1-dev libssl-dev
    )
    # What scripts/run-obs.sh uses besides: a display of its own when there is
    # none (and xdotool to size OBS's window there), the Secret Service in a
    # throw-away D-Bus session, the probe's tone and picture, OBS drawing with
    # the software renderer, the driver socket and the simulator's answers.
    RUN_PACKAGES=(
        "${BUILD_PACKAGES[@]}"
        xvfb xauth xdotool libgl1-mesa-dri fonts-dejavu-core fonts-liberation
        gnome-keyring dbus dbus-daemon dbus-bin
        sox imagemagick
        socat jq curl procps
    )
    # Without a display the run command saves the overlay page in headless
    # Chromium at each turn, trusting the simulator's CA (certutil).
    [ -n "${DISPLAY:-}" ] || RUN_PACKAGES+=(chromium libnss3-tools)
    ALL_PACKAGES=(
        "${RUN_PACKAGES[@]}"
        # formatting, scripts, the repository
        clang-format shellcheck git
        # a second build on the same machine reuses the first one's objects; mold
        # links the test programs faster
        ccache mold
        # fuzz targets (libFuzzer ships with clang)
        clang
        # both Qts: the test command's trees build against Qt 5 (Debian 12's OBS)
        # and also against Qt 6 (CH_FORCE_QT6)
        qtbase5-dev qt6-base-dev
        # the other platforms' credential stores, run here: the macOS store against a stand-in of the
        # `security` tool (a Python script), the Windows store cross-compiled with MinGW-w64 and run under Wine
        # (wine64 is the 64-bit loader; no i386 architecture needed)
        python3 g++-mingw-w64-x86-64 wine wine64
        # tests and benchmarks
        googletest libgtest-dev libgmock-dev libbenchmark-dev
        # the cost benchmark drives a second OBS through obs-websocket
        libqt5websockets5-dev
        x11-utils mesa-utils
        # the overlay graphic: its model's tests (node --test), headless screenshots, a stream's x264
        # encode of the page for its legibility check, and the simulator's CA trusted in the browser
        nodejs chromium ffmpeg libnss3-tools
        # sanitizer runtimes
        libasan8 libubsan1 libtsan2
        # process tools used by the scripts, and gdb for the stacks of an OBS that
        # stops answering in the soak run
        psmisc gdb
        # wall-clock steps under a running OBS (the monotonic clock left alone)
        libfaketime
        # the Debian roots with OBS 30.2 and OBS 32.2 (scripts/setup-root.sh)
        debootstrap
    )
    case "$SET" in
    build) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
    run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
    all) PACKAGES=("${ALL_PACKAGES[@]}") ;;
    roots) PACKAGES=(debootstrap) ;;
    esac
    # Each name once.
    mapfile -t PACKAGES < <(printf '%s\n' "${PACKAGES[@]}" | awk '!seen[$0]++')
}

# Fills MISSING with the chosen packages dpkg does not have installed.
find_missing() {
    local installed
    installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null | awk '/^ii /{print $2}' | sort -u)
    mapfile -t MISSING < <(printf '%s\n' "${PACKAGES[@]}" | sort -u | comm -23 - <(printf '%s\n' "$installed"))
}

SUDO=()
[ "$(id -u)" -eq 0 ] || SUDO=(sudo)
apt_get() {
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"
}

OBS_MAJOR=
[ "$SET" = roots ] || OBS_MAJOR=$(obs_major)
choose_packages
find_missing

if [ ${#MISSING[@]} -eq 0 ] && { [ -n "$OBS_MAJOR" ] || [ "$SET" = roots ]; }; then
    echo "install-deps: nothing missing ($SET set: ${#PACKAGES[@]} packages${OBS_MAJOR:+, the Qt of OBS $OBS_MAJOR})"
    exit 0
fi

if [ "$CHECK_ONLY" = 1 ]; then
    echo "install-deps: missing ${MISSING[*]}"
    exit 1
fi

apt_get update -q
if [ -z "$OBS_MAJOR" ] && [ "$SET" != roots ]; then
    # No OBS here yet: the one apt installs now decides the Qt.
    OBS_MAJOR=$(obs_major)
    if [ -z "$OBS_MAJOR" ]; then
        echo "install-deps: apt knows no obs-studio package; add the Debian archive's main component to its sources" >&2
        exit 1
    fi
    choose_packages
    find_missing
fi
echo "install-deps: installing ${MISSING[*]}${OBS_MAJOR:+ (Qt for OBS $OBS_MAJOR)}"
apt_get install -y -q --no-install-recommends "${MISSING[@]}"
