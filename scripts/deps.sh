#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and nothing when all are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ make
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  librust-blake3-dev b3sum
  libargon2-dev libssl-dev
  libasio-dev nlohmann-json3-dev libsodium-dev
  libcurl4-openssl-dev ca-certificates openssl microsocks
  python3 curl wrk tor tmux iproute2 util-linux
  clang-16 libclang-rt-16-dev  # make fuzz: libFuzzer and the sanitizer runtimes
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Instalando dependencias: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
