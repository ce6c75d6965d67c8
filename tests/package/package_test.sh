#!/usr/bin/env bash
# The Debian package as a club's computer meets it: installed with apt from
# its file into a Debian root seen through a scratch overlay (the shared root
# stays as it was), the module loaded from the system plug-in folder by the
# root's OBS, its helper online, a closed night from a fixture and daybreak,
# then removed again with OBS's own files as they were.
#
#   tests/package/package_test.sh VARIANT PACKAGE.deb
#
# VARIANT: deb12 (a clean Debian 12: OBS arrives with the package's
# dependencies) or obs30 (Debian 13 with its OBS 30.2 installed). Run from the
# top of the repository, as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
VARIANT=${1:?usage: $0 deb12|obs30 PACKAGE.deb}
PACKAGE=$(cd "$(dirname "${2:?usage: $0 VARIANT PACKAGE.deb}")" && pwd)/$(basename "$2")
[ -f "$PACKAGE" ] || { echo "package-test: no $PACKAGE" >&2; exit 1; }
scripts/setup-root.sh "$VARIANT"
# The package's folder inside the root when it lies outside the repository.
case "$PACKAGE" in
"$PWD"/*) ;;
*)
    CH_ROOT_BINDS=$(dirname "$PACKAGE")${CH_ROOT_BINDS:+:$CH_ROOT_BINDS}
    export CH_ROOT_BINDS
    ;;
esac
exec scripts/in-root.sh "$VARIANT" --scratch tests/package/package_in_root.sh "$VARIANT" "$PACKAGE"
