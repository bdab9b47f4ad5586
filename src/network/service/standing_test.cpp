// Committee standing on loopback: which challenges a node signs (only one bound to the session it
// arrived on and to the other end), which answers prove a key (only the one to this session's
// pending challenge, never this node's own key), one session per proved key (the newer proof wins),
// and real validators that prove themselves to each other, also after either restarts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto-pqc/pqc_keys.hpp"
#include "network/service/peer_auth.hpp"
#include "network/service/service_test_support.hpp"

namespace veko {
namespace {

using namespace test_support;

constexpr std::uint32_t kScale = 10;

SessionSettings scaled() {
  return SessionSettings{.genesis_hash = genesis_a(), .max_peers = 8, .ping_interval_secs = 15,
                         .time_scale = TimeScale::divided_by(kScale)};
}
RuntimeOptions small() { return RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}; }

MlDsa87KeyPair key_of(std::string_view seed) { return MlDsa87KeyPair::from_seed(as_bytes(seed)).value(); }
Hash512 id_of(const MlDsa87KeyPair& key) { return hash512(key.public_key().bytes()); }

ScriptPeer dial_from(Runtime& rt, const TestNode& node, const char* source = "127.0.0.2") {
  auto p = rt.block_on(ScriptPeer::dial(node.port, genesis_a(), TimeScale::divided_by(kScale), 0, 0, std::nullopt,
                                        source));
  if (!p) ADD_FAILURE() << p.error().message();
  p->see_challenges = true;
  return std::move(*p);
}

// The node challenges `p` with 32 bytes of the caller's (SendTo), replacing the session's own
// challenge; the nonce `p` received for it (the session's own copies are passed over).
Bytes challenge_from(Runtime& rt, TestNode& node, ScriptPeer& p) {
  const Bytes mine(32, 0xC4);
  node.command(NetworkCommand::SendTo{p.local(), M::HandshakeChallenge{mine}});
  for (;;) {
    auto m = rt.block_on(p.recv_within(5s));
    if (!m) {
      ADD_FAILURE() << "no challenge: " << m.error().message();
      return {};
    }
    const auto* c = m->get_if<M::HandshakeChallenge>();
    if (c != nullptr && c->nonce.size() == 64 + mine.size() && std::equal(mine.begin(), mine.end(), c->nonce.begin() + 64)) {
      return c->nonce;
    }
  }
}

void answer(Runtime& rt, ScriptPeer& p, const MlDsa87KeyPair& key, const Bytes& nonce) {
  auto signed_answer = sign_peer_auth(key, nonce);
  ASSERT_TRUE(signed_answer.has_value());
  send(rt, p, *signed_answer);
}

// Events of kind T waiting now (the channel drained).
template <typename T>
std::size_t events_of_kind(TestNode& node) {
  std::size_t n = 0;
  while (auto e = node.next_event(100ms)) n += e->is<T>() ? 1 : 0;
  return n;
}

// The challenger's timing on a clock of the test's: copies at registration and kChallengeResendSecs
// apart, none once answered; the standing of a configured address from the first copy written, and
// never past twice its length after registration; none for a session without it.
TEST(ChallengeSchedule, CopiesUntilAnsweredAndStandingFromTheFirstWrite) {
  using C = ChallengeSchedule::Clock;
  const C::time_point t0{};
  const auto s = [](int n) { return std::chrono::seconds(n); };
  const auto spacing = s(kChallengeResendSecs);
  const auto standing = s(kAddressStandingSecs);

  ChallengeSchedule silent(t0, spacing, standing);
  std::vector<C::time_point> copies;
  for (C::time_point now = t0; auto due = silent.next_copy(); now += s(1)) {
    if (now >= *due) {
      copies.push_back(now);
      silent.offered(now);
    }
    ASSERT_LT(now, t0 + s(60));
  }
  EXPECT_EQ(copies, (std::vector<C::time_point>{t0, t0 + spacing, t0 + 2 * spacing}));
  EXPECT_EQ(silent.standing_ends(), t0 + 2 * standing);  // nothing written: the latest end
  EXPECT_EQ(silent.next_wake(), t0 + 2 * standing);

  struct Row {
    const char* name;
    std::optional<int> written_at;  // seconds after registration
    std::optional<int> answered_at;
    std::size_t copies;
    std::optional<C::time_point> ends;
  };
  const Row rows[] = {
      {"written at once, answered before the second copy", 0, 3, 1, t0 + standing},
      {"first copy written 8 s late (a long write before it)", 8, 7, 2, t0 + s(8) + standing},
      {"first copy not written within the standing", 20, std::nullopt, 3, t0 + 2 * standing},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ChallengeSchedule sc(t0, spacing, standing);
    std::size_t sent = 0;
    for (C::time_point now = t0; now < t0 + s(40); now += s(1)) {
      if (row.written_at && now == t0 + s(*row.written_at)) sc.written(now);
      if (row.answered_at && now == t0 + s(*row.answered_at)) sc.answered();
      if (auto due = sc.next_copy(); due && now >= *due) {
        sc.offered(now);
        ++sent;
      }
    }
    EXPECT_EQ(sent, row.copies);
    EXPECT_EQ(sc.standing_ends(), row.ends);
    sc.standing_ended();
    EXPECT_EQ(sc.next_wake(), std::nullopt);
  }

  ChallengeSchedule anonymous(t0, spacing, std::nullopt);
  EXPECT_EQ(anonymous.standing_ends(), std::nullopt);
  EXPECT_EQ(anonymous.next_wake(), t0);
}

// Every session is challenged by the node itself at once, before the node hears of it, and again
// with the same nonce while unanswered, kChallengeCopies times kChallengeResendSecs apart, even with
// the anonymous peers' pool full; an answer to a late copy proves the key, and no copy follows it.
TEST(Challenge, TheSessionsOwnChallengeIsSentAgainUntilAnsweredPastAFullPool) {
  Runtime rt(small());
  const MlDsa87KeyPair validator = key_of("validator key");
  TestNode node(rt, scaled());
  node.command(NetworkCommand::SetCommittee{{id_of(validator)}});
  QueueBytes& pool = *node.shared->queue_pool;
  ASSERT_TRUE(pool.try_take(pool.cap()));  // nothing charged to the pool fits any more
  const auto scale = TimeScale::divided_by(kScale);

  struct Copy {
    Bytes nonce;
    Clock::time_point at;
  };
  auto copies_within = [&](ScriptPeer& p, Clock::duration limit) {
    std::vector<Copy> out;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto m = rt.block_on(p.recv_within(until - Clock::now()));
      if (!m) break;
      if (const auto* c = m->get_if<M::HandshakeChallenge>()) out.push_back({c->nonce, Clock::now()});
    }
    return out;
  };

