#pragma once
// Where the node's transaction admission sends its verdicts (rpc/admission.hpp), the same for
// every door: the batched admission of the daemon and the event handler's own when it has none.
//
// An admitted transaction goes on without waiting: a gossiped one as GossipChecked (its sender's
// useful work, recorded in the seen-cache and relayed to every other peer), a local one as
// BroadcastTx. Either is queued only while the network's command channel is less than half full;
// one that is not is counted and left to the relay ledger's next round.
//
// A refused gossiped transaction prints its line (bounded per peer, peer_lines.hpp) and costs its
// sender what the refusal says of it (MempoolError::standing): a bad signature a whole junk unit, a
// refusal for what the transaction is (inputs this node does not have, a fee, a rule of the ledger)
// refused_tx_parts of its size (network/peer/junk_budget.hpp), anything else (room, a race, a
// repeat) nothing. A refused transaction is not recorded as seen: its copies cost their senders
// the same again. A charge of parts the command channel has no room for is kept and sent with the
// next batch's (kHeldChargeSenders senders at most); a bad signature's is sent once.

#include <memory>

#include "network/service/handle.hpp"
#include "node/cluster/events/peer_lines.hpp"
#include "rpc/admission.hpp"

namespace veko {

// The most senders whose charges wait for room in the command channel.
inline constexpr std::size_t kHeldChargeSenders = 4096;

// Sets `cells.relay` and `cells.refused` to the node's.
void set_node_outlet(AdmissionCells& cells, const NetworkHandle& handle, std::shared_ptr<PeerLines> lines);

// What a gossiped transaction refused with `error` (of `bytes` encoded) costs its sender: the
// GossipChecked to send, or nothing.
std::optional<NetworkCommand::GossipChecked> refusal_charge(const SocketAddr& sender, const MempoolError& error,
                                                            std::size_t bytes);

}  // namespace veko
