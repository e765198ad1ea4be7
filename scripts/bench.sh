#!/usr/bin/env bash
# Release build with the benchmarks, one run of the benchmark program, and a
# summary table of every figure against its goal.
set -euo pipefail
cd "$(dirname "$0")/.."

# Instant mode with the trace off, whatever the caller's environment says.
unset HALVEN_SIM_TRACE HALVEN_SIM_REALTIME HALVEN_SIM_PROFILE HALVEN_SIM_MEMORY_OUT DORNAK_DEBUG_OUTPUT

cmake --preset bench >/dev/null
cmake --build --preset bench

summary=build/bench/bench/summary.tsv
status=0
build/bench/bench/dornak_bench --summary="$summary" "$@" || status=$?
# The Halven recorder's cost per _writeAndRead (its own program: it loads a
# second copy of the library with the recorder in front of the interface).
build/bench/bench/recorder_bench --summary="$summary" || status=$?

echo
echo "== summary =="
{
    printf 'figure\tmeasured\tgoal\tmet?\n'
    cat "$summary"
} | column -t -s $'\t'
if [ "$status" -ne 0 ]; then
    echo "the benchmark program reported a failure (exit status $status)" >&2
fi
exit "$status"
