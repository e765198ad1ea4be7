#!/bin/sh
# Runs a Windows program under Wine with the build's own prefix. The prefix
# lives beside the build (DORNAK_WINEPREFIX, else build/win32/wineprefix).
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="${DORNAK_WINEPREFIX:-$here/build/win32/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
