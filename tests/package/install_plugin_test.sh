#!/usr/bin/env bash
# scripts/install-plugin.sh as a new user of a machine meets it: a fresh
# account runs it through sudo, the plug-in lands in that user's OBS plug-in
# folder, owned by them, and their OBS loads it and brings its helper online;
# --uninstall removes it and keeps the plug-in's own folder.
#
#   tests/package/install_plugin_test.sh          on this machine (Debian 12, OBS 29)
#   tests/package/install_plugin_test.sh obs30    in the Debian 13 root (OBS 30.2 on Qt 6.8)
#   tests/package/install_plugin_test.sh obs32    in the Debian testing root (OBS 32.2 on Qt 6.11)
#
# On this machine sudo's part is played by the test (SUDO_USER set as sudo sets
# it). In a root the test works on a scratch overlay of it (the shared root
# stays as it was), which it makes a desktop that has OBS and nothing to build
# with: Qt's and libobs's development packages are removed first, so the
# install command has to choose and install the ones of that OBS's Qt itself;
# there the user runs it through the real sudo. The user's build compiles
# through a ccache kept between runs in the build folder
# (CH_BUILD_ROOT, default build/: install-plugin-VARIANT-ccache, on this
# machine install-plugin-host-ccache), so only the first run compiles
# everything. Run from the top of the repository, as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
VARIANT=${1:-}
NAME="install-plugin-test${VARIANT:+ ($VARIANT)}"
say() { echo "$NAME: $*"; }
fail() {
    echo "$NAME: FAILED: $*" >&2
    exit 1
}
[ "$(id -u)" -eq 0 ] || fail "run it as root (it adds a user to the machine)"

# The new user's compiler cache for VARIANT (host, obs30, obs32), kept outside
# the clone ($CH_TEST_CACHE, default /var/cache/corvidhall-broadcast-tests) so
# that a fresh clone finds the objects of the runs before it. Each run gives it
# to its own new account, so one run at a time uses it: take_kept_cache holds
# its lock on descriptor 8 until this script (or the one it becomes in the
# root) ends; the user's commands do not inherit it.
kept_cache_dir() {
    local dir=${CH_TEST_CACHE:-/var/cache/corvidhall-broadcast-tests}/install-plugin-$1-ccache
    mkdir -p "$dir"
    chmod 755 "$(dirname "$dir")"
    printf '%s\n' "$dir"
}
take_kept_cache() {
    exec 8>"$1.lock"
    flock -w 900 8 || fail "another run has held $1 for 15 minutes"
}

# The development packages a desktop with only OBS lacks, removed in the root
# before the install command runs.
DEV_PACKAGES=(qt6-base-dev libobs-dev)

