#pragma once
// `veko-node start [config] [reward-address]`: settles the configuration and the reward address,
// then runs the validator daemon on a multi-threaded runtime until it stops.
//
// Signals: SIGINT and SIGTERM get one handler for the rest of the process's life, installed before
// the daemon starts (an unhandled SIGINT would end the process at once, mid-write). The first
// signal is latched and the daemon stops in order at its next step boundary or wait; a second one
// while it stops ends the process at once with status 130.
//
// Every start that fails (a configuration that does not load, a refused reward address, a daemon
// start-up error, a P2P listener that cannot be set up) prints its reason and then counts as a
// failed run: the process exits with a non-zero status. Ctrl+C and the round limit end with 0.

#include <optional>
#include <string>

namespace veko {

void start_cmd(std::optional<std::string> config_path, std::optional<std::string> reward_address);

}  // namespace veko
