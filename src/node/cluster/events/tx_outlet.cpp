#include "node/cluster/events/tx_outlet.hpp"

#include <cstdio>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "network/peer/junk_budget.hpp"

namespace veko {

std::optional<NetworkCommand::GossipChecked> refusal_charge(const SocketAddr& sender, const MempoolError& error,
                                                            std::size_t bytes) {
  switch (error.standing()) {
    case MempoolError::Standing::kNotItsOwn:
      return std::nullopt;
    case MempoolError::Standing::kBadSignature:
      return NetworkCommand::GossipChecked{sender, false};
    case MempoolError::Standing::kMayPassLater:
    case MempoolError::Standing::kForGood:
      break;
  }
  NetworkCommand::GossipChecked charge{sender, false};
  charge.parts = refused_tx_parts(bytes);
  return charge;
}

void set_node_outlet(AdmissionCells& cells, const NetworkHandle& handle, std::shared_ptr<PeerLines> lines) {
  cells.relay = [handle](const std::optional<SocketAddr>& source, const std::shared_ptr<const Transaction>& tx) {
    auto queued = source ? handle.try_gossip_checked(*source, true, NetworkMessage::GossipTx{*tx})
                         : handle.broadcast_tx(*tx);
    // A service that is gone takes nothing again: only a busy one is worth another round.
    if (!queued && !source) {
      fmt::print(stderr, "[GossipTx Broadcast] Error al difundir transacción: {}\n", queued.error().message());
    }
    return !queued || *queued;
  };
  cells.refused = [handle, lines = std::move(lines)](std::span<const TxRefusal> refusals) {
    // One report per sender and batch for what its refusals for what they are cost (a batch of a
    // flood is hundreds of them, and a report the command channel has no room for is lost); one per
    // bad signature.
    std::unordered_map<PeerAddr, std::uint64_t, PeerAddrHash> parts;
    for (const TxRefusal& r : refusals) {
      lines->capped_out(r.sender, "  [Mempool] Tx {} rechazada desde {}: {}", r.id, r.sender, r.error);
      auto charge = refusal_charge(r.sender, r.error, r.bytes);
      if (!charge) continue;
      if (charge->parts == 0) {
        (void)handle.try_gossip_checked(std::move(*charge));
      } else {
        parts[r.sender] += charge->parts;
      }
    }
    for (const auto& [sender, total] : parts) {
      NetworkCommand::GossipChecked charge{sender, false};
      charge.parts = total;
      (void)handle.try_gossip_checked(std::move(charge));
    }
  };
}

}  // namespace veko
