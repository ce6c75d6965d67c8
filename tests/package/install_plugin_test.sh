#!/usr/bin/env bash
# scripts/install-plugin.sh as a new user of this machine meets it: a fresh
# account runs it through sudo (SUDO_USER, as sudo sets it), the plug-in lands
# in that user's OBS plug-in folder, owned by them, and their OBS loads it and
# brings its helper online; --uninstall removes it and keeps the plug-in's own
# folder. Run from the top of the repository, as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
say() { echo "install-plugin-test: $*"; }
fail() { echo "install-plugin-test: FAILED: $*" >&2; exit 1; }

user=chinst$$
home=$(mktemp -d)/$user
chmod 755 "$(dirname "$home")"
useradd --create-home --home-dir "$home" --shell /bin/bash "$user"
cleanup() {
    pkill -KILL -u "$user" 2>/dev/null || true
    userdel --remove "$user" 2>/dev/null || true
    rm -rf "$(dirname "$home")"
}
trap cleanup EXIT
as_user() { runuser -u "$user" -- env HOME="$home" PATH="$PATH" "$@"; }

SUDO_USER=$user scripts/install-plugin.sh | tee "$home.install.log"
target=$home/.config/obs-studio/plugins/corvidhall-broadcast
[ -f "$target/bin/64bit/corvidhall-broadcast.so" ] || fail "no module in $target"
[ -x "$target/data/helper/corvidhall-broadcast-helper" ] || fail "no helper in $target/data/helper"
owners=$(find "$home/.config" "$home/.cache" ! -user "$user" | head -n 5)
[ -z "$owners" ] || fail "files of another owner in the user's folders: $owners"
grep -q "Настроить сцену и звук" "$home.install.log" || fail "no next steps printed"
say "installed into $target as $user"

# A desktop session has a Secret Service for the device token: a throw-away
# one here, with OBS's own folders back in the user's home.
as_user scripts/with-keyring.sh env HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    tests/package/check_installed_obs.sh --fresh-config
[ -f "$home/.config/obs-studio/plugin_config/corvidhall-broadcast/pilot/integration-config.json" ] ||
    fail "the plug-in made no folder of its own"

SUDO_USER=$user scripts/install-plugin.sh --uninstall | tee "$home.uninstall.log"
[ ! -e "$target" ] || fail "$target left after --uninstall"
[ -d "$home/.config/obs-studio/plugin_config/corvidhall-broadcast" ] || fail "--uninstall removed the plug-in's own folder"
grep -q "secret-tool clear" "$home.uninstall.log" || fail "--uninstall did not say how to remove the device token"
rm -f "$home.install.log" "$home.uninstall.log"
say "passed"
