#pragma once
// One process, one command: parse the arguments and run the handler of that command.

#include <span>

#include "node/cli/command_line.hpp"

namespace veko {

// Runs the handler of `command`; a command without a handler prints the help text, like any word
// that is not a command.
void dispatch(const Command& command);

// What the command thread runs: the process arguments (fatal when one is not text), then dispatch.
void run_command(int argc, const char* const* argv);

}  // namespace veko
