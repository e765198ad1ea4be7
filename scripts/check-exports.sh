#!/usr/bin/env bash
# Checks that a built library exports exactly the names of the .def file and,
# for the Win32 DLL, imports only Windows system DLLs.
set -euo pipefail
format=$1 library=$2 def=$3
# "name = internal" lines export the internal function under name.
expected=$(grep -E '^\s+[A-Za-z_]' "$def" | tr -d ' \t\r' | sed 's/=.*//' | sort)
if [ "$format" = pe ] || [ "$format" = pe64 ]; then
  if [ "$format" = pe ]; then
    dump=$(i686-w64-mingw32-objdump -p "$library")
    grep -q 'file format pei-i386' <<<"$(i686-w64-mingw32-objdump -f "$library")" || { echo "not a PE32 i386 file"; exit 1; }
  else
    dump=$(x86_64-w64-mingw32-objdump -p "$library")
    grep -q 'file format pei-x86-64' <<<"$(x86_64-w64-mingw32-objdump -f "$library")" || { echo "not a PE32+ x86-64 file"; exit 1; }
  fi
  actual=$(awk '/Ordinal\/Name Pointer\] Table/{t=1;next} t && /^[ \t]*\[/{print $NF;next} t{t=0}' <<<"$dump" | sort)
  imports=$(grep 'DLL Name:' <<<"$dump" | awk '{print $3}' | tr 'A-Z' 'a-z' | sort -u)
  allowed='^(kernel32|user32|advapi32|version|msvcrt|ntdll|ws2_32|shell32|ole32|api-ms-win-.*)\.dll$'
  bad=$(grep -v -E "$allowed" <<<"$imports" || true)
  if [ -n "$bad" ]; then echo "imports non-system DLLs: $bad"; exit 1; fi
else
  # i: GNU indirect functions (the recorder's exports)
  actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TtWDdBbRri]$/ {print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
fi
if [ "$expected" != "$actual" ]; then
  echo "export table differs from $def"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(wc -l <<<"$actual") names, as in $(basename "$def")"
