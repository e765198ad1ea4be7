#!/usr/bin/env bash
# make dist: the Win32 zip for host developers, build/dist/Dornak-<version>-win32.zip.
# Builds the win32 and win64 presets, gathers the installed files into one
# flat folder (the 64-bit host side, Dornak64.dll with its import libraries,
# the bridge and dornak64.exe, beside the 32-bit files), zips it, and checks
# the zip: unpacked into a scratch folder, dornak.exe info and dornak.exe demo
# must pass there under Wine, dornak64.exe demo too under Wine's 64-bit
# loader (through the bridge), and the field recorder,
# installed as README.txt says, must record dornak.exe info and give its
# summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

version=$(sed -n 's/^set(DORNAK_PRODUCT_VERSION "\([0-9.]*\)")$/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "dist: no DORNAK_PRODUCT_VERSION in CMakeLists.txt" >&2; exit 1; }
name=Dornak-$version-win32
build=$root/build/win32
zip=$root/build/dist/$name.zip

# ---------------------------------------------------------------- build
cmake --preset win32 >/dev/null
cmake --build --preset win32
cmake --preset win64 >/dev/null
cmake --build --preset win64

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dornak-dist.XXXXXX")
started_wineserver=0
cleanup() {
  if [ "$started_wineserver" = 1 ]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---------------------------------------------------------------- gather
prefix=$scratch/prefix
folder=$scratch/$name
# Stripped: the debug information is DWARF, which MSVC tools cannot read.
cmake --install "$build" --prefix "$prefix" --strip >/dev/null
cmake --install "$root/build/win64" --prefix "$prefix" --strip >/dev/null
mkdir -p "$folder"
data_files=()
for f in data/*; do
  [ "$(basename "$f")" = README.md ] || data_files+=("$(basename "$f")")
done
for f in Dornak.dll Halven.dll Frelmat.dll HalvenRecorder.dll dornak.exe \
         Dornak64.dll DornakBridge32.exe dornak64.exe "${data_files[@]}"; do
  cp "$prefix/bin/$f" "$folder/"
done
cp "$prefix/lib/Dornak.lib" "$prefix/exports/Dornak.def" "$prefix/include/dornak.h" "$folder/"
cp "$prefix/lib/Dornak64.lib" "$prefix/lib/Dornak64.dll.a" "$prefix/exports/Dornak64.def" "$folder/"
# Windows line endings, so that any editor shows the text as written.
title="Dornak $version for 32-bit Windows"
sed -e "s/@VERSION@/$version/" -e "s/@UNDERLINE@/$(printf '%*s' ${#title} '' | tr ' ' =)/" \
    -e 's/$/\r/' dist/README.txt >"$folder/README.txt"

mkdir -p "$(dirname "$zip")"
rm -f "$zip"
(cd "$folder" && zip -q -X "$zip" ./*)

# ---------------------------------------------------------------- check
expected=$(printf '%s\n' Dornak.dll Dornak.lib Dornak.def dornak.h dornak.exe Halven.dll Frelmat.dll \
           HalvenRecorder.dll README.txt Dornak64.dll Dornak64.lib Dornak64.dll.a Dornak64.def DornakBridge32.exe \
           dornak64.exe "${data_files[@]}" | sort)
actual=$(unzip -Z1 "$zip" | sort)
if [ "$expected" != "$actual" ]; then
  echo "dist: $zip does not hold the expected files" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

unpacked=$scratch/unpacked
mkdir -p "$unpacked"
unzip -q "$zip" -d "$unpacked"

export DORNAK_WINEPREFIX=$build/wineprefix
export WINEPREFIX=$DORNAK_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
# One wineserver for both runs; one already serving this prefix (a test run)
# is used and left running.
if wineserver -p 2>/dev/null; then started_wineserver=1; fi
wineboot -i >/dev/null 2>&1 </dev/null || true

for command in info demo; do
  echo "dist: dornak.exe $command from the unpacked zip"
  log=$scratch/$command.log
  if ! (cd "$unpacked" && "$root/cmake/wine-run.sh" "$unpacked/dornak.exe" "$command" </dev/null >"$log" 2>&1); then
    cat "$log"
    echo "dist: dornak.exe $command failed in the unpacked zip" >&2
    exit 1
  fi
  tr -d '\r' <"$log"
done
major=${version%%.*}
grep -q "^library version  $major\$" <(tr -d '\r' <"$scratch/info.log") || { echo "dist: info shows no version $major" >&2; exit 1; }
grep -q 'demo: all steps passed' "$scratch/demo.log" || { echo "dist: the demo did not pass" >&2; exit 1; }

# The 64-bit demo, in a 64-bit prefix (with its 32-bit side for the bridge).
mkdir -p "$root/build/win64/wineprefix"
echo "dist: dornak64.exe demo from the unpacked zip, through the bridge"
if ! (cd "$unpacked" && DORNAK_WINEPREFIX=$root/build/win64/wineprefix WINEPREFIX=$root/build/win64/wineprefix \
        WINEARCH=win64 "$root/cmake/wine-run.sh" "$unpacked/dornak64.exe" demo </dev/null >"$scratch/demo64.log" 2>&1); then
  cat "$scratch/demo64.log"
  echo "dist: dornak64.exe demo failed in the unpacked zip" >&2
  exit 1
fi
tr -d '\r' <"$scratch/demo64.log" | tail -3
grep -q 'demo: all steps passed' "$scratch/demo64.log" || { echo "dist: the 64-bit demo did not pass" >&2; exit 1; }

# The recorder as README.txt installs it: the maker's library (here the
# simulated interface) renamed, the recorder in its place.
recorded=$scratch/recorded
cp -r "$unpacked" "$recorded"
mv "$recorded/Halven.dll" "$recorded/Halven.real.dll"
cp "$recorded/HalvenRecorder.dll" "$recorded/Halven.dll"
echo "dist: dornak.exe info through the recorder, then dornak.exe trace --summary of its recording"
if ! (cd "$recorded" && HALVEN_RECORDER_OUT=recording.jsonl "$root/cmake/wine-run.sh" "$recorded/dornak.exe" info \
        </dev/null >"$scratch/recorded.log" 2>&1 &&
      "$root/cmake/wine-run.sh" "$recorded/dornak.exe" trace --summary recording.jsonl </dev/null >"$scratch/summary.log" 2>&1); then
  cat "$scratch/recorded.log" "$scratch/summary.log" 2>/dev/null
  head -c 2000 "$recorded/recording.jsonl"; ls -la "$recorded"
  echo "dist: the recorder did not record dornak.exe info" >&2
  exit 1
fi
tr -d '\r' <"$scratch/summary.log" | head -3
grep -q '_HvGetInterfaceInfo' "$scratch/summary.log" || { echo "dist: the recording of dornak.exe info lacks its calls" >&2; exit 1; }

echo "dist: $zip ($(unzip -Z1 "$zip" | wc -l) files) checked"
