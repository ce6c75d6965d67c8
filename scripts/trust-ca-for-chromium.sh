#!/usr/bin/env bash
# Makes HOME a home in which Chromium trusts CA (a PEM file) for websites: an NSS
# database in HOME/.pki/nssdb, where Chromium on Linux reads the certificates its
# user added. Run Chromium with HOME set to it; nothing of the real home changes.
#
#   scripts/trust-ca-for-chromium.sh HOME CA
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 HOME CA" >&2; exit 2; }
home=$1
ca=$2
[ -f "$ca" ] || { echo "trust-ca-for-chromium: no CA file $ca" >&2; exit 1; }
db=$home/.pki/nssdb
mkdir -p "$db"
[ -f "$db/cert9.db" ] || certutil -N -d "sql:$db" --empty-password
# "C,,": a CA trusted to issue server certificates, nothing else.
certutil -A -d "sql:$db" -t "C,," -n corvidhall-game-backend -i "$ca"
