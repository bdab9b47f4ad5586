// Committee standing on loopback: which challenges a node signs (only one bound to the session it
// arrived on and to the other end), which answers prove a key (only the one to this session's
// pending challenge, never this node's own key), one session per proved key (the newer proof wins),
// and real validators that prove themselves to each other, also after either restarts.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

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
  return std::move(*p);
}

// The node challenges `p` (as its event handler does, with 32 random bytes); the nonce `p` received.
Bytes challenge_from(Runtime& rt, TestNode& node, ScriptPeer& p) {
  node.command(NetworkCommand::SendTo{p.local(), M::HandshakeChallenge{Bytes(32, 0xC4)}});
  for (;;) {
    auto m = rt.block_on(p.recv_within(5s));
    if (!m) {
      ADD_FAILURE() << "no challenge: " << m.error().message();
      return {};
    }
    if (const auto* c = m->get_if<M::HandshakeChallenge>()) return c->nonce;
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

// An answer proves a key only against the challenge pending on its own session: none pending, a
// signature over the node's random bytes alone (what an unbound challenge would have been), and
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
  proved_nothing("no challenge pending");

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

// Two validators whose event loops do what the node's handler does for standing (a challenge to
// every new peer, an answer with the node's key to every challenge) prove their keys to each other,
// and again to the new session after either of them restarts.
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
    node_.reset();  // stops the runtime first: its tasks refer to this object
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
    if (const auto* c = e.get_if<NetworkEvent::PeerConnected>()) {
      NetworkMessage challenge = M::HandshakeChallenge{Bytes(32, 0x3C)};
      (void)co_await h.send_to(c->peer, std::move(challenge));
    } else if (const auto* c = e.get_if<NetworkEvent::HandshakeChallenge>()) {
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
