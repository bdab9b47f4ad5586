// veko-node-late-block: the node with a Byzantine leader that sends its block late, for the
// end-to-end tests of consensus under a faulty committee member. It holds a real validator key and
// signs only valid blocks and votes, but:
//   - as the leader of a view v it builds its block and votes for it, and sends neither;
//   - at the first timeout vote of v from another member X it sends the block and its vote to one
//     other member Z alone, then, a moment later, its own timeout vote of v to every member but Z.
//     Z votes for the block and so enters v + 1 without having left v (two votes, no certificate);
//     the rest leave v by timeout with the votes of X and of this member;
//   - it never votes for another member's block: it takes a proposal as a node outside the
//     committee would (checked, executed, kept, no vote), by moving its view past the proposal's
//     first. So no view gets its certificate without every honest member's vote, and no certificate
//     it holds carries its own signature (it would reach the others in the justify of its next
//     block). It sends no certificate it completed either.
// Apart from that it runs the node's own pacemaker and event handler.
//
// Both are compiled here under other names, with this file's WithholdingHandle in place of the
// network handle they send through (the pacemaker's proposal and every vote stop there); this
// file's pacemaker_task and handle_network_event wrap them. Nothing of the node is changed.

#include "node/cluster/events/network_handler.hpp"
#include "node/cluster/events/pacemaker_loop.hpp"

// Everything the two sources below include, first, so that the names they are compiled under
// change only their own text.
#include <algorithm>
#include <chrono>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/events/compact_block.hpp"
#include "node/cluster/events/tx_outlet.hpp"
#include "node/cluster/worker/hold.hpp"

namespace veko::testing {

// The worker's state this member sets as it likes: its view, past a proposal it will not vote for.
class WorkerAccess {
 public:
  static void pass_over(ConsensusWorker& w, std::uint64_t view) { w.view_ = std::max(w.view_, view + 1); }
};

}  // namespace veko::testing

// Outside an anonymous namespace: the sources below take WithholdingHandle as their handle type, and
// their functions keep the linkage they have in the node.
namespace veko::late_block {

using Sent = std::expected<void, NetworkError>;

inline Task<Sent> not_sent() { co_return Sent{}; }

// This member's block of the view it leads, held back until it is played.
struct Withheld {
  std::uint64_t view = 0;
  std::shared_ptr<const BlockHeader> header;
  std::shared_ptr<const Transaction> coinbase;
  std::vector<ShortTxId> short_tx_ids;
  std::optional<Vote> vote;  // this member's, once the pacemaker sends it
  bool played = false;
  // Once played: Z, when the block went to it, whether Z's vote for it has come back, and whether a
  // third member's has (then the block has its certificate, and the play failed).
  Hash512 late_member;
  std::chrono::steady_clock::time_point played_at;
  bool late_vote_seen = false;
  bool third_vote_seen = false;
};

// Z must take the block and the vote before the timeout votes the others send on reach it (X passes
// this member's on at once), and the others must have left the view before Z passes the block and
// the vote on to them, once it has voted. So this member's timeout vote goes out a while after the
// block: a third of the time Z's vote last took to come back, within these bounds (one slow answer
// of a loaded Z must not hold the next vote back past Z's passing the block on).
constexpr std::chrono::milliseconds kFirstTimeoutDelay{10};
constexpr std::chrono::milliseconds kMinTimeoutDelay{5};
constexpr std::chrono::milliseconds kMaxTimeoutDelay{30};

// What the pacemaker and the event handler share; they run on strands of their own. Never held
// together with the worker's lock.
struct LateBlockState {
  std::mutex mutex;
  std::optional<Withheld> withheld;             // guarded by mutex
  std::map<Hash512, PeerAddr> member_sessions;  // guarded by mutex: the session of each proven key
  std::chrono::milliseconds timeout_delay = kFirstTimeoutDelay;  // guarded by mutex
};

inline LateBlockState& late_block_state() {
  static LateBlockState state;
  return state;
}

// The network handle as the pacemaker and the event handler below see it: their own proposal is
// held back, their votes and certificates are dropped, and a timeout vote of the held view waits
// for the play; everything else goes out as the node sends it.
class WithholdingHandle {
 public:
  explicit WithholdingHandle(NetworkHandle inner) : inner_(std::move(inner)) {}

  // Where the handler passes its handle on (the request server, the transaction outlet).
  operator const NetworkHandle&() const { return inner_; }  // NOLINT: implicit on purpose

