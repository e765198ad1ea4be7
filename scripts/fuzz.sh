#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan, LeakSanitizer,
# UBSan with every error fatal) and runs each for FUZZ_SECONDS seconds on its
# committed corpus. New inputs go into a scratch corpus under the build folder
# (build/fuzz/fuzz-work/corpus/), never into fuzz/corpus/; logs and crash
# inputs of each run into a folder of their own (build/fuzz/fuzz-work/runs/),
# so that runs started at the same time do not mix them. Fails when any
# target crashes, leaks, reports undefined behaviour, times out on an input or
# runs out of memory.
#
#   FUZZ_SECONDS=60     seconds per target (make fuzz: 60, make test-fuzz: 5)
#   FUZZ_JOBS=<n>       targets run at the same time (default: CPUs, at most all)
#   FUZZ_TARGETS="a b"  only these targets (names as in fuzz/CMakeLists.txt)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-60}
build=$root/build/fuzz
bin=$build/fuzz-bin
work=$build/fuzz-work

cmake --preset fuzz >/dev/null
# Only the fuzz targets: the rest of the tree is built and tested by the other
# presets.
cmake --build --preset fuzz --target dornak_fuzz_all

all_targets=(fuzz_bind_protocol fuzz_com_param fuzz_addressing fuzz_extract_response fuzz_exchange_frame
             fuzz_protocol_patchers fuzz_transfer_descriptor fuzz_frelmat_readers fuzz_sim_protocol_files
             fuzz_sim_transfer_data fuzz_recordings fuzz_sim_profile fuzz_dornak_steps fuzz_dornak_options)
read -r -a targets <<< "${FUZZ_TARGETS:-${all_targets[*]}}"
jobs=${FUZZ_JOBS:-$(nproc)}

# Corpus folders of a target: its committed seeds, and for the converter's
# readers also the converter's own corpus.
seeds() {
    echo "$root/fuzz/corpus/$1"
    if [ "$1" = fuzz_frelmat_readers ]; then echo "$root/sim/frelmat/fuzz/corpus"; fi
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run=$work/runs/$(date +%Y%m%d-%H%M%S)-$$
logs=$run/logs
artifacts=$run/artifacts
# The targets' scratch files go into the run's own temporary folder, not /tmp.
export TMPDIR=$run/tmp
mkdir -p "$logs" "$artifacts" "$TMPDIR"
run_one() {
    local target=$1
    local scratch=$work/corpus/$target
    mkdir -p "$scratch"
    # shellcheck disable=SC2046
    (cd "$bin" && "./$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$scratch" $(seeds "$target")) \
        >"$logs/$target.log" 2>&1
}

declare -A pid_of=()
failed=()
wait_one() {
    local target=$1
    if wait "${pid_of[$target]}"; then
        echo "fuzz: $target ok ($(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$logs/$target.log" |
            grep -o '[0-9]*$' || echo '?') runs in ${seconds}s)"
    else
        echo "fuzz: $target FAILED, log $logs/$target.log"
        grep -aE 'ERROR|runtime error|SUMMARY|Test unit written' "$logs/$target.log" | head -20 || true
        failed+=("$target")
    fi
}

running=()
for target in "${targets[@]}"; do
    if [ ! -x "$bin/$target" ]; then echo "fuzz: no target $target" >&2; exit 2; fi
    run_one "$target" &
    pid_of[$target]=$!
    running+=("$target")
    if [ "${#running[@]}" -ge "$jobs" ]; then
        wait_one "${running[0]}"
        running=("${running[@]:1}")
    fi
done
for target in "${running[@]}"; do wait_one "$target"; done

if [ "${#failed[@]}" -ne 0 ]; then
    echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]} (reproducers in $artifacts/)"
    exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds}s each without a finding"
