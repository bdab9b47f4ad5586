#!/usr/bin/env bash
# The node's main job today: hashing demo until the executable lands.
set -euo pipefail
build=${1:-build}
if [ -x "$build/src/node/veko-node" ]; then
  "$build/src/node/veko-node" curve
else
  echo "veko-node todavía no está construido"
fi
