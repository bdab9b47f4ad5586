// The pacemaker on a fake clock: every sleep is one tick the test gives.
#include "node/cluster/events/pacemaker_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "consensus-types/qc.hpp"
#include "crypto-hash/hash512.hpp"
#include "node/cluster/events/network_cluster_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko::testing {
namespace {

Task<void> wait_tick(std::shared_ptr<Receiver<int>> ticks) { (void)co_await ticks->recv(); }

// A pacemaker over one node's worker and a fake handle; its sleeps end when the test ticks.
class PacemakerRig {
 public:
  PacemakerRig(TestNode& node, PacemakerSettings settings) : net_(node) {
    auto [tx, rx] = make_channel<int>(1024);
    ticks_tx_.emplace(std::move(tx));
    ticks_rx_ = std::make_shared<Receiver<int>>(std::move(rx));
    NodeClock clock = net_.clock;
    clock.sleep_secs = [this](std::uint64_t secs) {
      slept_.push_back(secs);
      return wait_tick(ticks_rx_);
    };
    clock.pause = [this](std::chrono::milliseconds d) -> Task<void> {
      paused_ += d;
      if (on_pause_) on_pause_(paused_);
      co_return;
    };
    task_ = spawn(net_.io, pacemaker_task(settings, net_.worker, net_.network(), running_, std::move(clock)));
    settle();
  }
  ~PacemakerRig() {
    task_.cancel();
    settle();
  }

  // One tick: the commands the pacemaker queued and its standard output.
  std::pair<Lines, Lines> tick() {
    net_.time->advance(1);
    ::testing::internal::CaptureStdout();
    (void)ticks_tx_->try_send(1);
    settle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    return {describe_all(net_.take_commands()), split_lines(out)};
  }
  void settle() {
    net_.io.restart();
    while (net_.io.poll() > 0) {
    }
  }

  std::uint64_t view() { return net_.worker->lock().value()->view(); }
  void set_view(std::uint64_t v) { WorkerAccess::set_view(*net_.worker->lock().value(), v); }
  // This node's vote in `view` for some block, recorded as its own voting would record it.
  void record_own_vote(std::uint64_t view) {
    auto w = net_.worker->lock().value();
    const Hash512 block = hash512(std::string_view("some block"));
    auto signature = key_of(w->validator_id()).sign(vote_digest(block, view, 1).span());
    ASSERT_TRUE(signature.has_value());
    Vote vote{block, view, 1, w->validator_id(), std::move(*signature)};
    ASSERT_TRUE(WorkerAccess::block_tree(*w).add_vote(vote, w->committee()).has_value());
  }
  // Another member's timeout vote, as the event handler hands it to the worker.
  void receive_timeout_vote(const TimeoutVote& vote) {
    ASSERT_TRUE(net_.worker->lock().value()->on_timeout_vote(vote).has_value());
  }
  // Called after every short wait within a tick, with the time waited so far.
  void on_pause(std::function<void(std::chrono::milliseconds)> f) { on_pause_ = std::move(f); }
  std::chrono::milliseconds paused() const { return paused_; }
  // A certificate of `view` becomes the worker's highest, as a quorum of votes would make it.
  void certify(std::uint64_t view) {
    QuorumCertificate qc{{}, hash512(std::string_view("some block")), view, 1};
    WorkerAccess::block_tree(*net_.worker->lock().value()).raise_high_qc(qc);
  }
  bool finished() const { return task_.is_finished(); }
  RunningFlag& running() { return *running_; }
  const std::vector<std::uint64_t>& slept() const { return slept_; }

