#pragma once
// The two dial tasks the service spawns: `dial_peer_task` for Connect (an endpoint text: parse, route
// through Tor or directly, ban test, handshake and session) and `dial_direct_task` for ConnectAddr
// (a ready address: ban test, room, plain connect, handshake and session). Neither is retried
// and neither records a failure anywhere; only an endpoint dial that fails before its connection is
// open writes its one line to standard error. Until its connection is open, a dial to anyone but a
// configured peer holds one of kMaxDialsInFlight permits (shared.hpp); with none left it ends at
// once, silently, as one beyond `max_peers` does.

#include <cstdint>
#include <memory>
#include <string>

#include "network/service/shared.hpp"

namespace veko {

Task<void> dial_peer_task(std::string endpoint, std::shared_ptr<NetworkShared> shared, std::uint16_t listen_port,
                          bool tor_only);

Task<void> dial_direct_task(PeerAddr peer, std::shared_ptr<NetworkShared> shared, std::uint16_t listen_port);

}  // namespace veko
