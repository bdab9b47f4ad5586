#!/usr/bin/env bash
# `make demo`: the node's first real command, the monetary curve's milestones.
set -euo pipefail
build=${1:-build}
"$build/src/node/veko-node" curve
