#!/usr/bin/env bash
# `veko-node curve` prints the milestone table byte for byte (hand-written golden file) and ends
# with status 0; words after the command change nothing.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
golden=$VEKO_ROOT/testdata/node/curve.txt

case_name "curve"
run_node curve
expect_status 0
expect_stdout_file "$golden"
expect_stderr_empty

case_name "curve con argumentos de más"
run_node curve 300 extra
expect_status 0
expect_stdout_file "$golden"

e2e_done
