#!/usr/bin/env bash
# Runs a command inside a Debian root of scripts/setup-root.sh (obs30: OBS 30.2
# on Qt 6.8; obs32: OBS 32.2 on Qt 6.11), as root, in a private mount namespace: proc, /sys,
# /dev, a fresh /run and a fresh /tmp are mounted for the command and vanish
# with it; no systemd is involved. The repository is bind-mounted at its own
# path, so build directories made inside the root work from the host too,
# and the command starts in the current directory when that lies in the
# repository (else at its top).
#
#   scripts/in-root.sh VARIANT [--no-repo] [--scratch] CMD ARGS…
#
# --scratch: the command sees the root through an overlay whose changes live
# in memory and vanish with it (a package installed and removed by a test
# leaves the shared root as it was).
#
# The environment is cleared except CH_*, GTEST_*, CTEST_*, CCACHE_* and TERM. The
# root shares the host's network namespace: X servers inside must choose
# their display with -displayfd (scripts/lib.sh start_xvfb does). More host
# folders can be bind-mounted at their own paths with CH_ROOT_BINDS
# (colon-separated).
set -euo pipefail
# shellcheck source=scripts/lib.sh
source "$(dirname "$0")/lib.sh"
REPO=$(cd "$(dirname "$0")/.." && pwd)
VARIANT=${1:-}
ROOT=$(root_dir "$VARIANT") || { echo "usage: $0 obs30|obs32|deb12 [--no-repo] [--scratch] CMD [ARGS...]" >&2; exit 2; }
shift

BIND_REPO=1
SCRATCH=0
while [ "$#" -gt 0 ]; do
    case "$1" in
    --no-repo) BIND_REPO=0 ;;
    --scratch) SCRATCH=1 ;;
    *) break ;;
    esac
    shift
done
[ "$#" -ge 1 ] || { echo "usage: $0 $VARIANT [--no-repo] [--scratch] CMD [ARGS...]" >&2; exit 2; }
[ -d "$ROOT/etc" ] || { echo "in-root: no root at $ROOT; run scripts/setup-root.sh $VARIANT" >&2; exit 1; }

BINDS=()
WORKDIR=/
if [ "$BIND_REPO" = 1 ]; then
    BINDS+=("$REPO")
    case "$PWD/" in "$REPO"/*) WORKDIR=$PWD ;; *) WORKDIR=$REPO ;; esac
fi
if [ -n "${CH_ROOT_BINDS:-}" ]; then
    IFS=: read -r -a extra <<<"$CH_ROOT_BINDS"
    for dir in "${extra[@]}"; do
        [ -n "$dir" ] && BINDS+=("$(cd "$dir" && pwd)")
    done
fi

ENVIRONMENT=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
    DEBIAN_FRONTEND=noninteractive)
while IFS= read -r -d '' pair; do
    case "$pair" in CH_OBS30_* | CH_OBS32_* | CH_DEB12_* | CH_ROOT_BINDS=* | CH_BUILD_LOCK=*) ;; CH_* | GTEST_* | CTEST_* | CCACHE_* | TERM=*) ENVIRONMENT+=("$pair") ;; esac
done < <(env -0)

# shellcheck disable=SC2016
exec unshare --mount --propagation private -- /bin/bash -ec '
    root=$1 workdir=$2 scratch=$3 nbinds=$4
    shift 4
    if [ "$scratch" = 1 ]; then
        # /mnt of this mount namespace only.
        mount -t tmpfs -o size=8g tmpfs /mnt
        mkdir /mnt/upper /mnt/work /mnt/root
        mount -t overlay overlay -o "lowerdir=$root,upperdir=/mnt/upper,workdir=/mnt/work" /mnt/root
        root=/mnt/root
    fi
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    for _ in $(seq "$nbinds"); do
        mkdir -p "$root$1"
        mount --bind "$1" "$root$1"
        shift
    done
    nenv=$1
    shift
    env=("${@:1:$nenv}")
    shift "$nenv"
    exec chroot "$root" /usr/bin/env -i "${env[@]}" /bin/sh -c "cd \"\$0\" && exec \"\$@\"" "$workdir" "$@"
' sh "$ROOT" "$WORKDIR" "$SCRATCH" "${#BINDS[@]}" "${BINDS[@]}" "${#ENVIRONMENT[@]}" "${ENVIRONMENT[@]}" "$@"