  ScriptPeer silent = dial_from(rt, node, "127.0.0.3");
  const auto start = Clock::now();
  auto copies = copies_within(silent, scale.seconds(3 * kChallengeResendSecs));
  ASSERT_EQ(copies.size(), kChallengeCopies);
  EXPECT_LT(copies[0].at - start, scale.seconds(1));
  for (std::size_t i = 1; i < copies.size(); ++i) {
    EXPECT_EQ(copies[i].nonce, copies[0].nonce);
    EXPECT_GE(copies[i].at - copies[i - 1].at, scale.seconds(kChallengeResendSecs) - 50ms);
  }
  EXPECT_EQ(copies[0].nonce.size(), Hash512::kSize + kChallengeRandomBytes);

  ScriptPeer late = dial_from(rt, node, "127.0.0.4");
  auto first_two = copies_within(late, scale.seconds(kChallengeResendSecs) + scale.seconds(1));
  ASSERT_EQ(first_two.size(), 2u);
  answer(rt, late, validator, first_two[1].nonce);
  auto record = node.record(late.local());
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(node.shared->peers.mu);
    return record->validator_id == id_of(validator) && record->is_committee();
  }));
  EXPECT_TRUE(copies_within(late, scale.seconds(2 * kChallengeResendSecs)).empty());
  pool.give_back(pool.cap());
}

// A peer may have a challenge signed only when it is bound to the session it arrives on and names
// the peer as the challenger: the node's own challenge handed back (reflection), one made on
// another session (a relay to a third node), and an oversized one are dropped before they become
// events. Each case on a session of its own: a session's one challenge is paid for either way.
TEST(Challenge, OnlyOneBoundToThisSessionAndItsSenderIsSigned) {
  Runtime rt(small());
  TestNode node(rt, scaled());
  ScriptPeer other = dial_from(rt, node, "127.0.0.3");

  struct Case {
    const char* name;
    std::function<NetworkMessage(ScriptPeer&)> challenge;
    bool signed_;
  };
  const Case cases[] = {
      {"bound to this session, by the peer", [](ScriptPeer& p) { return p.bound_challenge(); }, true},
      {"the prefix alone", [](ScriptPeer& p) { return p.bound_challenge({}); }, true},
      {"the node's own challenge handed back",
       [&](ScriptPeer& p) { return NetworkMessage(M::HandshakeChallenge{challenge_from(rt, node, p)}); }, false},
      {"another session's", [&](ScriptPeer&) { return other.bound_challenge(); }, false},
      {"an unbound nonce", [](ScriptPeer&) { return NetworkMessage(M::HandshakeChallenge{Bytes(32, 7)}); }, false},
      {"bound, with 65 bytes of its own", [](ScriptPeer& p) { return p.bound_challenge(Bytes(65, 1)); }, false},
  };
  std::uint64_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeer p = dial_from(rt, node);
    ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
    send(rt, p, c.challenge(p));
    settle(rt, p, ++seq);
    EXPECT_EQ(events_of_kind<NetworkEvent::HandshakeChallenge>(node), c.signed_ ? 1u : 0u);
  }
}