  Task<Sent> broadcast_compact_block(BlockHeader header, Transaction coinbase, std::vector<ShortTxId> ids) const {
    line_out("[Bizantino] Bloque #{} de la Vista {} retenido", header.height, View{header.view});
    LateBlockState& s = late_block_state();
    const std::lock_guard lock(s.mutex);
    Withheld held;
    held.view = header.view;
    held.header = std::make_shared<const BlockHeader>(std::move(header));
    held.coinbase = std::make_shared<const Transaction>(std::move(coinbase));
    held.short_tx_ids = std::move(ids);
    s.withheld = std::move(held);
    return not_sent();
  }
  Task<Sent> broadcast_vote(Vote vote) const {
    LateBlockState& s = late_block_state();
    const std::lock_guard lock(s.mutex);
    if (s.withheld && !s.withheld->vote && s.withheld->header->hash() == vote.block_hash) s.withheld->vote = std::move(vote);
    return not_sent();
  }
  Task<Sent> broadcast_qc(QuorumCertificate) const { return not_sent(); }
  Task<Sent> broadcast_timeout_vote(TimeoutVote vote) const {
    {
      LateBlockState& s = late_block_state();
      const std::lock_guard lock(s.mutex);
      if (s.withheld && !s.withheld->played && s.withheld->view == vote.view) return not_sent();
    }
    return inner_.broadcast_timeout_vote(std::move(vote));
  }

  Task<Sent> broadcast_timeout_cert(TimeoutCertificate cert) const { return inner_.broadcast_timeout_cert(std::move(cert)); }
  Task<Sent> send_to(PeerAddr peer, NetworkMessage message) const { return inner_.send_to(peer, std::move(message)); }
  Task<Sent> set_local_height(std::uint64_t height) const { return inner_.set_local_height(height); }
  Task<Sent> gossip_checked(PeerAddr source, bool passed, std::optional<NetworkMessage> relay = {}) const {
    return inner_.gossip_checked(source, passed, std::move(relay));
  }
  Task<Sent> gossip_ignored(PeerAddr source) const { return inner_.gossip_ignored(source); }
  Task<Sent> add_known_endpoint(std::string endpoint) const { return inner_.add_known_endpoint(std::move(endpoint)); }
  Task<Sent> connect(std::string endpoint) const { return inner_.connect(std::move(endpoint)); }

 private:
  NetworkHandle inner_;
};

}  // namespace veko::late_block

namespace veko {
using late_block::WithholdingHandle;
}  // namespace veko

// The handler's coroutine frames hold its own anonymous-namespace types; g++ warns of that in any
// included file, for fear of a header in several translation units, which these sources are not.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
#define NetworkHandle WithholdingHandle
#define pacemaker_task honest_pacemaker_task
#define handle_network_event honest_handle_network_event
#include "node/cluster/events/pacemaker_loop.cpp"   // NOLINT(bugprone-suspicious-include)
#include "node/cluster/events/network_handler.cpp"  // NOLINT(bugprone-suspicious-include)
#undef handle_network_event
#undef pacemaker_task
#undef NetworkHandle
#pragma GCC diagnostic pop

