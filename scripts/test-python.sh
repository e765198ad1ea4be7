#!/usr/bin/env bash
# The Python package's tests: installs python/ into a fresh venv under build/
# (offline, as a user would: pip install ./python) and runs python/tests with
# pytest against the native build's library and the simulated interface.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${DORNAK_LIBRARY:-$root/build/native/out}

# Debian's python3 carries python3-pytest; a python3 found first on PATH (a
# pyenv one, say) may not. The first one with pytest and venv is taken.
python=""
for candidate in /usr/bin/python3 "$(command -v python3 || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c "import pytest, venv, ensurepip" 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "test-python: no python3 with pytest and venv (Debian: python3-pytest python3-venv)" >&2
  exit 1
fi

venv=$root/build/python-venv
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
PIP_NO_INDEX=1 "$venv/bin/pip" install --quiet --disable-pip-version-check "$root/python"

# From build/, not python/: the tests must import the installed package.
# Their temporary files, and the converted flash files that the library
# leaves where the converter wrote them, go to a folder of their own that
# is removed afterwards.
cd "$root/build"
scratch=$root/build/python-tmp
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
status=0
TMPDIR=$scratch DORNAK_LIBRARY=$out "$venv/bin/python" -m pytest -p no:cacheprovider -q "$root/python/tests" || status=$?
if [ "$status" -eq 5 ]; then
  echo "test-python: pytest collected no tests in python/tests; that is a failure, not a pass" >&2
  exit 1
fi
exit "$status"
