#!/usr/bin/env bash
# The bridge's three figures under Wine, side by side in one run: the same
# benchmark program as a 32-bit host on Dornak.dll in-process and as a 64-bit
# host on Dornak64.dll through the bridge (bench/bridge_bench.cpp). Appends
# "figure, measured, goal, met?" rows to the summary file given as $1.
set -euo pipefail
cd "$(dirname "$0")/.."
summary=${1:-/dev/stdout}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
cmake --preset win32 >/dev/null && cmake --build --preset win32 >/dev/null
cmake --preset win64 >/dev/null && cmake --build --preset win64 >/dev/null

work=$PWD/build/win64/bridge-bench
out=$PWD/build/win64/out
# The bed: the ready folder, with the simulated interface in instant mode.
# (The do-nothing communication library answers an exchange only from a
# table that its host fills in-process, which a 64-bit host cannot reach; the
# simulated interface costs both sides the same, and the figure is their
# difference.)
rm -rf "$work/sim"
mkdir -p "$work/sim"
cp "$out"/* "$work/sim/"
cp build/win32/bridge-bench/bridge_bench32.exe "$work/bridge_bench64.exe" "$work/sim/"
# A 16 MiB image for the flash figures.
image=$work/image16.s19
[ -f "$image" ] || srec_cat -generate 0x00000000 0x01000000 -repeat-string 'Dornak bridge bench ' -o "$image" >/dev/null

export DORNAK_WINEPREFIX=$PWD/build/win64/wineprefix WINEPREFIX=$PWD/build/win64/wineprefix WINEARCH=win64
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset HALVEN_SIM_TRACE HALVEN_SIM_REALTIME HALVEN_SIM_PROFILE HALVEN_SIM_MEMORY_OUT DORNAK_DEBUG_OUTPUT
root=$PWD
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true
wineboot -i >/dev/null 2>&1 </dev/null || true
bench() {  # folder program arguments...: the program's output line
    local folder=$1
    shift
    (cd "$folder" && "$root/cmake/wine-run.sh" "./$1" "${@:2}" </dev/null | tr -d '\r')
}
best() { sort -g | head -1; }

# Three alternating rounds of the calls; the best of each side counts.
calls32=() calls64=() flash32=() flash64=() poll32=() poll64=() ratios=()
for round in 1 2 3; do
    read -r _ us result32 < <(bench "$work/sim" bridge_bench32.exe "--library=Dornak.dll" calls 5000)
    calls32+=("$us")
    read -r _ us result64 < <(bench "$work/sim" bridge_bench64.exe "--library=Dornak64.dll" calls 5000)
    calls64+=("$us")
    [ "$result32" = "$result64" ] && [ "$result32" -gt 0 ] ||
        { echo "bridge bench: exchanges gave $result32 in-process, $result64 bridged" >&2; exit 1; }
done
# The flash: seven rounds of a pair, the side that runs first alternating;
# the figure is the median of the pairs' ratios (a flash's time swings by
# several per cent with the machine's load, on both sides alike), with their
# spread. The polls' best of each side counts.
for round in 1 2 3 4 5 6 7; do
    order=(32 64)
    [ $((round % 2)) -eq 0 ] && order=(64 32)
    for side in "${order[@]}"; do
        if [ "$side" = 32 ]; then
            read -r _ s us _ _ < <(bench "$work/sim" bridge_bench32.exe "--library=Dornak.dll" flash "$image")
            flash32+=("$s") poll32+=("$us") s32=$s
        else
            read -r _ s us _ _ < <(bench "$work/sim" bridge_bench64.exe "--library=Dornak64.dll" flash "$image")
            flash64+=("$s") poll64+=("$us") s64=$s
        fi
    done
    ratios+=("$(awk -v a="$s64" -v b="$s32" 'BEGIN { printf "%.4f", a / b }')")
done
c32=$(printf '%s\n' "${calls32[@]}" | best) c64=$(printf '%s\n' "${calls64[@]}" | best)
f32=$(printf '%s\n' "${flash32[@]}" | sort -g | sed -n 4p) f64=$(printf '%s\n' "${flash64[@]}" | sort -g | sed -n 4p)
sorted=$(printf '%s\n' "${ratios[@]}" | sort -g)
flash=$(sed -n 4p <<<"$sorted") low=$(head -1 <<<"$sorted") high=$(tail -1 <<<"$sorted")
p32=$(printf '%s\n' "${poll32[@]}" | best) p64=$(printf '%s\n' "${poll64[@]}" | best)
echo "bridge: _writeAndRead ${c32} us in-process, ${c64} us bridged; poll ${p32} / ${p64} us; 16 MiB flash (medians) ${f32} / ${f64} s, ratios of the pairs: ${ratios[*]}"
awk -v c32="$c32" -v c64="$c64" -v p32="$p32" -v p64="$p64" -v flash="$flash" -v low="$low" -v high="$high" 'BEGIN {
    added = c64 - c32; ratio = p64 / p32
    printf "bridge: _writeAndRead added per call (Wine)\t%.1f us\t<= 20 us\t%s\n", added, added <= 20 ? "yes" : "NO"
    printf "bridge: _getOperationStatus during a flash, bridged / in-process (Wine)\t%.2f\t<= 2\t%s\n", ratio, ratio <= 2 ? "yes" : "NO"
    printf "bridge: 16 MiB flash, bridged / in-process (Wine; median of 7 alternating pairs)\t%.3f (pairs %.3f-%.3f)\t<= 1.02\t%s\n", flash, low, high, flash <= 1.02 ? "yes" : "NO"
}' >>"$summary"
