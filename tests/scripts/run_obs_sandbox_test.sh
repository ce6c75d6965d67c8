#!/usr/bin/env bash
# The run command touches only a sandbox of its own: pointed at a folder that
# holds a user's files (or given a root directory through the environment),
# it refuses before building or starting anything, and the files stay as
# they were.
set -euo pipefail
SOURCE_DIR=$1
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

USER_ROOT=$WORK/user-root
mkdir -p "$USER_ROOT"
printf '{"backendURL":"https://club.example","bindings":{"sceneUUID":"s"},"gameId":"g-42"}' \
    >"$USER_ROOT/integration-config.json"
cp "$USER_ROOT/integration-config.json" "$WORK/expected.json"

status=0
CH_OBS_HOME=$USER_ROOT CH_BROADCAST_PROBE_ROOT=$USER_ROOT "$SOURCE_DIR/scripts/run-obs.sh" --fixtures \
    >"$WORK/out.txt" 2>&1 || status=$?
cat "$WORK/out.txt"
[ "$status" -eq 2 ] || { echo "FAIL: expected exit 2 for a folder that is not a sandbox, got $status"; exit 1; }
grep -q "is not a sandbox of this script" "$WORK/out.txt" || { echo "FAIL: no explanation"; exit 1; }
cmp "$USER_ROOT/integration-config.json" "$WORK/expected.json" || { echo "FAIL: the user's file changed"; exit 1; }
[ "$(ls -A "$USER_ROOT")" = "integration-config.json" ] || { echo "FAIL: files were added"; exit 1; }
echo "PASS"
