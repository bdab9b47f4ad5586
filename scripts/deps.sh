#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and nothing when all are present.
# Every test runs once this has succeeded (a test that finds a program missing is skipped, and CI
# counts a skip as a failure), so a failed install step stops here with its reason.
set -euo pipefail

die() {
  echo "Error: $*" >&2
  exit 1
}

packages=(
  cmake ninja-build g++ make ccache
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev
  librust-blake3-dev b3sum
  libargon2-dev libssl-dev
  libasio-dev nlohmann-json3-dev libsodium-dev
  libcurl4-openssl-dev ca-certificates openssl microsocks
  python3 curl wrk tor tmux iproute2 util-linux mount
  nodejs
  clang-16 libclang-rt-16-dev  # make fuzz: libFuzzer and the sanitizer runtimes
  valgrind  # scripts/pqc-ct-check.sh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
# npm comes with some Node.js builds and is a Debian package of its own for others.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Instalando dependencias: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq || die "apt-get update falló"
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    die "no se pudieron instalar: ${missing[*]}"
fi

# The peer of the wire interop test (tests/interop): the npm packages pinned by its lock file, installed
# again whenever the lock file is newer than the installed tree.
interop="$(cd "$(dirname "$0")/.." && pwd)/tests/interop"
if [ ! -f "$interop/node_modules/.package-lock.json" ] || [ "$interop/package-lock.json" -nt "$interop/node_modules/.package-lock.json" ]; then
  echo "Instalando paquetes npm de tests/interop"
  (cd "$interop" && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
    die "npm ci falló en tests/interop (la prueba de interoperabilidad lo necesita)"
fi