// An answer proves a key only against the challenge pending on its own session: a nonce the node
// never sent, a signature over the node's random bytes alone (what an unbound challenge would have been), and
// this node's own key (only its own signature, handed back, could name it) prove nothing, and a
// failed answer uses the challenge up. The right answer makes the session a committee member's,
// gives its address place back and reports PeerAuthenticated.
TEST(Challenge, AnAnswerProvesAKeyForTheSessionItWasAskedOnOnly) {
  Runtime rt(small());
  const MlDsa87KeyPair own = key_of("own key");
  const MlDsa87KeyPair validator = key_of("validator key");
  SessionSettings settings = scaled();
  settings.own_validator_id = id_of(own);
  TestNode node(rt, settings);
  node.command(NetworkCommand::SetCommittee{{id_of(own), id_of(validator)}});
  ScriptPeer p = dial_from(rt, node);
  ASSERT_TRUE(node.next_event_of<NetworkEvent::PeerConnected>(5s).has_value());
  auto record = node.record(p.local());
  ASSERT_NE(record, nullptr);
  std::uint64_t seq = 0;
  auto proved_nothing = [&](const char* what) {
    SCOPED_TRACE(what);
    settle(rt, p, ++seq);
    EXPECT_FALSE(record->validator_id.has_value());
    EXPECT_FALSE(record->is_committee());
    EXPECT_EQ(events_of_kind<NetworkEvent::PeerAuthenticated>(node), 0u);
  };

  answer(rt, p, validator, p.bound_challenge().get_if<M::HandshakeChallenge>()->nonce);
  proved_nothing("no challenge of this node's");

  Bytes nonce = challenge_from(rt, node, p);
  ASSERT_EQ(nonce.size(), 96u);
  answer(rt, p, validator, Bytes(nonce.begin() + 64, nonce.end()));
  answer(rt, p, validator, nonce);
  proved_nothing("the random bytes alone, then the right answer too late");

  answer(rt, p, own, challenge_from(rt, node, p));
  proved_nothing("this node's own key");

  answer(rt, p, validator, challenge_from(rt, node, p));
  settle(rt, p, ++seq);
  EXPECT_EQ(record->validator_id, id_of(validator));
  EXPECT_TRUE(record->is_committee());
  EXPECT_EQ(node.shared->address_slots->count(p.local()), 0u);
  auto proved = node.next_event_of<NetworkEvent::PeerAuthenticated>(5s);
  ASSERT_TRUE(proved.has_value());
  EXPECT_EQ(*proved, (NetworkEvent::PeerAuthenticated{p.local(), id_of(validator)}));
}

// One proved key stands on one session: a second session proving it takes it over, and the first
// loses the key and its standing, taking an anonymous place of its address again.
TEST(Standing, TheNewerProofWins) {
  Runtime rt(small());
  const MlDsa87KeyPair validator = key_of("validator key");
  TestNode node(rt, scaled());
  node.command(NetworkCommand::SetCommittee{{id_of(validator)}});
  ScriptPeer first = dial_from(rt, node, "127.0.0.3");
  ScriptPeer second = dial_from(rt, node, "127.0.0.4");
  ASSERT_TRUE(eventually([&] { return node.connected() == 2; }));
  auto first_record = node.record(first.local());
  auto second_record = node.record(second.local());

  answer(rt, first, validator, challenge_from(rt, node, first));
  settle(rt, first, 1);
  EXPECT_TRUE(first_record->is_committee());
  EXPECT_EQ(node.shared->address_slots->count(first.local()), 0u);

  answer(rt, second, validator, challenge_from(rt, node, second));
  settle(rt, second, 2);
  EXPECT_TRUE(second_record->is_committee());
  EXPECT_EQ(second_record->validator_id, id_of(validator));
  EXPECT_FALSE(first_record->is_committee());
  EXPECT_FALSE(first_record->validator_id.has_value());
  EXPECT_EQ(node.shared->address_slots->count(first.local()), 1u);
  EXPECT_EQ(node.connected(), 2u);
}