namespace veko::late_block {

// The play, at the first timeout vote of the held view from another member X: the block and its
// vote to one member Z picked at random among the others, then, after the timeout delay, this
// member's own timeout vote of the view to every member but Z it has a session with (X included).
Task<void> play_late_block(const TimeoutVote& first, const SharedCell<ConsensusWorker>& worker,
                           const NetworkHandle& handle, const NodeClock& clock) {
  std::optional<TimeoutVote> own_timeout;
  {
    auto w = hold(worker, "worker");
    if (first.validator_id == w->validator_id() || first.view != w->view()) co_return;
    auto signed_vote = w->make_timeout_vote();
    if (!signed_vote) co_return;
    own_timeout = std::move(*signed_vote);
  }
  Withheld held;
  std::optional<std::pair<Hash512, PeerAddr>> late;  // Z: its key and session
  std::vector<PeerAddr> rest;
  std::chrono::milliseconds delay{0};
  {
    LateBlockState& s = late_block_state();
    const std::lock_guard lock(s.mutex);
    if (!s.withheld || s.withheld->played || !s.withheld->vote || s.withheld->view != first.view) co_return;
    std::vector<std::pair<Hash512, PeerAddr>> candidates;
    for (const auto& [id, peer] : s.member_sessions) {
      if (id != first.validator_id) candidates.emplace_back(id, peer);
    }
    if (candidates.empty()) co_return;
    static std::minstd_rand pick(std::random_device{}());
    late = candidates[pick() % candidates.size()];
    for (const auto& [id, peer] : s.member_sessions) {
      if (id != late->first) rest.push_back(peer);
    }
    s.withheld->played = true;
    s.withheld->late_member = late->first;
    s.withheld->played_at = clock.monotonic();
    held = *s.withheld;
    delay = s.timeout_delay;
  }
  NetworkMessage block = NetworkMessage::GossipCompactBlock{held.header, held.coinbase, held.short_tx_ids};
  (void)co_await handle.send_to(late->second, std::move(block));
  NetworkMessage vote = NetworkMessage::GossipVote{std::move(*held.vote)};
  (void)co_await handle.send_to(late->second, std::move(vote));
  if (clock.pause) co_await clock.pause(delay);
  for (const PeerAddr& peer : rest) {
    NetworkMessage timeout = NetworkMessage::GossipTimeoutVote{*own_timeout};
    (void)co_await handle.send_to(peer, std::move(timeout));
  }
  line_out("[Bizantino] Bloque tardío de la Vista {} enviado solo a {} ({}); voto de timeout a los demás {} ms después",
           View{held.view}, late->first, late->second, delay.count());
}

// A vote for the late block from another member. Z's: the play reached Z in time, and the next
// play's delay follows its pace. A third member's: the block got its certificate.
void note_late_vote(const Vote& vote, const NodeClock& clock) {
  std::chrono::milliseconds took{0};
  bool from_z = false;
  {
    LateBlockState& s = late_block_state();
    const std::lock_guard lock(s.mutex);
    Withheld* held = s.withheld ? &*s.withheld : nullptr;
    if (held == nullptr || !held->played || vote.block_hash != held->header->hash() ||
        vote.validator_id == held->vote->validator_id) {
      return;
    }
    from_z = vote.validator_id == held->late_member;
    bool& seen = from_z ? held->late_vote_seen : held->third_vote_seen;
    if (seen) return;
    seen = true;
    if (from_z) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - held->played_at);
      s.timeout_delay = std::clamp(took / 3, kMinTimeoutDelay, kMaxTimeoutDelay);
    }
  }
  if (from_z) {
    line_out("[Bizantino] Z votó el bloque tardío de la Vista {} ({} ms)", View{vote.view}, took.count());
  } else {
    line_out("[Bizantino] Un tercer miembro votó el bloque tardío de la Vista {}: {}", View{vote.view}, vote.validator_id);
  }
}

// Another leader's proposal of this node's view or the next: this node moves past it before the
// handler sees it (at once or held), so that the handler takes it without a vote.
void pass_over(const BlockHeader& header, const SharedCell<ConsensusWorker>& worker) {
  auto w = hold(worker, "worker");
  if (header.proposer == w->validator_id() || header.view < w->view() || header.view > w->view() + 1) return;
  testing::WorkerAccess::pass_over(*w, header.view);
}

// The session of each member's proven key, where the play sends.
void note_session(const NetworkEvent& event) {
  LateBlockState& s = late_block_state();
  if (const auto* e = std::get_if<NetworkEvent::PeerAuthenticated>(&event.value)) {
    const std::lock_guard lock(s.mutex);
    s.member_sessions.insert_or_assign(e->validator_id, e->peer);
  } else if (const auto* e = std::get_if<NetworkEvent::PeerDisconnected>(&event.value)) {
    const std::lock_guard lock(s.mutex);
    std::erase_if(s.member_sessions, [&](const auto& entry) { return entry.second == e->peer; });
  }
}

}  // namespace veko::late_block

namespace veko {

Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running, NodeClock clock) {
  co_await honest_pacemaker_task(std::move(settings), std::move(worker), WithholdingHandle(std::move(handle)),
                                 std::move(running), std::move(clock));
}

Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running) {
  co_await pacemaker_task(std::move(settings), std::move(worker), std::move(handle), std::move(running),
                          NodeClock::system());
}

Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state, const NodeClock& clock) {
  late_block::note_session(event);
  if (const auto* e = std::get_if<NetworkEvent::TimeoutVote>(&event.value)) {
    // Played before the vote is counted here: the late block must reach Z before Z times the view
    // out too.
    co_await late_block::play_late_block(e->vote, worker, handle, clock);
  } else if (const auto* e = std::get_if<NetworkEvent::Vote>(&event.value)) {
    late_block::note_late_vote(e->vote, clock);
  } else if (const auto* e = std::get_if<NetworkEvent::CompactBlock>(&event.value); e && e->header) {
    late_block::pass_over(*e->header, worker);
  } else if (const auto* e = std::get_if<NetworkEvent::Block>(&event.value); e && e->block) {
    late_block::pass_over(e->block->header(), worker);
  }
  const WithholdingHandle withholding(handle);
  co_await honest_handle_network_event(std::move(event), worker, withholding, state, clock);
}

Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state) {
  static const NodeClock kSystemClock = NodeClock::system();
  co_await handle_network_event(std::move(event), worker, handle, state, kSystemClock);
}

}  // namespace veko
