/*
 * Filters one seed directory reply down to the endpoints to dial now. Each taken endpoint is
 * marked known, so no later reply can bring it again.
 */
#include "node/cluster/daemon/seed_endpoints.hpp"

#include "node/cluster/daemon/daemon.hpp"

namespace veko {

void SeedEndpoints::know(std::span<const std::string> endpoints) {
  for (const std::string& endpoint : endpoints) known_.insert(endpoint);
}

std::vector<std::string> SeedEndpoints::take(std::span<const std::string> listed,
                                             std::chrono::steady_clock::time_point now) {
  std::vector<std::string> taken;
  for (const std::string& endpoint : listed) {
    // This is a break, not a continue: once the reply's quota or the lifetime learnt cap is
    // reached, the rest of the list stays unknown for a later reply.
    if (taken.size() >= PeerExchange::kDialsPerAnswer || learnt_ >= kMaxLearnt) break;
    if (tor_only_ && !is_onion_address(endpoint)) continue;
    if (known_.contains(endpoint)) continue;
    // The texts the known-peer store would keep, as peer exchange takes them: one line of peers.db.
    if (!is_storable_endpoint(endpoint) || !rules_.dialable(endpoint)) continue;
    // The dial budget is asked only after every filter has passed, so filtered entries never spend
    // it; a refusal ends the whole reply.
    if (!rules_.take_dial(now)) break;
    known_.insert(endpoint);
    ++learnt_;
    taken.push_back(endpoint);
  }
  return taken;
}

}  // namespace veko
