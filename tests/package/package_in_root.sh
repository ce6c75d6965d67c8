#!/usr/bin/env bash
# The inside of tests/package/package_test.sh: runs in a Debian root seen
# through a scratch overlay, as root.
#   package_in_root.sh VARIANT PACKAGE.deb
set -euo pipefail
VARIANT=$1 package=$2
say() { echo "package-test ($VARIANT): $*"; }
fail() { echo "package-test ($VARIANT): FAILED: $*" >&2; exit 1; }
plugins=/usr/lib/$(uname -m)-linux-gnu/obs-plugins
# Every file of OBS's plug-in folders but the package's own, with its hash.
obs_files() {
    local dir
    for dir in "$plugins" /usr/share/obs; do
        if [ -d "$dir" ]; then find "$dir" -type f; fi
    done | { grep -v corvidhall-broadcast || true; } | sort | xargs -r sha256sum
}
before=$(obs_files)

apt-get -o DPkg::Lock::Timeout=600 update -q >/dev/null
apt-get -o DPkg::Lock::Timeout=600 install -y -q "$package" >/tmp/apt-install.log 2>&1 ||
    { tail -n 30 /tmp/apt-install.log >&2; fail "apt-get install of the package"; }
say "installed $(dpkg-query -W -f="\${Package} \${Version}, depends: \${Depends}" corvidhall-broadcast)"
[ -f "$plugins/corvidhall-broadcast.so" ] || fail "no module in $plugins"
data=/usr/share/obs/obs-plugins/corvidhall-broadcast
[ -x "$data/helper/corvidhall-broadcast-helper" ] || fail "no helper in $data/helper"
[ -f "$data/locale/ru-RU.ini" ] || fail "no texts in $data/locale"
outside=$(dpkg -L corvidhall-broadcast | grep -v -e "^$data" -e "^$plugins/corvidhall-broadcast.so\$" |
    while read -r path; do [ -d "$path" ] || echo "$path"; done)
[ -z "$outside" ] || fail "files outside the plug-in folders: $outside"
tooling=$(dpkg -L corvidhall-broadcast | grep -i -e test -e simulator -e fixture || true)
[ -z "$tooling" ] || fail "test tooling in the package: $tooling"
[ -z "$before" ] && before=$(obs_files)

HOME=$(mktemp -d)
export HOME
tests/package/check_installed_obs.sh --fresh-config --fixture-night
grep -rqs corvidhall "$HOME/.config/obs-studio/logs" || fail "the OBS log does not name the plug-in"

apt-get -o DPkg::Lock::Timeout=600 remove -y -q corvidhall-broadcast >/tmp/apt-remove.log 2>&1 ||
    { tail -n 30 /tmp/apt-remove.log >&2; fail "apt-get remove"; }
if [ -e "$plugins/corvidhall-broadcast.so" ] || [ -e "$data" ]; then fail "files left after removal"; fi
dpkg-query -W -f="\${Status}" obs-studio | grep -q "install ok installed" || fail "obs-studio went with the package"
[ "$(obs_files)" = "$before" ] || fail "OBS's own plug-in files changed: $(diff <(echo "$before") <(obs_files) | head)"
obs --version >/dev/null 2>&1 || fail "obs no longer starts after the removal"
say "removed; OBS's own files as they were"
