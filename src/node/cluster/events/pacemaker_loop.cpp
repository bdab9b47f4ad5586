#include "node/cluster/events/pacemaker_loop.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "node/cluster/events/compact_block.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/worker/hold.hpp"

namespace veko {

std::uint64_t pacemaker_tick_secs(const PacemakerSettings& settings) { return std::max<std::uint64_t>(settings.block_time_secs, 1); }
std::uint64_t pacemaker_timeout_ticks(const PacemakerSettings& settings) {
  return std::max<std::uint64_t>(settings.view_timeout_ticks, 2);
}

namespace {

// The leader's step in a view it has not proposed in yet. True when a block went out.
Task<bool> propose(const SharedCell<ConsensusWorker>& worker, const NetworkHandle& handle, std::uint64_t v,
                   const Hash512& own_id, std::uint64_t now) {
  line_out("[BFT Pacemaker] Turno de liderazgo alcanzado en Vista {} (Validador: {})", View{v}, own_id);
  std::optional<std::expected<std::pair<Block, Vote>, std::string>> made;
  std::uint64_t committed = 0;
  {
    auto w = hold(worker, "worker");
    made.emplace(w->propose_block(now));
    committed = w->committed_height();
  }
  (void)co_await handle.set_local_height(committed);
  auto& proposal = *made;
  if (!proposal) {
    line_out("  [BFT] Error al generar propuesta de bloque: {}", proposal.error());
    co_return false;
  }
  auto& [block, vote] = *proposal;
  line_out("  [BFT] Bloque propuesto: #{} [Hash: {}] | Difundiendo propuesta y voto...", block.header().height,
           block.hash());
  // The block goes out as a compact block only; peers fetch what their mempools lack from here.
  BlockHeader header = block.header();
  Transaction coinbase = block.coinbase();
  std::vector<ShortTxId> short_ids = block_short_tx_ids(block);
  (void)co_await handle.broadcast_compact_block(std::move(header), std::move(coinbase), std::move(short_ids));
  (void)co_await handle.broadcast_vote(std::move(vote));
  co_return true;
}

// A leader's first tick in its view, when it voted in the view before and holds no certificate for
// that vote yet, waits up to `limit` for it, looking every kCertificatePoll. True once the worker
// holds that certificate and is still in view v.
constexpr std::chrono::milliseconds kCertificatePoll{20};

Task<bool> wait_for_certificate(const SharedCell<ConsensusWorker>& worker, const NodeClock& clock, std::uint64_t v,
                                std::chrono::milliseconds limit) {
  if (!clock.pause) co_return false;
  for (std::chrono::milliseconds waited{0}; waited < limit; waited += kCertificatePoll) {
    co_await clock.pause(kCertificatePoll);
    auto w = hold(worker, "worker");
    if (w->view() != v) co_return false;
    if (w->left_view_before(v)) co_return true;
  }
  co_return false;
}

// A view that lasted timeout_ticks (`seen`, as this tick read it): the worker ends its current
// view with this node's timeout vote (members only); the vote and a certificate it completed go
// out. Returns the view entered.
Task<std::uint64_t> time_out(const SharedCell<ConsensusWorker>& worker, const NetworkHandle& handle, std::uint64_t seen) {
  ConsensusWorker::ViewTimeout timeout;
  {
    auto w = hold(worker, "worker");
    timeout = w->time_out_view();
  }
  if (timeout.vote) (void)co_await handle.broadcast_timeout_vote(std::move(*timeout.vote));
  if (timeout.certificate) (void)co_await handle.broadcast_timeout_cert(std::move(*timeout.certificate));
  line_out("[BFT Timeout] Vista {} expiró sin finalizar quórum (líder de vista: {}). Avanzando a Vista {}.", View{seen},
           timeout.leader, View{timeout.view});
  co_return timeout.view;
}

}  // namespace

Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running, NodeClock clock) {
  const std::uint64_t tick_secs = pacemaker_tick_secs(settings);
  const std::uint64_t timeout_ticks = pacemaker_timeout_ticks(settings);
  std::uint64_t ticks_done = 0;
  std::uint64_t observed_view = 0;
  {
    auto w = hold(worker, "worker");
    observed_view = w->view();
  }
  std::uint64_t ticks_in_view = 0;
  std::optional<std::uint64_t> proposed_view;

  while (running->is_set()) {
    co_await clock.sleep_secs(tick_secs);
    if (!running->is_set()) break;
    ++ticks_done;

    std::uint64_t v = 0;
    Hash512 leader;
    Hash512 own_id;
    // A member moves to view v by voting for the block of v - 1, usually a moment before the other
    // votes for that block reach it; it may propose in v only once it has left v - 1 (its
    // certificate, a timeout certificate, or its own timeout of v - 1), as any member may only vote
    // in v then. So when this node voted in v - 1 and does not hold its certificate yet, its first
    // tick in v waits for it, up to half a tick, and proposes once it comes; if it does not, each
    // later tick of the view proposes as soon as the node has left v - 1, until the view times out.
    bool awaiting_certificate = false;
    bool may_propose = false;
    {
      auto w = hold(worker, "worker");
      v = w->view();
      leader = w->leader_of(v);
      own_id = w->validator_id();
      awaiting_certificate = w->awaiting_certificate(v);
      may_propose = w->left_view_before(v);
    }
    const bool is_leader = leader == own_id;
    if (v == observed_view) {
      ++ticks_in_view;
    } else {
      observed_view = v;
      ticks_in_view = 0;
    }
    const std::uint64_t now = clock.unix_seconds();

    if (ticks_in_view >= timeout_ticks) {
      observed_view = co_await time_out(worker, handle, v);
      ticks_in_view = 0;
      continue;  // no round limit at a tick that timed out
    }
    const std::uint64_t remaining = timeout_ticks - ticks_in_view;
    if (is_leader && proposed_view != v && awaiting_certificate && ticks_in_view == 0) {
      // The other votes for the block this node voted for usually come within a fraction of a
      // tick; waiting a whole tick for them would cost most of a view. Half a tick at most, then
      // the tick goes on as before.
      const std::chrono::milliseconds half_tick{std::min<std::uint64_t>(tick_secs, 3600) * 500};
      if (co_await wait_for_certificate(worker, clock, v, half_tick)) may_propose = true;
    }
    if (!is_leader) {
      {
        auto w = hold(worker, "worker");
        leader = w->leader_of(v);
      }
      line_out("[BFT Pacemaker] Vista {} | Esperando propuesta del líder {} (timeout en {} tick(s))", View{v}, leader,
               remaining);
    } else if (proposed_view == v || !may_propose) {
      line_out("[BFT Pacemaker] Líder {} en Vista {} esperando quórum de votos de la red (timeout en {} tick(s))", own_id,
               View{v}, remaining);
    } else if (co_await propose(worker, handle, v, own_id, now)) {
      proposed_view = v;
    }

    if (settings.max_rounds && ticks_done >= *settings.max_rounds) {
      line_out("[BFT Pacemaker] Límite de {} rondas alcanzado. Finalizando daemon ordenadamente...", *settings.max_rounds);
      running->clear();
      co_return;
    }
  }
}

Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running) {
  co_await pacemaker_task(settings, std::move(worker), std::move(handle), std::move(running), NodeClock::system());
}

}  // namespace veko
