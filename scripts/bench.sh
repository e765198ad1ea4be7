#!/usr/bin/env bash
# Release builds with the benchmarks, one run of the benchmark program
# natively and of the ratio program of the Win32 build under Wine, and a
# summary table of every figure against its goal.
set -euo pipefail
cd "$(dirname "$0")/.."

# Instant mode with the trace off, whatever the caller's environment says.
unset HALVEN_SIM_TRACE HALVEN_SIM_REALTIME HALVEN_SIM_PROFILE HALVEN_SIM_MEMORY_OUT DORNAK_DEBUG_OUTPUT

cmake --preset bench >/dev/null
cmake --build --preset bench

# The downloads' temporary files, and the converted flash files that the
# library leaves where the converter wrote them (16 MiB each), go to a
# folder of the run's own, on the same disk as the build, removed at the end.
run_tmp=$PWD/build/bench/run-tmp
rm -rf "$run_tmp"
mkdir -p "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp

summary=$PWD/build/bench/bench/summary.tsv
status=0
build/bench/bench/dornak_bench --summary="$summary" "$@" || status=$?
# The Halven recorder's cost per _writeAndRead (its own program: it loads a
# second copy of the library with the recorder in front of the interface).
build/bench/bench/recorder_bench --summary="$summary" || status=$?

# The Win32 build under Wine: the call-overhead and polling ratios of the
# same scenarios, with a prefix and one wineserver of its own for the run.
cmake --preset win32-bench >/dev/null
cmake --build --preset win32-bench
export DORNAK_WINEPREFIX=$PWD/build/win32-bench/wineprefix
mkdir -p "$DORNAK_WINEPREFIX"
wine_env=(env WINEPREFIX="$DORNAK_WINEPREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=")
"${wine_env[@]}" wineserver -k >/dev/null 2>&1 || true
"${wine_env[@]}" wineserver -p
"${wine_env[@]}" wineboot -i >/dev/null 2>&1 </dev/null || true
echo
cmake/wine-run.sh build/win32-bench/bench/dornak_ratio_bench.exe --label="Win32 under Wine" --summary="$summary" ||
    status=$?
"${wine_env[@]}" wineserver -k || true
bash bridge/bench.sh "$summary" || status=$?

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
