#include "node/cluster/events/tx_outlet.hpp"

#include <cstdio>
#include <mutex>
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
  // What senders' refusals cost that the command channel had no room for yet. A flood keeps the
  // channel busy, and a charge dropped there would let the flooder escape it: it goes again with
  // the next batch's refusals. At most kHeldChargeSenders senders wait; a new one past that is
  // dropped.
  struct HeldCharges {
    std::mutex mutex;
    std::unordered_map<PeerAddr, std::uint64_t, PeerAddrHash> parts;
  };
  cells.refused = [handle, lines = std::move(lines), held = std::make_shared<HeldCharges>()](
                      std::span<const TxRefusal> refusals) {
    // One report per sender and batch for what its refusals for what they are cost (a batch of a
    // flood is hundreds of them); one per bad signature.
    std::lock_guard lock(held->mutex);
    auto& parts = held->parts;
    for (const TxRefusal& r : refusals) {
      lines->capped_out(r.sender, "  [Mempool] Tx {} rechazada desde {}: {}", r.id, r.sender, r.error);
      auto charge = refusal_charge(r.sender, r.error, r.bytes);
      if (!charge) continue;
      if (charge->parts == 0) {
        (void)handle.try_gossip_checked(std::move(*charge));
      } else if (auto it = parts.find(r.sender); it != parts.end()) {
        it->second += charge->parts;
      } else if (parts.size() < kHeldChargeSenders) {
        parts.emplace(r.sender, charge->parts);
      }
    }
    for (auto it = parts.begin(); it != parts.end();) {
      NetworkCommand::GossipChecked charge{it->first, false};
      charge.parts = it->second;
      auto queued = handle.try_gossip_checked(std::move(charge));
      // Kept only while the channel is busy; a service that is gone takes nothing again.
      it = (queued && !*queued) ? std::next(it) : parts.erase(it);
    }
  };
}

}  // namespace veko