// Two validators whose event loops do what the node's handler does for standing (an answer with the
// node's key to every challenge; the sessions challenge each new peer themselves) prove their keys
// to each other, and again to the new session after either of them restarts.
class Validator {
 public:
  Validator(std::string_view seed, const std::vector<Hash512>& committee)
      : key_(key_of(seed)), rt_(std::make_unique<Runtime>(small())) {
    SessionSettings settings = scaled();
    settings.own_validator_id = id_of(key_);
    node_ = std::make_unique<TestNode>(*rt_, settings);
    node_->command(NetworkCommand::SetCommittee{committee});
    node_->run_event_loop([this](NetworkEvent e) { return handle(std::move(e)); });
  }
  ~Validator() {
    // The runtime stops before the node goes: its tasks refer to this object, and a handler still
    // running while the node is destroyed would find node_ already empty.
    rt_->stop();
    node_.reset();
    rt_.reset();
  }

  TestNode& node() { return *node_; }
  Hash512 id() const { return id_of(key_); }
  // The peers that proved `id` to this node, by address, in the order they did.
  std::vector<PeerAddr> proved(const Hash512& id) {
    std::lock_guard lock(mu_);
    std::vector<PeerAddr> out;
    for (const auto& e : proved_) {
      if (e.validator_id == id) out.push_back(e.peer);
    }
    return out;
  }
  // Sessions whose record holds `id` now.
  std::size_t holding(const Hash512& id) {
    std::lock_guard lock(node_->shared->peers.mu);
    std::size_t n = 0;
    for (const auto& [addr, r] : node_->shared->peers.map) n += (r->validator_id == id && r->is_committee()) ? 1 : 0;
    return n;
  }

 private:
  Task<void> handle(NetworkEvent e) {
    const NetworkHandle& h = *node_->handle;
    if (const auto* c = e.get_if<NetworkEvent::HandshakeChallenge>()) {
      if (auto a = sign_peer_auth(key_, c->nonce)) {
        NetworkMessage reply = std::move(*a);
        (void)co_await h.send_to(c->sender, std::move(reply));
      }
    } else if (const auto* a = e.get_if<NetworkEvent::PeerAuthenticated>()) {
      std::lock_guard lock(mu_);
      proved_.push_back(*a);
    }
  }

  MlDsa87KeyPair key_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<TestNode> node_;
  std::mutex mu_;
  std::vector<NetworkEvent::PeerAuthenticated> proved_;
};

TEST(Standing, ValidatorsProveThemselvesToEachOtherAlsoAfterARestart) {
  const std::vector<Hash512> committee = {id_of(key_of("validator a")), id_of(key_of("validator b"))};
  auto a = std::make_unique<Validator>("validator a", committee);
  auto b = std::make_unique<Validator>("validator b", committee);
  const Hash512 id_a = a->id(), id_b = b->id();
  // Each side's session holds the other's key, and each side has heard PeerAuthenticated for it
  // (`before_*` times until now): both, whichever comes first.
  auto proved_to_each_other = [&](std::size_t before_a, std::size_t before_b) {
    return a->holding(id_b) == 1 && b->holding(id_a) == 1 && a->proved(id_b).size() > before_a &&
           b->proved(id_a).size() > before_b;
  };

  (void)a->node().dial(b->node().port);
  ASSERT_TRUE(eventually([&] { return proved_to_each_other(0, 0); }));

  struct Step {
    const char* name;
    bool restart_dialler;
  };
  for (const Step step : {Step{"the dialled side restarts", false}, Step{"the dialling side restarts", true}}) {
    SCOPED_TRACE(step.name);
    auto& restarted = step.restart_dialler ? a : b;
    const char* seed = step.restart_dialler ? "validator a" : "validator b";
    restarted.reset();
    restarted = std::make_unique<Validator>(seed, committee);
    const std::size_t before_a = a->proved(id_b).size();
    const std::size_t before_b = b->proved(id_a).size();
    (void)a->node().dial(b->node().port);
    EXPECT_TRUE(eventually([&] { return proved_to_each_other(before_a, before_b); }))
        << a->holding(id_b) << " " << b->holding(id_a);
  }
}

}  // namespace
}  // namespace veko