# In a root: prepare on the host, then run this script again inside a scratch
# overlay of the root.
if [ -n "$VARIANT" ] && [ "${2:-}" != --in-scratch-root ]; then
    root_suite "$VARIANT" >/dev/null || exit 2
    [ "$VARIANT" != deb12 ] || fail "the clean Debian 12 root has no OBS of its own; run it without a variant"
    scripts/setup-root.sh "$VARIANT"
    cache=$(kept_cache_dir "$VARIANT")
    take_kept_cache "$cache"
    # The new account's home lies in the build folder, so that the compiler
    # cache finds the same paths, relative to the repository, in every run and
    # every clone (the scratch overlay keeps nothing; the script removes it).
    homes=${CH_BUILD_ROOT:-build}/install-plugin-$VARIANT-homes
    mkdir -p "$homes"
    homes=$(cd "$homes" && pwd)
    home=$(mktemp -d "$homes/run.XXXXXX")/chinstall
    chmod 755 "$homes" "$(dirname "$home")"
    for dir in "$cache" "$homes"; do
        case "$dir/" in
        "$PWD"/*) ;;
        *) CH_ROOT_BINDS=$dir${CH_ROOT_BINDS:+:$CH_ROOT_BINDS} ;;
        esac
    done
    export CH_ROOT_BINDS
    # The root shares this machine's processes: the new user gets a user id
    # that no account and no process here has.
    uid=59000
    while getent passwd "$uid" >/dev/null || pgrep -u "$uid" >/dev/null; do uid=$((uid + 1)); done
    exec scripts/in-root.sh "$VARIANT" --scratch tests/package/install_plugin_test.sh "$VARIANT" --in-scratch-root \
        "$cache" "$uid" "$home"
fi

if [ -n "$VARIANT" ]; then
    # Inside the root, on its scratch overlay.
    cache=$3 uid=$4 home=$5
    [ "$(inside_root || true)" = "$VARIANT" ] || fail "not inside the $VARIANT root"
    [ "$(findmnt -n -o FSTYPE /)" = overlay ] || fail "the root is not a scratch overlay; nothing is removed from it"
    user=chinstall
    useradd --uid "$uid" --create-home --home-dir "$home" --shell /bin/bash "$user"
    cleanup() {
        pkill -KILL -u "$uid" 2>/dev/null || true
        rm -rf "$(dirname "$home")"
    }
    trap cleanup EXIT
    as_user() { runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" LANG=C.UTF-8 \
        PATH=/usr/local/bin:/usr/bin:/bin "$@" 8>&-; }

    say "OBS $(obs --version 2>/dev/null | tail -n 1); removing ${DEV_PACKAGES[*]}"
    apt-get -o DPkg::Lock::Timeout=600 remove -y -q "${DEV_PACKAGES[@]}" >/tmp/apt-remove.log 2>&1 ||
        { tail -n 20 /tmp/apt-remove.log >&2; fail "apt-get remove ${DEV_PACKAGES[*]}"; }
    for package in "${DEV_PACKAGES[@]}"; do
        if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii'; then
            fail "$package is still installed"
        fi
    done
    obs --version >/dev/null 2>&1 || fail "OBS no longer starts without its development packages"
    # The machine's own set-up, not the install command's: sudo for the user
    # (a desktop's first user has it), and the machine's ccache in the kept folder.
    apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
    apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends sudo >/tmp/apt-sudo.log 2>&1 ||
        { tail -n 20 /tmp/apt-sudo.log >&2; fail "apt-get install sudo"; }
    grep -qw "$(hostname)" /etc/hosts || printf '127.0.1.1 %s\n' "$(hostname)" >>/etc/hosts
    printf '%s ALL=(root) NOPASSWD: ALL\n' "$user" >"/etc/sudoers.d/$user"
    chmod 440 "/etc/sudoers.d/$user"
    printf 'cache_dir = %s\nbase_dir = %s\nhash_dir = false\n' "$cache" "$PWD" >/etc/ccache.conf
    chown -R "$uid" "$cache"

    log=/tmp/install.log
    as_user sudo scripts/install-plugin.sh 2>&1 | tee "$log" || fail "the install command failed (its output above)"
    for package in "${DEV_PACKAGES[@]}"; do
        dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' ||
            fail "the install command did not install $package"
    done
    say "the install command installed ${DEV_PACKAGES[*]} for OBS $(installed_obs_version)"
else
    # On this machine: sudo's part played by the test.
    # The new account's home lies in the build folder (the account can read
    # the repository already), so that the compiler cache below finds the same
    # paths, relative to the repository, in every run and every clone.
    user=chinst$$
    homes=${CH_BUILD_ROOT:-build}/install-plugin-host-homes
    mkdir -p "$homes"
    home=$(mktemp -d "$(cd "$homes" && pwd)/run.XXXXXX")/$user
    chmod 755 "$homes" "$(dirname "$home")"
    useradd --create-home --home-dir "$home" --shell /bin/bash "$user"
    cleanup() {
        pkill -KILL -u "$user" 2>/dev/null || true
        userdel --remove "$user" 2>/dev/null || true
        rm -rf "$(dirname "$home")"
    }
    trap cleanup EXIT
    as_user() { runuser -u "$user" -- env HOME="$home" PATH="$PATH" "$@" 8>&-; }
    # The user's build compiles through the kept ccache, as in a root: the
    # account is new each run, its compiler cache need not be.
    cache=$(kept_cache_dir host)
    take_kept_cache "$cache"
    chown -R "$user" "$cache"
    log=$home.install.log
    CCACHE_DIR=$cache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 SUDO_USER=$user scripts/install-plugin.sh 8>&- | tee "$log" ||
        fail "the install command failed (its output above)"
fi

target=$home/.config/obs-studio/plugins/corvidhall-broadcast
module=$target/bin/64bit/corvidhall-broadcast.so
[ -f "$module" ] || fail "no module in $target"
[ -x "$target/data/helper/corvidhall-broadcast-helper" ] || fail "no helper in $target/data/helper"
owners=$(find "$home/.config" "$home/.cache" ! -user "$user" | head -n 5)
[ -z "$owners" ] || fail "files of another owner in the user's folders: $owners"
grep -q "Настроить сцену и звук" "$log" || fail "no next steps printed"
# The module uses the Qt of the OBS it was built for (OBS 30 dropped Qt 5).
qt=$(objdump -p "$module" | awk '/NEEDED/ && /libQt[0-9]Core/ {print $2}')
if [ "$(installed_obs_api_version)" -ge $((30 << 24)) ]; then want=libQt6Core.so.6; else want=libQt5Core.so.5; fi
[ "$qt" = "$want" ] || fail "the module links ${qt:-no Qt} instead of $want"
say "installed into $target as $user (Qt: $qt)"

# A desktop session has a Secret Service for the device token: a throw-away
# one here, with OBS's own folders back in the user's home.
as_user scripts/with-keyring.sh env HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    tests/package/check_installed_obs.sh --fresh-config
[ -f "$home/.config/obs-studio/plugin_config/corvidhall-broadcast/pilot/integration-config.json" ] ||
    fail "the plug-in made no folder of its own"

if [ -n "$VARIANT" ]; then
    # The user removes it from their own account.
    uninstall_log=/tmp/uninstall.log
    as_user scripts/install-plugin.sh --uninstall | tee "$uninstall_log" || fail "--uninstall failed"
else
    uninstall_log=$home.uninstall.log
    SUDO_USER=$user scripts/install-plugin.sh --uninstall 8>&- | tee "$uninstall_log" || fail "--uninstall failed"
fi
[ ! -e "$target" ] || fail "$target left after --uninstall"
[ -d "$home/.config/obs-studio/plugin_config/corvidhall-broadcast" ] || fail "--uninstall removed the plug-in's own folder"
grep -q "secret-tool clear" "$uninstall_log" || fail "--uninstall did not say how to remove the device token"
rm -f "$log" "$uninstall_log"
say "passed"
