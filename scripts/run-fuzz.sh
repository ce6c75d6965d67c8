#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan) and runs each one for a bounded time.
#   scripts/run-fuzz.sh [--seconds N] TARGET...
# N (default 60) is the time of each target. New inputs that a run finds stay in the build's corpus
# directory (CH_BUILD_ROOT, default build/, then fuzz/corpus/TARGET) and are read again by the next run; the
# seeds in fuzz/corpus/TARGET are read, never written. A crashing input is kept in fuzz/artifacts/TARGET/
# under the build directory and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
targets=()
while [ $# -gt 0 ]; do
    case $1 in
    --seconds)
        seconds=$2
        shift 2
        ;;
    -*)
        echo "run-fuzz: unknown option $1" >&2
        exit 2
        ;;
    *)
        targets+=("$1")
        shift
        ;;
    esac
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "usage: scripts/run-fuzz.sh [--seconds N] TARGET..." >&2
    exit 2
fi

BUILD=${CH_BUILD_ROOT:-build}/fuzz
mkdir -p "$BUILD"
cmake -S fuzz --preset fuzz -B "$BUILD" \
    >"$BUILD/configure.log"
cmake --build "$BUILD" -j "${CH_JOBS:-$(nproc)}" --target "${targets[@]}"

# One target a core, each for its whole time: on two cores three targets take
# two rounds instead of three.
fuzz_one() {
    local target=$1 corpus artifacts inputs
    corpus=$BUILD/corpus/$target
    artifacts=$BUILD/artifacts/$target
    mkdir -p "$corpus" "$artifacts"
    inputs=("$corpus")
    [ -d "fuzz/corpus/$target" ] && inputs+=("fuzz/corpus/$target")
    "$BUILD/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "${inputs[@]}" 2>"$BUILD/$target.log"
}
at_once=${CH_JOBS:-$(nproc)}
failed=()
for ((first = 0; first < ${#targets[@]}; first += at_once)); do
    round=("${targets[@]:first:at_once}")
    jobs=()
    for target in "${round[@]}"; do
        echo "== fuzz $target for ${seconds}s"
        fuzz_one "$target" &
        jobs+=("$!")
    done
    for i in "${!round[@]}"; do
        target=${round[$i]}
        if wait "${jobs[$i]}"; then
            echo "-- $target"
            grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$BUILD/$target.log" || true
        else
            tail -n 60 "$BUILD/$target.log"
            echo "run-fuzz: $target failed, inputs in $BUILD/artifacts/$target" >&2
            failed+=("$target")
        fi
    done
done
[ ${#failed[@]} -eq 0 ]
