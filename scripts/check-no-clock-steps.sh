#!/usr/bin/env bash
# No test, tool or script of the project sets the machine's clock: a step of
# it is seen by every process on the machine (the test run's own timers, other
# runs, whatever else the host runs), and one killed half-way stays. Tests
# move the clocks of the processes under test with libfaketime instead
# (ObsApp::useWallClockOffset). Fails, naming each place, when code calls
# clock_settime, clock_adjtime, settimeofday, adjtimex, stime or `date -s`.
set -euo pipefail
cd "$(dirname "$0")/.."

pattern='\b(clock_settime|clock_adjtime|settimeofday|adjtimex|stime)[[:space:]]*\(|\bdate[[:space:]]+(-[a-zA-Z]*s\b|--set\b)|\bhwclock[[:space:]]+(-w|--systohc|--set)\b|\btimedatectl[[:space:]]+set-time\b'
# Everything that runs: the programs' and the tests' code, the scripts and CI.
found=$(git grep -nIE "$pattern" -- plugin helper tests tools scripts fuzz .ci CMakeLists.txt cmake \
    ':!scripts/check-no-clock-steps.sh' || true)
if [ -n "$found" ]; then
    echo "check-no-clock-steps: these set the machine's clock; move the clocks of the processes under test" \
        "with libfaketime instead (tests/e2e/obs_app.hpp, useWallClockOffset):" >&2
    echo "$found" >&2
    exit 1
fi
echo "check-no-clock-steps: nothing sets the machine's clock"
