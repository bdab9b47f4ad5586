#!/usr/bin/env bash
# `make demo`: the monetary curve's milestones, then a fresh data directory with its genesis block.
set -euo pipefail
build=${1:-build}
node="$build/src/node/veko-node"
"$node" curve
echo
data=$(mktemp -d "${TMPDIR:-/tmp}/veko-demo.XXXXXX")
trap 'rm -rf "$data"' EXIT
"$node" init "$data/veko_data"