 private:
  FakeNet net_;
  std::optional<Sender<int>> ticks_tx_;
  std::shared_ptr<Receiver<int>> ticks_rx_;
  std::shared_ptr<RunningFlag> running_ = std::make_shared<RunningFlag>();
  std::vector<std::uint64_t> slept_;
  std::chrono::milliseconds paused_{0};
  std::function<void(std::chrono::milliseconds)> on_pause_;
  TaskHandle task_;
};

std::string waiting(std::uint64_t view, std::uint8_t leader, std::uint64_t remaining) {
  return fmt::format("[BFT Pacemaker] Vista View({}) | Esperando propuesta del líder {} (timeout en {} tick(s))", view,
                     validator_id(leader), remaining);
}
std::string timed_out(std::uint64_t view, std::uint8_t leader, std::uint64_t next) {
  return fmt::format("[BFT Timeout] Vista View({}) expiró sin finalizar quórum (líder de vista: {}). Avanzando a Vista View({}).",
                     view, validator_id(leader), next);
}

class PacemakerTest : public FastDirTest {
 protected:
  std::unique_ptr<TestNode> make_node(const std::string& name, std::uint8_t key, const ValidatorSet& committee) {
    DataDir d = dir() / name;
    std::filesystem::create_directories(d);
    init_data_dir(d, funded_genesis_state());
    return std::make_unique<TestNode>(d, NodeSetup(committee, key));
  }
};

// Member 1 of four, never the leader in the views below. A view first seen at a tick, and a view
// entered by this node's own timeout, each time out at the third tick after that tick. (Member 2
// timed both views out already: with it, more than a faulty member's weight has left them.)
TEST_F(PacemakerTest, ViewsTimeOutAtTheThirdTickAfterTheyBegin) {
  auto node = make_node("n", 1, committee_of({1, 2, 3, 4}));
  PacemakerRig rig(*node, PacemakerSettings{});
  ASSERT_EQ(rig.view(), 1u);
  EXPECT_EQ(rig.tick().second, Lines{waiting(1, 2, 2)});

  rig.set_view(6);  // as a certificate would
  rig.receive_timeout_vote(signed_timeout_vote(6, 0, 2));
  rig.receive_timeout_vote(signed_timeout_vote(7, 0, 2));
  EXPECT_EQ(rig.tick().second, Lines{waiting(6, 3, 3)});
  EXPECT_EQ(rig.tick().second, Lines{waiting(6, 3, 2)});
  EXPECT_EQ(rig.tick().second, Lines{waiting(6, 3, 1)});
  auto [commands, out] = rig.tick();
  EXPECT_EQ(commands, Lines{"BroadcastTimeoutVote(6)"});
  EXPECT_EQ(out, Lines{timed_out(6, 3, 7)});
  EXPECT_EQ(rig.view(), 7u);

  EXPECT_EQ(rig.tick().second, Lines{waiting(7, 4, 2)});
  EXPECT_EQ(rig.tick().second, Lines{waiting(7, 4, 1)});
  EXPECT_EQ(rig.tick().second, Lines{timed_out(7, 4, 8)});
  EXPECT_EQ(rig.slept(), (std::vector<std::uint64_t>(9, 4)));
}

// A member whose view no other member has timed out stays in it, its timeout vote sent again at
// every timeout, until another member's vote shows the view over.
TEST_F(PacemakerTest, AMemberAloneStaysInItsView) {
  auto node = make_node("n", 1, committee_of({1, 2, 3, 4}));
  PacemakerRig rig(*node, PacemakerSettings{});
  for (int round = 0; round < 2; ++round) {
    (void)rig.tick();
    (void)rig.tick();
    auto [commands, out] = rig.tick();
    EXPECT_EQ(commands, Lines{"BroadcastTimeoutVote(1)"});
    EXPECT_EQ(out, Lines{timed_out(1, 2, 1)});
    EXPECT_EQ(rig.view(), 1u);
  }
  rig.receive_timeout_vote(signed_timeout_vote(1, 0, 3));
  (void)rig.tick();
  (void)rig.tick();
  EXPECT_EQ(rig.tick().second, Lines{timed_out(1, 2, 2)});
}

// max_rounds 5 with the fifth tick a timeout: no limit check at that tick, the end at the sixth.
TEST_F(PacemakerTest, RoundLimitSkipsATimeoutTick) {
  auto node = make_node("n", 1, committee_of({1, 2, 3, 4}));
  PacemakerSettings settings;
  settings.max_rounds = 5;
  settings.view_timeout_ticks = 5;
  PacemakerRig rig(*node, settings);
  rig.receive_timeout_vote(signed_timeout_vote(1, 0, 2));
  for (int t = 1; t <= 4; ++t) (void)rig.tick();
  EXPECT_EQ(rig.tick().second, Lines{timed_out(1, 2, 2)});
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(rig.tick().second,
            (Lines{waiting(2, 3, 4), "[BFT Pacemaker] Límite de 5 rondas alcanzado. Finalizando daemon ordenadamente..."}));
  EXPECT_TRUE(rig.finished());
  EXPECT_FALSE(rig.running().is_set());
}

// block_time_secs 0 sleeps one second; view_timeout_ticks 1 times out after two ticks.
TEST_F(PacemakerTest, SettingsHaveFloors) {
  auto node = make_node("n", 1, committee_of({1, 2, 3, 4}));
  PacemakerSettings settings;
  settings.block_time_secs = 0;
  settings.view_timeout_ticks = 1;
  PacemakerRig rig(*node, settings);
  rig.receive_timeout_vote(signed_timeout_vote(1, 0, 2));
  EXPECT_EQ(rig.tick().second, Lines{waiting(1, 2, 1)});
  EXPECT_EQ(rig.tick().second, Lines{timed_out(1, 2, 2)});
  EXPECT_EQ(rig.slept(), (std::vector<std::uint64_t>{1, 1, 1}));
}

// A committee of one: the node leads every view, and its own vote certifies each block at once,
// so it proposes at every tick, as a compact block followed by its vote.
TEST_F(PacemakerTest, SingleMemberProposesInEveryView) {
  auto node = make_node("n", 1, committee_of({1}));
  PacemakerRig rig(*node, PacemakerSettings{});
  for (std::uint64_t h = 1; h <= 4; ++h) {
    SCOPED_TRACE(h);
    auto [commands, out] = rig.tick();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[1], fmt::format("BroadcastCompactBlock(#{},0)", h));
    EXPECT_EQ(commands[2], fmt::format("BroadcastVote(#{})", h));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], fmt::format("[BFT Pacemaker] Turno de liderazgo alcanzado en Vista View({}) (Validador: {})",
                                  rig.view() - 1, validator_id(1)));
  }
}

