#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent:
# it does nothing when every package is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ make git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  wine wine32:i386 wine64
  nlohmann-json3-dev libcli11-dev libedit-dev srecord zip unzip python3
  python3-pytest python3-venv python3-setuptools python3-wheel
  clang libclang-rt-14-dev llvm lld
  tshark
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# wine32 is an i386 package: the architecture must be known to dpkg first.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  added_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
# Nothing may ask a question: wireshark-common (tshark) would ask whether
# non-superusers may capture packets; the answer is no, given beforehand.
# sudo drops the caller's environment, so the frontend is passed through env.
apt_env=(env DEBIAN_FRONTEND=noninteractive)
echo 'wireshark-common wireshark-common/install-setuid boolean false' | "${sudo_cmd[@]}" debconf-set-selections
"${sudo_cmd[@]}" "${apt_env[@]}" apt-get update -qq
"${sudo_cmd[@]}" "${apt_env[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
