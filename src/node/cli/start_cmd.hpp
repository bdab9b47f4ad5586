#pragma once
// `veko-node start [config] [reward-address]`: settles the configuration and the reward address,
// then runs the validator daemon on a multi-threaded runtime until it stops.
//
// Signals: SIGINT and SIGTERM get one handler for the rest of the process's life, installed before
// the daemon starts (an unhandled SIGINT would end the process at once, mid-write). The first
// signal is latched and the daemon stops in order at its next step boundary or wait; a second one
// while it stops ends the process at once with status 130.
//
// A P2P listener that cannot be set up (a port already taken) stops the daemon before it reports
// itself operational; the run then counts as failed and the process exits with a non-zero status.

#include <optional>
#include <string>

namespace veko {

void start_cmd(std::optional<std::string> config_path, std::optional<std::string> reward_address);

}  // namespace veko
