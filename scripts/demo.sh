#!/usr/bin/env bash
# `make demo`: the monetary curve's milestones, then a fresh data directory (build/demo-data) with its
# genesis block, and the files genesis wrote.
set -euo pipefail
build=${1:-build}
node="$build/src/node/veko-node"
"$node" curve
echo
data="$build/demo-data"
rm -rf -- "$data"
"$node" init "$data"
(cd "$data" && find . -type f -printf '  %-40p %6s bytes\n' | sort)