// The leader of view 2 moved to it by voting in view 1 and holds no certificate for that vote yet:
// it has not left view 1, so it may not propose (nor would the others vote for a block built on an
// older certificate). Its first tick waits half a tick for the other votes; when none comes, it
// goes on waiting, tick by tick, until the view times out.
TEST_F(PacemakerTest, LeaderWaitsForTheCertificateOfItsOwnVoteUntilTheViewTimesOut) {
  auto node = make_node("n", 3, committee_of({1, 2, 3, 4}));
  PacemakerRig rig(*node, PacemakerSettings{});
  rig.record_own_vote(1);
  rig.set_view(2);
  auto [commands, out] = rig.tick();
  EXPECT_EQ(rig.paused(), std::chrono::milliseconds(2'000));  // half of the default 4-second tick
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(out, Lines{fmt::format("[BFT Pacemaker] Líder {} en Vista View(2) esperando quórum de votos de la red "
                                   "(timeout en 3 tick(s))",
                                   validator_id(3))});
  std::tie(commands, out) = rig.tick();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(out, Lines{fmt::format("[BFT Pacemaker] Líder {} en Vista View(2) esperando quórum de votos de la red "
                                   "(timeout en 2 tick(s))",
                                   validator_id(3))});
  EXPECT_EQ(rig.paused(), std::chrono::milliseconds(2'000));  // the half tick was once
}

// The certificate comes within the wait: the leader proposes at that same tick and stops waiting.
// One that comes for a view this node has already left does not make it propose.
TEST_F(PacemakerTest, LeaderProposesOnceTheAwaitedCertificateComes) {
  auto node = make_node("n", 3, committee_of({1, 2, 3, 4}));
  PacemakerRig rig(*node, PacemakerSettings{});
  rig.record_own_vote(1);
  rig.set_view(2);
  rig.on_pause([&](std::chrono::milliseconds waited) {
    if (waited == std::chrono::milliseconds(100)) rig.certify(1);
  });
  auto [commands, out] = rig.tick();
  EXPECT_EQ(rig.paused(), std::chrono::milliseconds(100));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], fmt::format("[BFT Pacemaker] Turno de liderazgo alcanzado en Vista View(2) (Validador: {})",
                                validator_id(3)));

  auto moved = make_node("m", 3, committee_of({1, 2, 3, 4}));
  PacemakerRig left(*moved, PacemakerSettings{});
  left.record_own_vote(5);
  left.set_view(6);  // led by node 3, as view 2 is
  left.on_pause([&](std::chrono::milliseconds waited) {
    if (waited == std::chrono::milliseconds(40)) left.set_view(7);  // a timeout certificate, say
  });
  std::tie(commands, out) = left.tick();
  EXPECT_EQ(left.paused(), std::chrono::milliseconds(40));
  for (const std::string& line : out) EXPECT_EQ(line.find("Turno de liderazgo"), std::string::npos) << line;
}

// Two other members timed out first: this node's own timeout vote completes their certificate,
// which goes out after the vote, and the view moves past it.
TEST_F(PacemakerTest, OwnTimeoutVoteThatCompletesACertificateSendsBoth) {
  auto node = make_node("n", 1, committee_of({1, 2, 3, 4}));
  PacemakerRig rig(*node, PacemakerSettings{});
  rig.receive_timeout_vote(signed_timeout_vote(1, 0, 2));
  rig.receive_timeout_vote(signed_timeout_vote(1, 0, 3));
  ASSERT_EQ(rig.view(), 1u);
  (void)rig.tick();
  (void)rig.tick();
  auto [commands, out] = rig.tick();
  EXPECT_EQ(commands, (Lines{"BroadcastTimeoutVote(1)", "BroadcastTimeoutCert(1)"}));
  EXPECT_EQ(out, Lines{timed_out(1, 2, 2)});
  EXPECT_EQ(rig.view(), 2u);
}

// A node outside the committee signs nothing, yet its timeouts move its view on.
TEST_F(PacemakerTest, NonMemberTimeoutsSendNothing) {
  auto node = make_node("n", 5, committee_of({1, 2, 3, 4}));
  PacemakerRig rig(*node, PacemakerSettings{});
  (void)rig.tick();
  (void)rig.tick();
  auto [commands, out] = rig.tick();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(out, Lines{timed_out(1, 2, 2)});
  EXPECT_EQ(rig.view(), 2u);
}

// Cleared during the sleep: the task ends when the sleep does, without a line.
TEST_F(PacemakerTest, EndsQuietlyWhenRunningIsCleared) {
  auto node = make_node("n", 1, committee_of({1, 2, 3, 4}));
  PacemakerRig rig(*node, PacemakerSettings{});
  rig.running().clear();
  auto [commands, out] = rig.tick();
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(rig.finished());
}

}  // namespace
}  // namespace veko::testing
