// veko-node-byzantine: the node with a Byzantine pacemaker, for the end-to-end tests of consensus
// under a faulty committee member. It holds a real validator key and signs only valid blocks, but
// as soon as it holds the certificate of a view w, it proposes at the first view after w + 1 that
// it leads, on that certificate, ahead of the leader of w + 1 (whose block its own vote no longer
// counts for). Apart from that it runs the node's own pacemaker, event handler and everything else.
//
// The node's pacemaker source is compiled here under another name, so that this file's
// pacemaker_task runs it and the rushing loop side by side; nothing of the node is changed.

#include "node/cluster/events/pacemaker_loop.hpp"

#define pacemaker_task honest_pacemaker_task
#include "node/cluster/events/pacemaker_loop.cpp"  // NOLINT(bugprone-suspicious-include)
#undef pacemaker_task

#include <asio/this_coro.hpp>

namespace veko::testing {

// The worker's state a Byzantine member sets as it likes: its view, and the claim that it timed
// out every view before it.
class WorkerAccess {
 public:
  static void rush_to(ConsensusWorker& w, std::uint64_t view) {
    w.view_ = view;
    w.left_by_timeout_ = view - 1;
  }
};

}  // namespace veko::testing

namespace veko {
namespace {

constexpr std::chrono::milliseconds kRushPoll{10};

// Every certificate this node comes to hold sends it to the next view it leads past the one after.
Task<void> rush_loop(SharedCell<ConsensusWorker> worker, NetworkHandle handle, std::shared_ptr<RunningFlag> running,
                     NodeClock clock) {
  std::uint64_t rushed_from = 0;  // the certificate view last rushed from, + 1
  while (running->is_set()) {
    co_await clock.pause(kRushPoll);
    std::optional<std::uint64_t> target;
    Hash512 own_id;
    {
      auto w = hold(worker, "worker");
      const std::uint64_t certified = w->high_qc().view;
      if (certified + 1 <= rushed_from || !w->is_member()) continue;
      rushed_from = certified + 1;
      own_id = w->validator_id();
      for (std::uint64_t v = certified + 2; v <= certified + 1 + w->committee().size(); ++v) {
        if (w->leader_of(v) != own_id) continue;
        if (v > w->view()) {
          testing::WorkerAccess::rush_to(*w, v);
          target = v;
        }
        break;
      }
    }
    if (!target) continue;
    line_out("[Bizantino] Propuesta adelantada a la Vista {}", View{*target});
    (void)co_await propose(worker, handle, *target, own_id, clock.unix_seconds());
  }
}

}  // namespace

Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running, NodeClock clock) {
  const AsyncExecutor ex = co_await asio::this_coro::executor;
  (void)spawn(ex, rush_loop(worker, handle, running, clock));
  co_await honest_pacemaker_task(std::move(settings), std::move(worker), std::move(handle), std::move(running),
                                 std::move(clock));
}

Task<void> pacemaker_task(PacemakerSettings settings, SharedCell<ConsensusWorker> worker, NetworkHandle handle,
                          std::shared_ptr<RunningFlag> running) {
  co_await pacemaker_task(std::move(settings), std::move(worker), std::move(handle), std::move(running),
                          NodeClock::system());
}

}  // namespace veko
