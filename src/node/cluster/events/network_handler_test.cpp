// The network event handler against a fake network handle: the commands each event queues, the
// console lines, compact blocks, block and snapshot serving, peer exchange.
#include "node/cluster/events/network_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "crypto-hash/hash512.hpp"
#include "network/message/frame.hpp"
#include "network/message/message.hpp"
#include "node/cluster/events/compact_block.hpp"
#include "node/cluster/events/network_cluster_testutil.hpp"
#include "storage/block_store.hpp"
#include "storage/utxo_store.hpp"
#include "testing/heap_meter.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/mempool_fixtures.hpp"
#include "types/amount.hpp"
#include "testing/temp_dir.hpp"

namespace veko::testing {
namespace {

ValidatorSet four() { return committee_of({1, 2, 3, 4}); }

// Genesis of the handler tests: the funded wallets, and five more outputs of wallet 1 so that a
// block can carry five independent transfers.
struct Genesis {
  UtxoState state = funded_genesis_state();
  std::vector<OutPoint> extra;
  Genesis() {
    for (int i = 0; i < 5; ++i) extra.push_back(fund(state, wallet(1).address, 1000 * kBrenmarPerVeko));
  }
  Transaction transfer(std::size_t i) const {
    const u128 amount = 1000 * kBrenmarPerVeko - kBrenmarPerVeko / 100;
    return build(state, {{extra.at(i), &wallet(1)}}, {pay(address_of(static_cast<std::uint8_t>(0x40 + i)), amount)});
  }
};

class HandlerTest : public FastDirTest {
 protected:
  std::unique_ptr<TestNode> make_node(const std::string& name, std::uint8_t key, const ValidatorSet& committee = four()) {
    DataDir d = dir() / name;
    std::filesystem::create_directories(d);
    init_data_dir(d, genesis_.state);
    return std::make_unique<TestNode>(d, NodeSetup(committee, key));
  }

  // Runs one event; the commands it queued and what it printed on standard output.
  std::pair<Lines, Lines> run(FakeNet& net, NetworkEvent event) {
    ::testing::internal::CaptureStdout();
    net.handle(std::move(event));
    const std::string out = ::testing::internal::GetCapturedStdout();
    return {describe_all(net.take_commands()), split_lines(out)};
  }

  Genesis genesis_;
  const PeerAddr p_ = test_peer(9001);
  const PeerAddr q_ = test_peer(9002);
};

Vote forged_vote(Vote v) {
  v.signature.assign(v.signature.size(), 0x5A);
  return v;
}

// Every kind of event once, in an order that moves one node through a proposal, its votes and its
// certificate: the commands each queues, in order, and the lines that carry no hash.
TEST_F(HandlerTest, EventToCommandsTable) {
  auto node = make_node("r", 1);
  auto leader = make_node("l", 2);
  FakeNet net(*node);
  const std::uint64_t now = net.time->unix_secs;

  auto proposal = leader->worker().propose_block(now);
  ASSERT_TRUE(proposal.has_value()) << proposal.error();
  const Block block = proposal->first;
  const Vote leader_vote = proposal->second;
  const std::string p = p_.to_string();
  const std::string q = q_.to_string();

  struct Row {
    std::string name;
    std::function<NetworkEvent()> event;
    Lines commands;
    std::optional<Lines> out;  // exact standard output, when it carries no hash
  };
  const Row rows[] = {
      {"peer at our height", [&] { return NetworkEvent::PeerConnected{p_, 0}; },
       {"SendTo(" + p + ") GetPeers"},
       Lines{"  [P2P] Peer conectado: " + p + " | Altura reportada: #0"}},
      // A whole batch: the peer sends the certified blocks above its committed height after it.
      {"peer 3 ahead", [&] { return NetworkEvent::PeerConnected{q_, 3}; },
       {"SendTo(" + q + ") GetPeers", "SendTo(" + q + ") GetBlocks(1,50)"},
       Lines{"  [P2P] Peer conectado: " + q + " | Altura reportada: #3",
             "  [Sync] Peer " + q + " tiene altura #3, local #0. Solicitando lote de 50 bloques desde #1..."}},
      {"peer list", [&] { return NetworkEvent::PeersList{p_, {"127.0.0.1:9100"}}; },
       {"AddKnownEndpoint(127.0.0.1:9100)", "Connect(127.0.0.1:9100)"},
       Lines{"  [PEX] 1 nuevo(s) peer(s) descubierto(s) vía " + p + " y persistidos en peers.db"}},
      {"disconnect", [&] { return NetworkEvent::PeerDisconnected{q_}; }, {}, Lines{"  [P2P] Peer desconectado: " + q}},
      {"admitted transaction", [&] { return NetworkEvent::Transaction{p_, genesis_.transfer(0)}; },
       {"GossipChecked(" + p + ") passed, relay transaction " + tx_id(genesis_.transfer(0)).to_hex().substr(0, 16)}, Lines{}},
      {"duplicate transaction", [&] { return NetworkEvent::Transaction{p_, genesis_.transfer(0)}; }, {},
       std::nullopt},
      {"invalid vote", [&] { return NetworkEvent::Vote{p_, forged_vote(signed_vote(block, 3))}; },
       {"SetLocalHeight(0)", "GossipChecked(" + p + ") failed"}, std::nullopt},
      {"compact block before its leader's vote: held",
       [&] {
         return NetworkEvent::CompactBlock{p_, std::make_shared<const BlockHeader>(block.header()),
                                           std::make_shared<const Transaction>(block.coinbase()), {}};
       },
       {"SetLocalHeight(0)"}, Lines{}},
      {"the leader's vote releases it: both go on", [&] { return NetworkEvent::Vote{p_, leader_vote}; },
       {"SetLocalHeight(0)", "GossipChecked(" + p + ") passed, relay vote #1", "BroadcastVote(#1)",
        "GossipChecked(" + p + ") passed, relay compact block #1"},
       Lines{"  [BFT] Propuesta válida -> Emitiendo voto para Bloque #1"}},
      {"third vote completes the certificate", [&] { return NetworkEvent::Vote{p_, signed_vote(block, 3)}; },
       {"SetLocalHeight(0)", "GossipChecked(" + p + ") passed, relay vote #1", "BroadcastQc(#1)"},
       Lines{fmt::format("  [BFT] ¡Quórum supermayoritario alcanzado para Bloque {}! Difundiendo QC a la red...",
                         block.hash())}},
      {"whole block already voted for", [&] { return NetworkEvent::Block{p_, std::make_shared<const Block>(block)}; },
       {"SetLocalHeight(0)"}, std::nullopt},
      {"gossiped certificate", [&] { return NetworkEvent::Qc{p_, sign_qc(block, four())}; },
       {"SetLocalHeight(0)", "GossipChecked(" + p + ") passed, relay certificate #1"}, std::nullopt},
      {"CR list", [&] { return NetworkEvent::CrList{p_, {genesis_.transfer(1)}}; }, {}, Lines{}},
      // Block 1 is certified and not committed: it follows the stored blocks, after the
      // certificate that certifies it.
      {"blocks from genesis", [&] { return NetworkEvent::GetBlocks{p_, 0, 5}; },
       {"SendTo(" + p + ") Qc(#1)", "SendTo(" + p + ") BlocksResponse(#0..#1)"},
       Lines{"  [Sync] Solicitud de sincronización de " + p + ": 5 bloques desde #0",
             "  [Sync] Transfiriendo 2 bloques históricos a " + p}},
      {"empty blocks response", [&] { return NetworkEvent::BlocksResponse{p_, {}}; }, {}, Lines{}},
      {"handshake challenge", [&] { return NetworkEvent::HandshakeChallenge{p_, Bytes(32, 7)}; },
       {"SendTo(" + p + ") HandshakeChallengeResponse"}, Lines{}},
      {"transactions of a block without any", [&] { return NetworkEvent::GetBlockTxs{p_, block.hash(), {0}}; }, {},
       Lines{}},
      {"transactions nobody asked for", [&] { return NetworkEvent::BlockTxsResponse{p_, block.hash(), {}}; }, {},
       Lines{}},
      {"a list of known endpoints", [&] { return NetworkEvent::PeersList{q_, {"127.0.0.1:9100"}}; }, {}, Lines{}},
      {"timeout vote", [&] { return NetworkEvent::TimeoutVote{p_, signed_timeout_vote(2, 1, 3)}; },
       {"GossipChecked(" + p + ") passed, relay timeout vote 2"}, Lines{}},
      {"invalid timeout vote", [&] {
         TimeoutVote v = signed_timeout_vote(2, 1, 2);
         v.signature.assign(v.signature.size(), 0x11);
         return NetworkEvent::TimeoutVote{p_, v};
       },
       {"GossipChecked(" + p + ") failed"}, Lines{}},
      {"second timeout vote: this node joins, and its vote completes a certificate",
       [&] { return NetworkEvent::TimeoutVote{p_, signed_timeout_vote(2, 1, 4)}; },
       {"GossipChecked(" + p + ") passed, relay timeout vote 2", "BroadcastTimeoutVote(2)", "BroadcastTimeoutCert(2)"},
       Lines{}},
      {"a timeout vote for the view left", [&] { return NetworkEvent::TimeoutVote{p_, signed_timeout_vote(2, 1, 2)}; },
       {"GossipChecked(" + p + ") ignored"}, Lines{}},
      {"empty timeout certificate", [&] { return NetworkEvent::TimeoutCert{p_, TimeoutCertificate{1, {}}}; },
       {"GossipChecked(" + p + ") ignored"}, std::nullopt},
      {"state snapshot request", [&] { return NetworkEvent::GetStateSnapshot{p_}; },
       {"SendTo(" + p + ") StateSnapshotResponse(#0)"}, Lines{}},
      {"state snapshot", [&] { return NetworkEvent::StateSnapshotResponse{p_, 5, Hash512{}, Bytes{1, 2, 3}}; }, {},
       Lines{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [commands, out] = run(net, row.event());
    EXPECT_EQ(commands, row.commands);
    if (row.out) {
      EXPECT_EQ(out, *row.out);
    }
  }

  // With the network gone every branch still does its work: the fourth vote makes a larger
  // certificate, printed as before; the failed sends make no line of their own.
  net.close_network();
  auto [commands, out] = run(net, NetworkEvent::Vote{p_, signed_vote(block, 4)});
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(out, Lines{fmt::format(
                     "  [BFT] ¡Quórum supermayoritario alcanzado para Bloque {}! Difundiendo QC a la red...", block.hash())});
  auto w = net.worker->lock().value();
  EXPECT_NE(WorkerAccess::block_tree(*w).find_vote(block.header().view, validator_id(4)), nullptr);
}

// What the handler tells the network of each gossiped vote, timeout and certificate, and the
// signature checks each costs: valid ones go on (once), those that fail their checks count against
// their sender as junk, late and repeated ones, those naming no member this node knows and
// certificates of members short of a quorum here as ignored; a message that names no member costs no
// signature check, nor does one outside the view window.
TEST_F(HandlerTest, ConsensusGossipVerdicts) {
  auto node = make_node("r", 1);
  FakeNet net(*node);
  constexpr std::uint64_t kView = 20;
  {
    auto w = net.worker->lock().value();
    WorkerAccess::set_view(*w, kView);
    WorkerAccess::set_left_by_timeout(*w, kView - 1);
  }
  const std::string p = p_.to_string();
  const Hash512 target = hash512(std::string_view("a block"));
  auto vote = [&](std::uint64_t view, std::uint8_t voter, const Hash512& block) {
    return NetworkEvent::Vote{p_, signed_vote(block, view, 5, voter)};
  };
  auto nobody = [](Vote v) {
    v.validator_id = hash512(std::string_view("no member"));
    return v;
  };
  TimeoutCertificate forged_tc{kView, {}};
  for (std::uint8_t voter : {1, 2, 3}) {
    TimeoutVote t = signed_timeout_vote(kView, 0, voter);
    forged_tc.entries.push_back(TimeoutEntry{t.validator_id, 0, Bytes(t.signature.size(), 0x33)});
  }
  TimeoutCertificate nobodys_tc = forged_tc;
  for (auto& e : nobodys_tc.entries) e.validator_id = hash512(std::string_view("no member"));
  QuorumCertificate forged_qc = sign_qc(target, kView, 5, four());
  for (auto& s : forged_qc.signatures) s.signature.assign(s.signature.size(), 0x44);
  QuorumCertificate nobodys_qc = forged_qc;
  nobodys_qc.signatures.front().validator_id = hash512(std::string_view("no member"));
  // Members that weigh less than a quorum here: what a peer that certifies with another committee
  // (across an election) relays in good faith.
  const QuorumCertificate short_qc = sign_qc(target, kView, 5, committee_of({1, 2}));
  TimeoutCertificate short_tc{kView, {}};
  for (std::uint8_t voter : {1, 2}) {
    TimeoutVote t = signed_timeout_vote(kView, 0, voter);
    short_tc.entries.push_back(TimeoutEntry{t.validator_id, 0, t.signature});
  }

  const std::string failed = "GossipChecked(" + p + ") failed";
  const std::string ignored = "GossipChecked(" + p + ") ignored";
  struct Row {
    std::string name;
    std::function<NetworkEvent()> event;
    Lines commands;
    std::uint64_t checks;  // signature checks it cost
  };
  const Row rows[] = {
      {"a member's vote with a bad signature", [&] { return NetworkEvent::Vote{p_, forged_vote(signed_vote(target, kView, 5, 2))}; },
       {"SetLocalHeight(0)", failed}, 1},
      {"the same forged vote again: its failure is remembered", [&] { return NetworkEvent::Vote{p_, forged_vote(signed_vote(target, kView, 5, 2))}; },
       {"SetLocalHeight(0)", failed}, 0},
      // It may be a member elected past what this node has committed, for a block it lacks: its
      // sender is asked for the blocks below it, once (the rows below come within two seconds).
      {"a vote of no member", [&] { return NetworkEvent::Vote{p_, nobody(signed_vote(target, kView, 5, 2))}; },
       {"SetLocalHeight(0)", ignored, "SendTo(" + p + ") GetBlocks(1,4)"}, 0},
      {"a member's vote", [&] { return vote(kView, 3, target); },
       {"SetLocalHeight(0)", "GossipChecked(" + p + ") passed, relay vote #5"}, 1},
      {"the same voter for the same block again", [&] { return vote(kView, 3, target); }, {"SetLocalHeight(0)", ignored}, 0},
      {"the same voter for another block: a double vote", [&] { return vote(kView, 3, hash512(std::string_view("x"))); },
       {"SetLocalHeight(0)", ignored}, 1},
      {"a vote nine views behind", [&] { return vote(kView - 9, 4, target); }, {"SetLocalHeight(0)", ignored}, 0},
      {"a vote eight views behind", [&] { return vote(kView - 8, 4, target); },
       {"SetLocalHeight(0)", "GossipChecked(" + p + ") passed, relay vote #5"}, 1},
      {"a vote past the view window", [&] { return vote(kView + 1001, 4, target); }, {"SetLocalHeight(0)", ignored}, 0},
      {"a timeout vote of no member",
       [&] {
         TimeoutVote t = signed_timeout_vote(kView, 0, 2);
         t.validator_id = hash512(std::string_view("no member"));
         return NetworkEvent::TimeoutVote{p_, t};
       },
       {ignored}, 0},
      {"a timeout vote for a view left", [&] { return NetworkEvent::TimeoutVote{p_, signed_timeout_vote(kView - 1, 0, 2)}; },
       {ignored}, 0},
      {"a member's timeout vote", [&] { return NetworkEvent::TimeoutVote{p_, signed_timeout_vote(kView, 0, 2)}; },
       {"GossipChecked(" + p + ") passed, relay timeout vote 20"}, 1},
      {"that voter's timeout vote again", [&] { return NetworkEvent::TimeoutVote{p_, signed_timeout_vote(kView, 0, 2)}; },
       {ignored}, 0},
      {"a timeout certificate for a view left", [&] { return NetworkEvent::TimeoutCert{p_, TimeoutCertificate{kView - 1, {}}}; },
       {ignored}, 0},
      {"a timeout certificate signed by no member", [&] { return NetworkEvent::TimeoutCert{p_, nobodys_tc}; }, {ignored}, 0},
      {"a timeout certificate short of a quorum", [&] { return NetworkEvent::TimeoutCert{p_, short_tc}; }, {ignored}, 1},
      {"a forged timeout certificate", [&] { return NetworkEvent::TimeoutCert{p_, forged_tc}; }, {failed}, 1},
      {"a certificate short of a quorum", [&] { return NetworkEvent::Qc{p_, short_qc}; }, {"SetLocalHeight(0)", ignored}, 1},
      {"a certificate signed by no member", [&] { return NetworkEvent::Qc{p_, nobodys_qc}; }, {"SetLocalHeight(0)", ignored}, 0},
      {"a forged certificate", [&] { return NetworkEvent::Qc{p_, forged_qc}; }, {"SetLocalHeight(0)", failed}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checks = [&] { return net.worker->lock().value()->signature_checks(); };
    const std::uint64_t before = checks();
    auto [commands, out] = run(net, row.event());
    EXPECT_EQ(commands, row.commands);
    EXPECT_EQ(checks() - before, row.checks);
  }
}

// A proposal whose justify certificate does not verify counts against its sender; one whose
// certificate is another committee's (a signer of no member here, or signers short of a quorum here,
// which a peer across an election passes on in good faith) is refused without counting.
TEST_F(HandlerTest, AJustifyOfAnotherCommitteeIsNoJunk) {
  auto node = make_node("r", 1);
  FakeNet net(*node);
  ChainFactory f(genesis_.state);
  const Block first = f.extend(four());  // copies: the factory's blocks move as it extends
  const Block second = f.extend(four());  // its parent unknown here: held, once its certificate verifies
  auto with_justify = [&](QuorumCertificate j) {
    BlockHeader h = second.header();
    h.justify_qc = std::move(j);
    return NetworkEvent::Block{p_, std::make_shared<const Block>(*Block::create(h, second.transactions()))};
  };
  QuorumCertificate forged = second.header().justify_qc;
  forged.signatures.back().signature.assign(forged.signatures.back().signature.size(), 0x55);
  const std::string failed = "GossipChecked(" + p_.to_string() + ") failed";
  const std::pair<std::string, QuorumCertificate> refused[] = {
      {"short of a quorum here", sign_qc(first, committee_of({1, 2}))},
      {"a signer of no member here", sign_qc(first, committee_of({1, 2, 5}))},
  };
  for (const auto& [name, justify] : refused) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(net, with_justify(justify)).first, Lines{"SetLocalHeight(0)"});
  }
  EXPECT_EQ(run(net, with_justify(forged)).first, (Lines{"SetLocalHeight(0)", failed}));
  // The real one is held, and its parent asked for.
  EXPECT_EQ(run(net, with_justify(second.header().justify_qc)).first,
            (Lines{"SetLocalHeight(0)", "SendTo(" + p_.to_string() + ") GetBlocks(1,1)"}));
  EXPECT_NE(net.worker->lock().value()->find_held(second.hash()), nullptr);
}

// A copy that fails its checks, taken first, never keeps the real item out: a transaction of the
// same tx_id with a junk signature (counted against its sender), then the real one, which is admitted; a forged timeout
// certificate for a view, then the real one, which moves the view and goes on.
TEST_F(HandlerTest, ABadCopyNeverKeepsTheRealOneOut) {
  auto node = make_node("r", 1);
  FakeNet net(*node);
  const std::string p = p_.to_string();

  const Transaction real = genesis_.transfer(0);
  std::vector<TxInput> inputs = real.inputs();
  inputs[0].signature.assign(inputs[0].signature.size(), 0x5A);
  auto junk = Transaction::create(real.version(), inputs, real.outputs(), real.lock_time(), real.excess_signature());
  ASSERT_TRUE(junk.has_value());
  ASSERT_EQ(tx_id(*junk), tx_id(real));
  auto [junk_commands, junk_out] = run(net, NetworkEvent::Transaction{q_, *junk});
  // Refused for its signature: junk of its sender's (no honest node relays one), which still never
  // keeps the real one out.
  EXPECT_EQ(junk_commands, Lines{"GossipChecked(" + q_.to_string() + ") failed"});
  ASSERT_EQ(junk_out.size(), 1u);
  EXPECT_NE(junk_out[0].find("rechazada desde " + q_.to_string()), std::string::npos);
  auto [real_commands, real_out] = run(net, NetworkEvent::Transaction{p_, real});
  // The real one goes on once admitted; the junk copy never did.
  EXPECT_EQ(real_commands, Lines{"GossipChecked(" + p + ") passed, relay transaction " + tx_id(real).to_hex().substr(0, 16)});
  EXPECT_TRUE(real_out.empty());
  EXPECT_TRUE(net.worker->lock().value()->mempool()->lock().value()->contains(tx_id(real)));

  std::uint64_t view = 0;
  {
    auto w = net.worker->lock().value();
    view = w->view();
  }
  TimeoutCertificate real_tc{view, {}};
  for (std::uint8_t voter : {1, 2, 3}) {
    TimeoutVote t = signed_timeout_vote(view, 0, voter);
    real_tc.entries.push_back(TimeoutEntry{t.validator_id, 0, t.signature});
  }
  TimeoutCertificate forged_tc = real_tc;
  forged_tc.entries.back().signature.assign(forged_tc.entries.back().signature.size(), 0x77);
  auto [forged_commands, forged_out] = run(net, NetworkEvent::TimeoutCert{q_, forged_tc});
  EXPECT_EQ(forged_commands, Lines{"GossipChecked(" + q_.to_string() + ") failed"});
  auto [tc_commands, tc_out] = run(net, NetworkEvent::TimeoutCert{p_, real_tc});
  EXPECT_EQ(tc_commands, Lines{"GossipChecked(" + p + ") passed, relay timeout certificate " + std::to_string(view)});
  EXPECT_EQ(net.worker->lock().value()->view(), view + 1);
}

// Lines a peer's input causes are bounded per address: five a minute, then one line with the count
// when the minute is over; a session that proved a committee key is not bounded until it ends.
TEST_F(HandlerTest, LinesAPeerCausesAreBounded) {
  auto node = make_node("r", 1);
  FakeNet net(*node, false, std::nullopt, 1 << 16, PeerLines::kLinesPerWindow);
  Lines all;
  auto handle = [&](NetworkEvent e) {
    auto [commands, out] = run(net, std::move(e));
    all.insert(all.end(), out.begin(), out.end());
  };
  const Hash512 target = hash512(std::string_view("a block"));
  int junk_made = 0;
  auto junk_vote = [&](const PeerAddr& from) {
    Vote v = signed_vote(target, 3, 5, 2);
    v.signature[10] ^= static_cast<std::uint8_t>(++junk_made);
    return NetworkEvent::Vote{from, v};
  };
  auto count = [&](const std::string& needle) {
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  const PeerAddr other_port = test_peer(40000);  // the same address, another port: the same peer
  for (int i = 0; i < 12; ++i) handle(junk_vote(i % 2 == 0 ? p_ : other_port));
  const PeerAddr elsewhere = PeerAddr::v4({10, 1, 2, 3}, 9001);
  handle(NetworkEvent::PeerConnected{elsewhere, 0});
  EXPECT_EQ(count("Voto inválido desde 127.0.0.1:"), 5);
  EXPECT_EQ(count("Peer conectado: 10.1.2.3:9001"), 1);  // another address has its own minute

  all.clear();
  net.time->advance(60);
  handle(NetworkEvent::PeerConnected{p_, 0});
  EXPECT_EQ(all.front(), "  [P2P] 7 línea(s) más de 127.0.0.1 omitidas en el último minuto");
  EXPECT_EQ(count("Peer conectado: " + p_.to_string()), 1);
  for (int i = 0; i < 8; ++i) handle(NetworkEvent::PeerConnected{q_, 0});
  EXPECT_EQ(count("Peer conectado: " + q_.to_string()), 4);  // the minute's fifth and last was p's

  const std::string q = q_.to_string();
  handle(NetworkEvent::PeerAuthenticated{q_, validator_id(2)});
  for (int i = 0; i < 3; ++i) handle(junk_vote(q_));
  EXPECT_EQ(count("Voto inválido desde " + q), 3);
  handle(NetworkEvent::PeerDisconnected{q_});
  EXPECT_EQ(count("Peer desconectado: " + q), 1);
  handle(junk_vote(q_));  // its session is over: bounded again
  EXPECT_EQ(count("Voto inválido desde " + q), 3);
}

// A session that proved a member's key: the lines of its faulty input, its second votes in a view
// among them, are bounded by its member's own minute (kMemberLinesPerWindow) across the member's
// sessions and addresses, with a count line naming the member once the minute is over; another
// member's are its own. A second vote sent by the voter's own session is junk; another member's
// session passing one on is only ignored.
TEST_F(HandlerTest, AMembersFaultyLinesAreBoundedByItsKey) {
  auto node = make_node("r", 1);
  FakeNet net(*node, false, std::nullopt, 1 << 16, PeerLines::kLinesPerWindow);
  Lines all;
  Lines commands;
  auto handle = [&](NetworkEvent e) {
    ::testing::internal::CaptureStderr();
    auto [queued, out] = run(net, std::move(e));
    const Lines err = split_lines(::testing::internal::GetCapturedStderr());
    all.insert(all.end(), out.begin(), out.end());
    all.insert(all.end(), err.begin(), err.end());
    commands = std::move(queued);
  };
  auto count = [&](const std::string& needle) {
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  const Hash512 member = validator_id(2);
  const PeerAddr again = PeerAddr::v4({10, 9, 9, 9}, 9001);
  for (const PeerAddr& a : {p_, q_, again}) handle(NetworkEvent::PeerConnected{a, 0});
  handle(NetworkEvent::PeerAuthenticated{p_, member});
  handle(NetworkEvent::PeerAuthenticated{q_, validator_id(3)});
  int made = 0;
  auto second_vote = [&] { return signed_vote(hash512(fmt::format("block {}", ++made)), 5, 5, 2); };
  handle(NetworkEvent::Vote{p_, second_vote()});
  EXPECT_EQ(commands, (Lines{"SetLocalHeight(0)", "GossipChecked(" + p_.to_string() + ") passed, relay vote #5"}));

  all.clear();
  const std::string equivocation = fmt::format("[Equivocación] El validador {} votó por dos bloques en la vista 5", member);
  handle(NetworkEvent::Vote{p_, second_vote()});
  EXPECT_EQ(count(equivocation), 1);
  EXPECT_EQ(commands, (Lines{"SetLocalHeight(0)", "GossipChecked(" + p_.to_string() + ") failed"}));
  handle(NetworkEvent::Vote{q_, second_vote()});
  EXPECT_EQ(commands, (Lines{"SetLocalHeight(0)", "GossipChecked(" + q_.to_string() + ") ignored"}));
  EXPECT_EQ(count(equivocation), 2);

  // Each of p's second votes costs two lines (the report and the refusal) of its member's minute.
  for (int i = 0; i < 40; ++i) handle(NetworkEvent::Vote{p_, second_vote()});
  EXPECT_EQ(count("desde " + p_.to_string()) + count(equivocation) - 1, PeerLines::kMemberLinesPerWindow);
  // The member on a session of its own from elsewhere: the same minute, already used up.
  handle(NetworkEvent::PeerAuthenticated{again, member});
  handle(NetworkEvent::Vote{again, second_vote()});
  EXPECT_EQ(count("desde " + again.to_string()), 0);
  // Another member's minute is its own.
  handle(NetworkEvent::Vote{q_, second_vote()});
  EXPECT_EQ(count("desde " + q_.to_string()), 2);

  // Held back: the lines of the 41 second votes after the first (p's 40, and the one from elsewhere)
  // past what the minute had left after the first.
  const std::size_t held = 2 * 41 - (PeerLines::kMemberLinesPerWindow - 2);
  all.clear();
  net.time->advance(60);
  handle(NetworkEvent::PeerDisconnected{p_});
  EXPECT_EQ(all, (Lines{fmt::format("  [P2P] {} línea(s) más de validador {} omitidas en el último minuto", held, member),
                        "  [P2P] Peer desconectado: " + p_.to_string()}));
}

// A leader's block of five transfers, and receivers whose mempools hold some of them.
class CompactBlockTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    leader_ = make_node("leader", 2);
    for (std::size_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(leader_->worker().admit_transaction(genesis_.transfer(i), kNow).has_value());
    }
    auto proposal = leader_->worker().propose_block(kNow);
    ASSERT_TRUE(proposal.has_value()) << proposal.error();
    block_ = std::make_unique<Block>(proposal->first);
    leader_vote_ = std::make_unique<Vote>(proposal->second);
    ASSERT_EQ(block_->transactions().size(), 6u);
    ids_ = block_short_tx_ids(*block_);
  }

  // A receiver holding the block's transactions at the given positions (0 = first after the coinbase).
  std::unique_ptr<FakeNet> receiver(const std::string& name, std::vector<std::size_t> held) {
    nodes_.push_back(make_node(name, 1));
    auto net = std::make_unique<FakeNet>(*nodes_.back());
    net->time->unix_secs = kNow;
    auto w = net->worker->lock().value();
    for (std::size_t pos : held) {
      EXPECT_TRUE(w->admit_transaction(block_->transactions()[pos + 1], kNow).has_value()) << pos;
    }
    return net;
  }

  NetworkEvent compact(std::vector<ShortTxId> ids, std::optional<BlockHeader> header = std::nullopt,
                       std::optional<PeerAddr> sender = std::nullopt) const {
    return NetworkEvent::CompactBlock{sender.value_or(p_),
                                      std::make_shared<const BlockHeader>(header ? *header : block_->header()),
                                      std::make_shared<const Transaction>(block_->coinbase()), std::move(ids)};
  }
  NetworkEvent answer(std::vector<std::uint32_t> indexes, std::optional<PeerAddr> sender = std::nullopt) const {
    std::vector<NetworkMessage::IndexedTx> txs;
    for (std::uint32_t i : indexes) {
      txs.push_back({i, std::make_shared<const Transaction>(block_->transactions()[std::min<std::size_t>(i, 4) + 1])});
    }
    return NetworkEvent::BlockTxsResponse{sender.value_or(p_), block_->hash(), std::move(txs)};
  }
  static bool held(FakeNet& net, const Hash512& hash) {
    auto w = net.worker->lock().value();
    return w->find_held(hash) != nullptr;
  }

  static constexpr std::uint64_t kNow = 1'800'000'000;
  std::unique_ptr<TestNode> leader_;
  std::unique_ptr<Block> block_;
  std::unique_ptr<Vote> leader_vote_;
  std::vector<ShortTxId> ids_;
  std::vector<std::unique_ptr<TestNode>> nodes_;
};

TEST_F(CompactBlockTest, RebuildFromTheMempool) {
  const std::string p = p_.to_string();
  {
    SCOPED_TRACE("no short identifiers: the coinbase alone, straight to the proposal");
    ChainFactory factory(genesis_.state, kNow);
    const Block& lone = factory.extend(four());
    auto net = receiver("lone", {});
    auto [commands, out] = run(*net, NetworkEvent::CompactBlock{p_, std::make_shared<const BlockHeader>(lone.header()),
                                                                std::make_shared<const Transaction>(lone.coinbase()),
                                                                {}});
    EXPECT_EQ(commands, Lines{"SetLocalHeight(0)"});
    EXPECT_TRUE(held(*net, lone.hash()));  // waits for its leader's vote
  }
  {
    SCOPED_TRACE("all in the mempool: rebuilt at once, no request, nothing pending");
    auto net = receiver("all", {0, 1, 2, 3, 4});
    auto [commands, out] = run(*net, compact(ids_));
    EXPECT_EQ(commands, Lines{"SetLocalHeight(0)"});
    EXPECT_TRUE(held(*net, block_->hash()));
    EXPECT_TRUE(net->state.pending_compact_blocks.empty());
  }
  {
    SCOPED_TRACE("a Merkle mismatch: dropped without a line, against its sender");
    auto net = receiver("merkle", {0, 1, 2, 3, 4});
    std::vector<ShortTxId> swapped = ids_;
    std::swap(swapped[0], swapped[1]);
    auto [commands, out] = run(*net, compact(swapped));
    EXPECT_EQ(commands, Lines{"GossipChecked(" + p + ") failed"});
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(held(*net, block_->hash()));
  }
  auto net = receiver("partial", {0, 2, 4});
  {
    SCOPED_TRACE("positions 1 and 3 missing: one request, the found ones kept");
    auto [commands, out] = run(*net, compact(ids_));
    EXPECT_EQ(commands, Lines{"SendTo(" + p + ") GetBlockTxs([1, 3])"});
    ASSERT_EQ(net->state.pending_compact_blocks.size(), 1u);
    const PendingCompactBlock* pending = net->state.pending_compact_blocks.find(block_->hash());
    ASSERT_NE(pending, nullptr);
    const auto& slots = pending->slots;
    ASSERT_EQ(slots.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(slots[i] != nullptr, i % 2 == 0) << i;
    EXPECT_EQ(*slots[2], block_->transactions()[3]);
  }
  {
    SCOPED_TRACE("a partial answer: the entry is dropped, and a second answer finds nothing");
    auto [commands, out] = run(*net, answer({1}));
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(net->state.pending_compact_blocks.empty());
    auto [again, out2] = run(*net, answer({1, 3}));
    EXPECT_TRUE(again.empty());
    EXPECT_FALSE(held(*net, block_->hash()));
  }
  {
    SCOPED_TRACE("an index equal to the slot count is dropped; the rest completes the block");
    (void)run(*net, compact(ids_));
    auto [commands, out] = run(*net, answer({1, 3, 5}));
    EXPECT_EQ(commands, Lines{"SetLocalHeight(0)"});
    EXPECT_TRUE(held(*net, block_->hash()));
    EXPECT_TRUE(net->state.pending_compact_blocks.empty());
  }
}

// Copies of one header with made-up short ids never take the real compact block's place: a copy
// from an anonymous peer waits for transactions only until the same header comes from a peer that
// proved a committee key, and one that comes after it is dropped. The real block completes, waits for its
// leader's vote, and once voted for goes on as it came, a compact block with its own short ids.
TEST_F(CompactBlockTest, AMadeUpCopyNeverTakesThePlaceOfTheRealOne) {
  auto net = receiver("shadow", {0, 2, 4});
  const std::string p = p_.to_string();
  const std::string q = q_.to_string();
  (void)run(*net, NetworkEvent::PeerConnected{p_, 0});
  (void)run(*net, NetworkEvent::PeerAuthenticated{p_, validator_id(2)});
  std::vector<ShortTxId> made_up = ids_;
  for (auto& id : made_up) id[0] ^= 0xFF;

  auto [first, out1] = run(*net, compact(made_up, std::nullopt, q_));
  EXPECT_EQ(first, Lines{"SendTo(" + q + ") GetBlockTxs([0, 1, 2, 3, 4])"});
  auto [real, out2] = run(*net, compact(ids_));
  EXPECT_EQ(real, Lines{"SendTo(" + p + ") GetBlockTxs([1, 3])"});
  auto [after, out3] = run(*net, compact(made_up, std::nullopt, q_));
  EXPECT_TRUE(after.empty());
  ASSERT_NE(net->state.pending_compact_blocks.find(block_->hash()), nullptr);
  EXPECT_EQ(net->state.pending_compact_blocks.find(block_->hash())->source, p_);

  auto [completed, out4] = run(*net, answer({1, 3}));
  EXPECT_EQ(completed, Lines{"SetLocalHeight(0)"});
  EXPECT_TRUE(held(*net, block_->hash()));
  net->handle(NetworkEvent::Vote{p_, *leader_vote_});
  const auto commands = net->take_commands();
  EXPECT_EQ(describe_all(commands), (Lines{"SetLocalHeight(0)", "GossipChecked(" + p + ") passed, relay vote #1",
                                           "BroadcastVote(#1)", "GossipChecked(" + p + ") passed, relay compact block #1"}));
  const auto* relayed = commands.back().get_if<NetworkCommand::GossipChecked>();
  ASSERT_TRUE(relayed && relayed->relay);
  const auto* as_compact = relayed->relay->get_if<NetworkMessage::GossipCompactBlock>();
  ASSERT_NE(as_compact, nullptr);
  EXPECT_EQ(as_compact->short_tx_ids, ids_);
  EXPECT_EQ(*as_compact->header, block_->header());
}

// A node that relayed a compact block it is still completing answers the requests it got for it
// once its own missing transactions arrive.
TEST_F(CompactBlockTest, RequestsForAnIncompleteBlockWaitForIt) {
  auto net = receiver("relay-wait", {0, 2, 4});
  const std::string p = p_.to_string();
  const std::string q = q_.to_string();
  (void)run(*net, compact(ids_));
  auto [waiting, out] = run(*net, NetworkEvent::GetBlockTxs{q_, block_->hash(), {0, 3, 9}});
  EXPECT_TRUE(waiting.empty());
  auto [commands, out2] = run(*net, answer({1, 3}));
  EXPECT_EQ(commands, (Lines{"SendTo(" + q + ") BlockTxsResponse([0, 3])", "SetLocalHeight(0)"}));
}

TEST_F(CompactBlockTest, PendingTableBounds) {
  auto net = receiver("table", {});
  auto& table = net->state.pending_compact_blocks;
  BlockHeader header = block_->header();
  std::vector<Hash512> hashes;
  // Only a suffix of what was stored is left: the oldest entry goes first.
  auto newest_kept = [&] {
    for (std::size_t k = 0; k < hashes.size(); ++k) {
      EXPECT_EQ(table.contains(hashes[k]), k + table.size() >= hashes.size()) << k;
    }
  };
  // From five hosts in turn, none of them past its share.
  for (std::uint64_t i = 0; i < PendingCompactBlocks::kMaxEntries + 1; ++i) {
    header.timestamp = kNow + i;  // a different block hash each time
    hashes.push_back(header.hash());
    (void)run(*net, compact(ids_, header, PeerAddr::v4({10, 0, 0, static_cast<std::uint8_t>(1 + i % 5)}, 9100)));
    EXPECT_LE(table.size(), PendingCompactBlocks::kMaxEntries);
  }
  EXPECT_EQ(table.size(), PendingCompactBlocks::kMaxEntries);
  newest_kept();

  // The same header again from the peer that sent it replaces its entry: one entry, the second
  // one's slots.
  const std::size_t before = table.size();
  const PeerAddr last_sender = PeerAddr::v4({10, 0, 0, static_cast<std::uint8_t>(1 + PendingCompactBlocks::kMaxEntries % 5)}, 9100);
  (void)run(*net, compact({ids_[0], ids_[1]}, header, last_sender));
  EXPECT_EQ(table.size(), before);
  EXPECT_EQ(table.find(hashes.back())->slots.size(), 2u);

  // Coinbases of 6 MiB, each from a peer of its own: the bytes bound holds the table to fewer
  // entries, newest kept. Each entry keeps its coinbase and a few hundred bytes of its own, so the
  // bound holds floor(64 MiB / (6 MiB + a little)) of them, whatever the little is below 64 KiB.
  hashes.clear();
  const auto coinbase = std::make_shared<const Transaction>(
      Transaction::coinbase(1, Amount(1), address_of(1), Bytes(std::size_t{6} << 20, 0x42)).value());
  const std::size_t coinbase_bytes = tx_footprint(*coinbase, coinbase->encoded_len());
  const std::size_t fit = PendingCompactBlocks::kMaxBytes / coinbase_bytes;
  ASSERT_EQ(fit, PendingCompactBlocks::kMaxBytes / (coinbase_bytes + (std::size_t{64} << 10)));
  for (std::uint64_t i = 0; i < 20; ++i) {
    header.timestamp = kNow + 1000 + i;
    hashes.push_back(header.hash());
    const PeerAddr sender = PeerAddr::v4({10, 0, 1, static_cast<std::uint8_t>(1 + i)}, 9200);
    auto [commands, out] = run(*net, NetworkEvent::CompactBlock{sender, std::make_shared<const BlockHeader>(header),
                                                                coinbase, ids_});
    EXPECT_EQ(commands, Lines{"SendTo(" + sender.to_string() + ") GetBlockTxs([0, 1, 2, 3, 4])"});
    EXPECT_LE(table.bytes(), PendingCompactBlocks::kMaxBytes);
  }
  EXPECT_EQ(table.size(), fit);
  newest_kept();
}

// Compact blocks are kept on anyone's word, so one host holds at most a quarter of the table,
// whatever connections it uses (each of its sends here comes from another port, as reconnections
// and extra connections do): its flood replaces its own entries, and floods from more hosts take
// the entries of whoever holds the most, never the one entry the leader's compact block made.
TEST_F(CompactBlockTest, PendingBlocksPerHostShare) {
  auto net = receiver("share", {0, 2, 4});
  auto& table = net->state.pending_compact_blocks;
  (void)run(*net, compact(ids_, std::nullopt, q_));  // the leader's, relayed by q
  ASSERT_TRUE(table.contains(block_->hash()));
  BlockHeader forged = block_->header();
  for (std::uint8_t attacker = 0; attacker < 6; ++attacker) {
    // Every third attacker is an IPv6 host moving through addresses of its /64.
    auto from_port = [&](std::uint16_t port, std::uint8_t low) {
      if (attacker % 3 == 2) {
        return PeerAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, attacker, 0, 0, 0, 0, 0, 0, 0, 0, 0, low}, port);
      }
      return PeerAddr::v4({127, 0, 2, static_cast<std::uint8_t>(attacker + 1)}, port);
    };
    const PeerAddr from = from_port(9300, 1);
    for (std::uint64_t i = 0; i < 40; ++i) {
      forged.timestamp = kNow + 10'000 * (attacker + 1) + i;
      const PeerAddr via = from_port(static_cast<std::uint16_t>(40000 + i), static_cast<std::uint8_t>(i));
      (void)run(*net, compact(ids_, forged, via));
      EXPECT_LE(table.count_from(from), PendingCompactBlocks::kMaxPerSource);
    }
    // While the table has room each flood ends at its full share (the table holds the leader's entry
    // and one share per host so far); after that the floods share what is left.
    if (attacker < 3) {
      EXPECT_EQ(table.count_from(from), PendingCompactBlocks::kMaxPerSource);
      EXPECT_EQ(table.size(), 1 + (attacker + 1) * PendingCompactBlocks::kMaxPerSource);
    }
    EXPECT_TRUE(table.contains(block_->hash())) << "after attacker " << attacker;
  }
  EXPECT_EQ(table.size(), PendingCompactBlocks::kMaxEntries);
  auto [commands, out] = run(*net, answer({1, 3}, q_));
  EXPECT_EQ(commands, Lines{"SetLocalHeight(0)"});
  EXPECT_TRUE(held(*net, block_->hash()));
}

// A BlockTxsResponse completes a pending compact block only when it comes from the peer the
// request went to: another peer's answer, empty or not, is ignored and the entry waits on; the
// asked peer's answer completes it. An entry whose peer disconnected is dropped.
TEST_F(CompactBlockTest, AnswersOnlyFromThePeerAsked) {
  auto net = receiver("asked", {0, 2, 4});
  auto& table = net->state.pending_compact_blocks;
  auto [asked, out0] = run(*net, compact(ids_));
  ASSERT_EQ(asked, Lines{"SendTo(" + p_.to_string() + ") GetBlockTxs([1, 3])"});
  struct Row {
    std::string name;
    NetworkEvent event;
  };
  const Row wrong[] = {
      {"an empty answer from another peer", answer({}, q_)},
      {"a partial answer from another peer", answer({1}, q_)},
      {"a whole answer from another peer", answer({1, 3}, q_)},
  };
  for (const Row& row : wrong) {
    SCOPED_TRACE(row.name);
    auto [commands, out] = run(*net, row.event);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(table.contains(block_->hash()));
    EXPECT_FALSE(held(*net, block_->hash()));
  }
  auto [commands, out] = run(*net, answer({1, 3}));
  EXPECT_EQ(commands, Lines{"SetLocalHeight(0)"});
  EXPECT_FALSE(table.contains(block_->hash()));
  EXPECT_TRUE(held(*net, block_->hash()));

  // The asked peer goes away: no answer of it can come, and its entries leave with it.
  auto other = receiver("asked-gone", {0, 2, 4});
  (void)run(*other, NetworkEvent::PeerConnected{p_, 0});
  (void)run(*other, compact(ids_));
  ASSERT_TRUE(other->state.pending_compact_blocks.contains(block_->hash()));
  (void)run(*other, NetworkEvent::PeerDisconnected{p_});
  EXPECT_TRUE(other->state.pending_compact_blocks.empty());
}

// Identifier lists that no leader builds are dropped before the mempool is looked at: no reply, no
// line, nothing kept, and they count against their sender.
TEST_F(CompactBlockTest, ImpossibleListsAreDropped) {
  auto net = receiver("lists", {0, 1, 2, 3, 4});
  const std::string p = p_.to_string();
  auto distinct = [](std::size_t n) {
    // Distinct identifiers that share their first eight bytes.
    std::vector<ShortTxId> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
      ids[i].fill(0xA5);
      const std::uint64_t v = i;
      std::memcpy(ids[i].data() + 8, &v, sizeof v);
    }
    return ids;
  };
  std::vector<ShortTxId> repeated = ids_;
  repeated.push_back(ids_[2]);
  struct Row {
    std::string name;
    std::vector<ShortTxId> ids;
    std::string command;  // the start of the one command queued; empty for none
    bool pending;
  };
  const Row rows[] = {
      {"a repeated identifier", repeated, "GossipChecked(" + p + ") failed", false},
      {"one pooled identifier 20,000 times", std::vector<ShortTxId>(20'000, ids_[0]), "GossipChecked(" + p + ") failed",
       false},
      {"more than a block within the weight limit holds", distinct(kMaxCompactShortIds + 1),
       "GossipChecked(" + p + ") failed", false},
      {"the block's own identifiers: rebuilt", ids_, "SetLocalHeight(0)", false},
      {"as many as the weight limit holds", distinct(kMaxCompactShortIds), "SendTo(" + p + ") GetBlockTxs([0, 1, 2,",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [commands, out] = run(*net, compact(row.ids));
    if (row.command.empty()) {
      EXPECT_TRUE(commands.empty());
    } else {
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(commands[0].rfind(row.command, 0), 0u) << commands[0].substr(0, 80);
    }
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(net->state.pending_compact_blocks.contains(block_->hash()), row.pending);
  }
  EXPECT_TRUE(held(*net, block_->hash()));
}

// One peer's hostile compact block and hostile GetBlockTxs cost the node next to nothing: a list
// naming one pooled transaction 20,000 times is dropped, and 20,000 requests for one transfer
// share a single copy of it.
TEST_F(CompactBlockTest, HostileRequestsCostLittleMemory) {
  auto net = receiver("hostile", {0});
  std::vector<ShortTxId> ids(19'999, ids_[0]);
  ids.push_back(ShortTxId{});
  NetworkEvent compact_event = compact(std::move(ids));
  std::size_t peak = 0;
  {
    HeapMeter meter;
    net->handle(std::move(compact_event));
    peak = meter.peak();
  }
  EXPECT_TRUE(net->state.pending_compact_blocks.empty());
  // The index of 20,000 places (1.3 MB), nothing per mention: copies would take 120 MB.
  EXPECT_LT(peak, std::size_t{2} << 20);

  FakeNet leader(*leader_);
  NetworkEvent request = NetworkEvent::GetBlockTxs{p_, block_->hash(), std::vector<std::uint32_t>(20'000, 0)};
  {
    HeapMeter meter;
    leader.handle(std::move(request));
    peak = meter.peak();
  }
  const auto commands = leader.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  // One copy of the transfer and the answer's 2,262 shared references: copies would take 117 MB.
  EXPECT_LT(peak, std::size_t{1} << 20);
}

// The leader serves the transactions of its own block from its block tree.
TEST_F(CompactBlockTest, ServesBlockTransactions) {
  FakeNet net(*leader_);
  const std::string p = p_.to_string();
  auto [commands, out] = run(net, NetworkEvent::GetBlockTxs{p_, block_->hash(), {0, 0, 5, 4}});
  ASSERT_EQ(commands, Lines{"SendTo(" + p + ") BlockTxsResponse([0, 0, 4])"});
  const auto taken = net.take_commands();
  auto [none, out2] = run(net, NetworkEvent::GetBlockTxs{p_, block_->hash(), {5, 9}});
  EXPECT_TRUE(none.empty());
  auto [unknown, out3] = run(net, NetworkEvent::GetBlockTxs{p_, Hash512{}, {0}});
  EXPECT_TRUE(unknown.empty());

  // A node that holds the block for its leader's vote serves it too (it relayed the compact block).
  auto relay = receiver("relay", {0, 1, 2, 3, 4});
  (void)run(*relay, compact(ids_));
  ASSERT_TRUE(held(*relay, block_->hash()));
  auto [served, out4] = run(*relay, NetworkEvent::GetBlockTxs{p_, block_->hash(), {3}});
  EXPECT_EQ(served, Lines{"SendTo(" + p + ") BlockTxsResponse([3])"});
}

// A committed block leaves memory once it is applied: the block tree keeps its header, and a peer
// that asks for its transactions (a relay still filling the compact block) is served from the block
// store. Without the stored body nothing answers.
TEST_F(HandlerTest, CommittedBlockTransactionsComeFromTheStore) {
  auto node = make_node("committed", 1);
  ChainFactory f(genesis_.state);
  std::vector<Transaction> transfers;
  for (std::size_t i = 0; i < 5; ++i) transfers.push_back(genesis_.transfer(i));
  f.extend(four(), transfers);
  f.extend(four());
  ConsensusWorker& w = node->worker();
  for (std::uint64_t k : {1, 2}) ASSERT_TRUE(deliver_certified(w, f, k));
  ASSERT_EQ(w.committed_height(), 1u);
  const Block& committed = f.block(1);
  const Hash512 hash = committed.hash();
  EXPECT_EQ(w.find_block(hash), nullptr);
  ASSERT_NE(WorkerAccess::block_tree(w).get_header(hash), nullptr);
  EXPECT_EQ(*WorkerAccess::block_tree(w).get_header(hash), committed.header());
  EXPECT_NE(w.find_block(f.block(2).hash()), nullptr);  // certified, not committed: held whole

  FakeNet net(*node);
  net.handle(NetworkEvent::GetBlockTxs{p_, hash, {4, 0, 9}});
  const auto commands = net.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto* response =
      commands[0].get_if<NetworkCommand::SendTo>()->message.get_if<NetworkMessage::BlockTxsResponse>();
  ASSERT_NE(response, nullptr);
  ASSERT_EQ(response->txs.size(), 2u);
  for (const auto& [index, tx] : response->txs) EXPECT_EQ(tx->id(), transfers.at(index).id()) << index;
  EXPECT_EQ(response->txs[0].index, 4u);

  const auto file = find_block_file(node->dir(), hash);
  ASSERT_TRUE(file.has_value());
  std::filesystem::remove(*file);
  auto [none, out] = run(net, NetworkEvent::GetBlockTxs{p_, hash, {0}});
  EXPECT_TRUE(none.empty());
}

// Answers to GetBlockTxs fit one sealed frame and what a peer decodes: an index asked again is
// answered again, sharing one copy, until the next would pass either bound; the answer stops there.
TEST_F(CompactBlockTest, BlockTxsAnswersFitOneFrame) {
  // A stored block whose regular transactions are 1 KB and 4 MB.
  const Transaction small = sized_tx({spend_input(fake_outpoint(1))}, 1000, 1);
  const Transaction big = sized_tx({spend_input(fake_outpoint(2))}, 4'000'000, 2);
  BlockHeader header = block_->header();
  header.height = 7;
  const std::vector<Transaction> txs = {block_->coinbase(), small, big};
  header.tx_merkle_root = tx_merkle_root(txs);
  const Block stored = Block::create(header, txs).value();
  ASSERT_TRUE(store_block(leader_->dir(), stored).has_value());
  FakeNet net(*leader_);

  const std::size_t transfer = block_->transactions()[1].encoded_len();
  const std::size_t fixed = encoded_size(NetworkMessage::BlockTxsResponse{});
  auto times = [](std::size_t n, std::uint32_t index) { return std::vector<std::uint32_t>(n, index); };
  struct Row {
    std::string name;
    Hash512 block;
    std::vector<std::uint32_t> indexes;
    std::vector<std::uint32_t> answered;
  };
  const Row rows[] = {
      {"20,000 x a 7.4 KB transfer: as many as one frame holds", block_->hash(), times(20'000, 0),
       times((kMaxSealedPlaintext - fixed) / (8 + transfer), 0)},
      {"a 4 MB transaction five times, then a small one: four", stored.hash(), {1, 1, 1, 1, 1, 0}, times(4, 1)},
      {"20,000 x a 1 KB transaction: as many as a peer decodes", stored.hash(), times(20'000, 0),
       times(kMaxBlockTxsEntries, 0)},
      {"duplicates and out-of-range indexes", stored.hash(), {0, 2, 1, 0, 9}, {0, 1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net.handle(NetworkEvent::GetBlockTxs{p_, row.block, row.indexes});
    const auto commands = net.take_commands();
    ASSERT_EQ(commands.size(), 1u);
    const NetworkMessage& message = commands[0].get_if<NetworkCommand::SendTo>()->message;
    const auto* response = message.get_if<NetworkMessage::BlockTxsResponse>();
    ASSERT_NE(response, nullptr);
    std::vector<std::uint32_t> answered;
    for (const auto& e : response->txs) answered.push_back(e.index);
    EXPECT_EQ(answered, row.answered);
    EXPECT_LE(encoded_size(message), kMaxSealedPlaintext);
    // An index asked again shares the first copy.
    std::map<std::uint32_t, const Transaction*> first;
    for (const auto& e : response->txs) {
      auto it = first.emplace(e.index, e.tx.get()).first;
      EXPECT_EQ(it->second, e.tx.get());
    }
  }
}

std::string read_text(const std::filesystem::path& p) {
  const Bytes b = std::filesystem::exists(p) ? read_raw(p) : Bytes{};
  return std::string(b.begin(), b.end());
}

// Peer lists (the network passes on only answers to this node's GetPeers) are hints: only endpoints
// the store accepts and the exchange rules allow are kept and dialled, each once, at most four of an
// answer and sixteen a minute node-wide, whichever peers send them.
TEST_F(HandlerTest, PeerExchangeTable) {
  auto node = make_node("pex", 1);
  const std::filesystem::path db = dir() / "pex" / "peers.db";
  FakeNet net(*node, /*tor_only=*/false, db);
  const std::string p = p_.to_string();
  const NetworkEvent connect = NetworkEvent::PeerConnected{p_, 0};

  struct Row {
    std::string name;
    std::vector<std::string> endpoints;
    Lines commands;
    std::string db_after;
  };
  const std::string two = "127.0.0.1:9100\n127.0.0.1:9101\n";
  const Row rows[] = {
      {"new, repeated, padded, empty and malformed endpoints",
       {"127.0.0.1:9100", " 127.0.0.1:9101 ", "", "127.0.0.1:9100", "10.0.0.1:9001\n10.0.0.2:9002", "no port"},
       {"AddKnownEndpoint(127.0.0.1:9100)", "Connect(127.0.0.1:9100)", "AddKnownEndpoint(127.0.0.1:9101)",
        "Connect(127.0.0.1:9101)"},
       two},
      {"only known endpoints", {"127.0.0.1:9100", "  "}, {}, two},
  };
  (void)run(net, connect);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [commands, out] = run(net, NetworkEvent::PeersList{p_, row.endpoints});
    EXPECT_EQ(commands, row.commands);
    EXPECT_EQ(read_text(db), row.db_after);
    if (!row.commands.empty()) {
      EXPECT_EQ(out, Lines{"  [PEX] 2 nuevo(s) peer(s) descubierto(s) vía " + p + " y persistidos en peers.db"});
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  {
    SCOPED_TRACE("answers of 64 fresh endpoints: four of each, then the minute's budget");
    auto fresh = [&](int answer) {
      std::vector<std::string> list;
      for (int i = 0; i < 64; ++i) list.push_back(fmt::format("127.0.0.3:{}", 10000 + 100 * answer + i));
      return list;
    };
    auto dials = [](const Lines& commands) {
      return std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return c.starts_with("Connect("); });
    };
    // Two dials were taken by the first answer above, half a minute before; then 4, 4, 4 and the
    // last 2 of 16.
    net.time->advance(30);
    const std::ptrdiff_t want[] = {4, 4, 4, 2, 0};
    std::size_t lines_before = 2;
    for (int answer = 0; answer < 5; ++answer) {
      // Each answer from a connection of its own, as an attacker reconnecting would send them.
      const PeerAddr from = test_peer(static_cast<std::uint16_t>(9300 + answer));
      auto [commands, out] = run(net, NetworkEvent::PeersList{from, fresh(answer)});
      EXPECT_EQ(dials(commands), want[answer]) << answer;
      EXPECT_EQ(commands.size(), 2 * static_cast<std::size_t>(want[answer]));
      if (want[answer] > 0) {
        EXPECT_EQ(out, Lines{fmt::format("  [PEX] {} nuevo(s) peer(s) descubierto(s) vía {} y persistidos en peers.db",
                                         want[answer], from)});
      } else {
        EXPECT_TRUE(out.empty());
      }
      // What is not dialled is not learnt either: a later answer may bring it again.
      const std::string file = read_text(db);
      lines_before += static_cast<std::size_t>(want[answer]);
      EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')), lines_before);
      EXPECT_FALSE(net.state.endpoints.knows(fresh(answer).back()));
    }
    net.time->advance(30);
    auto [commands, out] = run(net, NetworkEvent::PeersList{p_, fresh(5)});
    EXPECT_EQ(dials(commands), 2);  // the first answer's two dials are a minute old; the rest is not
    net.time->advance(30);
    auto [later, out2] = run(net, NetworkEvent::PeersList{p_, fresh(6)});
    EXPECT_EQ(dials(later), 4);
  }

  // tor_only: only onion endpoints, trimmed, with their letter case kept.
  auto onion_node = make_node("pex-tor", 1);
  FakeNet tor(*onion_node, /*tor_only=*/true, dir() / "pex-tor" / "peers.db");
  (void)run(tor, connect);
  auto [commands, out] = run(tor, NetworkEvent::PeersList{p_, {"203.0.113.5:9001", "  Abc.ONION:9001 "}});
  EXPECT_EQ(commands, (Lines{"AddKnownEndpoint(Abc.ONION:9001)", "Connect(Abc.ONION:9001)"}));
  EXPECT_EQ(read_text(dir() / "pex-tor" / "peers.db"), "Abc.ONION:9001\n");
}

// A snapshot whose root matches what its sender announced proves nothing about the chain: it is
// refused, and nothing on disk or in the worker moves.
TEST_F(HandlerTest, StateSnapshotRefused) {
  auto node = make_node("snap", 1);
  auto other = make_node("other", 2);
  FakeNet net(*node);
  FakeNet peer(*other);
  (void)run(peer, NetworkEvent::GetStateSnapshot{q_});
  // The peer's export, claimed five blocks above this node.
  NetworkMessage::StateSnapshotResponse snap;
  {
    auto w = peer.worker->lock().value();
    auto state = w->utxo_state()->lock().value();
    auto store = w->storage()->lock().value();
    snap.state_root = state->state_root();
    snap.snapshot = export_utxo_snapshot(*store, *state, 0).value();
  }
  const auto before = snapshot_files(dir() / "snap");
  ::testing::internal::CaptureStderr();
  auto [commands, out] = run(net, NetworkEvent::StateSnapshotResponse{p_, 5, snap.state_root, snap.snapshot});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(err, "  [State Sync] Snapshot rechazado desde " + p_.to_string() +
                     ": la adopción de snapshots no verificables está desactivada.\n");
  EXPECT_TRUE(changed_files(before, snapshot_files(dir() / "snap")).empty());
  auto w = net.worker->lock().value();
  EXPECT_EQ(w->committed_height(), 0u);
}

// Serving committed blocks: at most 50, the longest stored run, nothing above the chain, and the
// UTXO snapshot instead when the first height asked for is pruned.
TEST_F(HandlerTest, ServesBlocksAndSnapshots) {
  ChainFactory factory(genesis_.state);
  DataDir d = dir() / "served";
  std::filesystem::create_directories(d);
  for (int i = 0; i < 60; ++i) factory.extend(four());
  init_data_dir_at(d, factory, 60, four());
  TestNode node(d, NodeSetup(four(), 1));
  FakeNet net(node);
  const std::string p = p_.to_string();
  struct Row {
    std::uint64_t from;
    std::uint32_t count;
    Lines commands;
  };
  const Row rows[] = {
      {1, 0, {}},
      {1, 4'000'000'000u, {"SendTo(" + p + ") BlocksResponse(#1..#50)"}},
      {58, 50, {"SendTo(" + p + ") BlocksResponse(#58..#60)"}},
      {61, 5, {}},
      {UINT64_MAX, 50, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("from {} count {}", row.from, row.count));
    auto [commands, out] = run(net, NetworkEvent::GetBlocks{p_, row.from, row.count});
    EXPECT_EQ(commands, row.commands);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], fmt::format("  [Sync] Solicitud de sincronización de {}: {} bloques desde #{}", p, row.count, row.from));
  }
  {
    auto store = node.storage_cell->lock().value();
    ASSERT_TRUE(prune_blocks_below(d, 10).has_value());
  }
  auto [commands, out] = run(net, NetworkEvent::GetBlocks{p_, 5, 50});
  EXPECT_EQ(commands, Lines{"SendTo(" + p + ") StateSnapshotResponse(#60)"});
  EXPECT_EQ(out.back(), "  [State Sync] Bloques antiguos podados; enviando snapshot UTXO en altura #60 a " + p);

  // A peer far ahead: the first batch is the largest one.
  auto [ahead, out2] = run(net, NetworkEvent::PeerConnected{q_, 180});
  EXPECT_EQ(ahead, (Lines{"SendTo(" + q_.to_string() + ") GetPeers",
                          "SendTo(" + q_.to_string() + ") GetBlocks(61,50)"}));
}

// True when another thread gets the worker's lock within `limit`.
bool lock_free_within(const SharedCell<ConsensusWorker>& worker, std::chrono::milliseconds limit,
                      const std::function<bool(const ConsensusWorker&)>& probe, bool* probe_result) {
  auto taken = std::async(std::launch::async, [&] {
    auto w = worker->lock().value();
    *probe_result = probe(*w);
  });
  return taken.wait_for(limit) == std::future_status::ready;
}

Task<void> fill_channel(const NetworkHandle& handle) { (void)co_await handle.set_local_height(99); }
Task<void> no_wait(std::uint64_t) { co_return; }

// The event handler and the pacemaker both wait for room in a full command channel; meanwhile the
// worker's lock is free for the other (checked from a third thread).
TEST_F(HandlerTest, WorkerLockStaysFreeWhileSendsWait) {
  auto node = make_node("lock", 1);
  FakeNet net(*node, false, std::nullopt, /*capacity=*/1);
  spawn(net.io, fill_channel(net.network()));
  net.io.restart();
  net.io.run();

  auto running = std::make_shared<RunningFlag>();
  NodeClock clock = net.clock;
  clock.sleep_secs = no_wait;  // ticks back to back: the third one times out and broadcasts
  const Vote vote = signed_vote(hash512(std::string_view("some block")), 1, 1, 3);
  TaskHandle handler = spawn(net.io, [](NetworkEvent e, FakeNet& n) -> Task<void> {
    co_await handle_network_event(std::move(e), n.worker, n.network(), n.state, n.clock);
  }(NetworkEvent::Vote{p_, vote}, net));
  TaskHandle pacemaker = spawn(net.io, pacemaker_task(PacemakerSettings{}, net.worker, net.network(), running, clock));
  net.io.restart();
  std::thread io_thread([&] { net.io.run(); });

  // Both have done their locked work (the vote counted, the timeout vote signed and counted) and
  // are stuck on the full channel.
  bool both_blocked = false;
  for (int i = 0; i < 200 && !both_blocked; ++i) {
    bool seen = false;
    ASSERT_TRUE(lock_free_within(
        net.worker, std::chrono::seconds(2),
        [&](const ConsensusWorker& w) {
          return WorkerAccess::block_tree(w).find_vote(1, validator_id(3)) != nullptr &&
                 WorkerAccess::block_tree(w).has_timeout_vote(1, w.validator_id());
        },
        &seen))
        << "the worker's lock is held while a send waits";
    both_blocked = seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(both_blocked);
  bool ignored = false;
  EXPECT_TRUE(lock_free_within(net.worker, std::chrono::seconds(2), [](const ConsensusWorker&) { return true; }, &ignored));
  EXPECT_FALSE(handler.is_finished());

  running->clear();
  while (!handler.is_finished() || !pacemaker.is_finished()) {
    (void)net.take_commands();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  io_thread.join();
}

// Rebuilding a compact block copies nothing: the slots share the pool's own transactions, and the
// later of two pooled transactions with one short identifier wins.
TEST(CompactMatch, SharesThePooledTransactions) {
  Mempool pool(MempoolConfig{});
  std::vector<ShortTxId> ids;
  constexpr std::size_t kPool = 3000;
  constexpr std::uint64_t kTxSize = 1000;
  std::vector<Hash512> picked;
  for (std::size_t i = 0; i < kPool; ++i) {
    Transaction tx = sized_tx({spend_input(fake_outpoint(i))}, kTxSize, i);
    const Hash512 id = tx_id(tx);
    if (i % 100 == 7) {
      ids.push_back(short_tx_id(id));
      picked.push_back(id);
    }
    ASSERT_TRUE(MempoolTestAccess::admit_with_fee(pool, std::move(tx), 1000, 1).has_value());
  }
  ids.push_back(ShortTxId{});  // unknown
  const auto index = ShortIdIndex::build(ids);
  ASSERT_TRUE(index.has_value());
  CompactMatch match;
  std::size_t peak = 0;
  {
    HeapMeter meter;
    match = match_short_tx_ids(pool, *index);
    peak = meter.peak();
  }
  ASSERT_EQ(match.slots.size(), ids.size());
  EXPECT_EQ(match.missing, std::vector<std::uint32_t>{static_cast<std::uint32_t>(picked.size())});
  for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(match.slots[i].get(), pool.find(picked[i])->tx.get());
  EXPECT_GE(match.found_bytes, picked.size() * kTxSize);
  // Slots and positions only: less than two copies of one pooled transaction.
  EXPECT_LT(peak, 2 * kTxSize);
}

// The index finds every identifier at its position whatever bytes they share, and refuses lists
// with a repeat or past the weight limit.
TEST(ShortIdIndex, FindsEveryPositionWhateverTheBytes) {
  auto sharing_prefix = [](std::size_t n, std::uint64_t offset) {
    std::vector<ShortTxId> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
      ids[i].fill(0xA5);
      const std::uint64_t v = offset + i;
      std::memcpy(ids[i].data() + 8, &v, sizeof v);
    }
    return ids;
  };
  const std::vector<ShortTxId> ids = sharing_prefix(5000, 0);
  const auto index = ShortIdIndex::build(ids);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_EQ(index->find(ids[i]), std::optional<std::uint32_t>(i)) << i;
  for (const ShortTxId& other : sharing_prefix(100, ids.size())) EXPECT_FALSE(index->find(other).has_value());

  std::vector<ShortTxId> repeated = ids;
  repeated.push_back(ids[4321]);
  EXPECT_FALSE(ShortIdIndex::build(repeated).has_value());
  EXPECT_FALSE(ShortIdIndex::build(sharing_prefix(kMaxCompactShortIds + 1, 0)).has_value());
  EXPECT_TRUE(ShortIdIndex::build(sharing_prefix(kMaxCompactShortIds, 0)).has_value());
  const auto none = ShortIdIndex::build({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->find(ids[0]).has_value());
}

// The shortest regular transaction the decoder takes bounds how many a block within the weight
// limit can hold, and so how many short identifiers a compact block may carry.
TEST(CompactBlockLimits, SmallestRegularTransaction) {
  TxInput in;
  in.prev_tx_id = hash512(std::string_view("some output"));
  TxOutput out;
  out.amount = Amount(1);
  auto tx = Transaction::create_transparent(1, {in}, {out}, 0);
  ASSERT_TRUE(tx.has_value());
  ASSERT_FALSE(tx->is_coinbase());
  const Bytes bytes = tx->to_bytes();
  EXPECT_EQ(bytes.size(), kMinRegularTxEncodedLen);
  auto decoded = Transaction::from_bytes(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->second, bytes.size());
  EXPECT_EQ(decoded->first, *tx);
  // Every field is at its shortest (lengths 0, flags absent), and no shorter form decodes.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_FALSE(Transaction::from_bytes(ByteSpan(bytes.data(), n)).has_value()) << n;
  }
  EXPECT_EQ(kMaxCompactShortIds, 22'192u);
}

// The pending table's byte bound, on its own: an entry above it is never stored, and what the
// entries count comes back to zero as they leave.
TEST(PendingCompactBlocks, CountsWhatItsEntriesKeepAlive) {
  PendingCompactBlocks table;
  auto entry = [] {
    PendingCompactBlock e;
    e.header = std::make_shared<const BlockHeader>();
    e.coinbase = std::make_shared<const Transaction>(Transaction::coinbase(1, Amount(1), address_of(1), {}).value());
    e.slots.resize(3);
    return e;
  };
  const Hash512 a = hash512(std::string_view("a"));
  const Hash512 b = hash512(std::string_view("b"));
  EXPECT_FALSE(table.insert(a, entry(), PendingCompactBlocks::kMaxBytes));
  EXPECT_TRUE(table.empty());
  ASSERT_TRUE(table.insert(a, entry(), 1000));
  const std::size_t one = table.bytes();
  EXPECT_GT(one, 1000u);
  ASSERT_TRUE(table.insert(b, entry(), 0));
  EXPECT_TRUE(table.add_waiting(b, test_peer(1), std::vector<std::uint32_t>(1000, 0)));
  EXPECT_GT(table.bytes(), one + 4000);
  // A request that the table cannot hold beside its entry is not kept.
  EXPECT_FALSE(table.add_waiting(a, test_peer(2), std::vector<std::uint32_t>(PendingCompactBlocks::kMaxBytes / 4, 0)));
  EXPECT_TRUE(table.contains(a));
  ASSERT_TRUE(table.take_from(a, PendingCompactBlock{}.source).has_value());
  ASSERT_TRUE(table.take_from(b, PendingCompactBlock{}.source).has_value());
  EXPECT_EQ(table.bytes(), 0u);
}

// Catch-up between a node at genesis and a server holding a chain, messages carried by hand.
class SyncTableTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    factory_ = std::make_unique<ChainFactory>(genesis_.state);
    for (int i = 0; i < 122; ++i) factory_->extend(four());
    DataDir d = dir() / "server";
    std::filesystem::create_directories(d);
    init_data_dir_at(d, *factory_, 120, four());
    server_node_ = std::make_unique<TestNode>(d, NodeSetup(four(), 2));
    server_ = std::make_unique<FakeNet>(*server_node_);
    node_ = make_node("lagging", 1);
    net_ = std::make_unique<FakeNet>(*node_);
  }

  // Runs an event at `net`; its commands, and standard output and error.
  struct Ran {
    std::vector<NetworkCommand> commands;
    Lines out;
    std::string err;
  };
  Ran run_raw(FakeNet& net, NetworkEvent event) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    net.handle(std::move(event));
    Ran r;
    r.out = split_lines(::testing::internal::GetCapturedStdout());
    r.err = ::testing::internal::GetCapturedStderr();
    r.commands = net.take_commands();
    return r;
  }
  // The server's answer to a request `net` sent (the last SendTo among `commands`), as the event
  // that reaches `net`.
  NetworkEvent answer(const std::vector<NetworkCommand>& commands) {
    const NetworkCommand::SendTo* send = nullptr;
    for (const auto& c : commands) {
      if (const auto* s = c.get_if<NetworkCommand::SendTo>()) send = s;
    }
    EXPECT_NE(send, nullptr);
    auto request = event_from(p_, send->message);
    EXPECT_TRUE(request.has_value());
    auto served = server_->take_commands();
    server_->handle(std::move(*request));
    served = server_->take_commands();
    EXPECT_EQ(served.size(), 1u);
    return *event_from(q_, served.at(0).get_if<NetworkCommand::SendTo>()->message);
  }
  NetworkEvent blocks(std::uint64_t from, std::uint64_t to) const {
    std::vector<Block> list;
    for (std::uint64_t h = from; h <= to; ++h) list.push_back(factory_->block(h));
    return NetworkEvent::BlocksResponse{q_, std::move(list)};
  }
  std::uint64_t committed() { return net_->worker->lock().value()->committed_height(); }
  Hash512 root() { return node_->utxo_cell->lock().value()->state_root(); }

  std::unique_ptr<ChainFactory> factory_;
  std::unique_ptr<TestNode> server_node_;
  std::unique_ptr<FakeNet> server_;
  std::unique_ptr<TestNode> node_;
  std::unique_ptr<FakeNet> net_;
};

// A peer 120 blocks ahead: full batches of 50 until the rest; the last two blocks of each batch
// wait for the proof that the next batch brings (and are asked for again with it), those of the
// chain's tip for the proofs that the next proposals bring (asked for once more, in case the peer
// holds certified blocks above its tip), and then the heights are equal.
TEST_F(SyncTableTest, CatchesUpInBatches) {
  const std::string q = q_.to_string();
  Ran r = run_raw(*net_, NetworkEvent::PeerConnected{q_, 120});
  EXPECT_EQ(describe_all(r.commands), (Lines{"SendTo(" + q + ") GetPeers",
                                             "SendTo(" + q + ") GetBlocks(1,50)"}));
  const std::vector<Lines> want = {
      {"SetLocalHeight(48)", "SendTo(" + q + ") GetBlocks(49,50)"},
      {"SetLocalHeight(96)", "SendTo(" + q + ") GetBlocks(97,50)"},
      // Below the peer's height: asked again, for what it holds above (nothing more here).
      {"SetLocalHeight(118)", "SendTo(" + q + ") GetBlocks(119,50)"},
      {},
  };
  std::vector<Lines> outs;
  for (const Lines& expected : want) {
    r = run_raw(*net_, answer(r.commands));
    EXPECT_EQ(describe_all(r.commands), expected);
    EXPECT_TRUE(r.err.empty()) << r.err;
    outs.push_back(r.out);
  }
  ASSERT_FALSE(outs[2].empty());
  EXPECT_EQ(outs[2].back(), "  [Sync] Sincronizados y persistidos 22/24 bloques desde " + q + " (Nueva altura local: #118)");
  // The proposals come as the chain makes them (their timestamps in this node's clock's reach).
  net_->time->unix_secs = factory_->block(122).header().timestamp;
  (void)run_raw(*net_, NetworkEvent::Block{q_, std::make_shared<const Block>(factory_->block(121))});
  EXPECT_EQ(committed(), 119u);
  (void)run_raw(*net_, NetworkEvent::Block{q_, std::make_shared<const Block>(factory_->block(122))});
  EXPECT_EQ(committed(), 120u);
  EXPECT_EQ(root(), factory_->state_after(120).state_root());
}

// What one BlocksResponse does, by content.
TEST_F(SyncTableTest, ResponsesTable) {
  const std::string q = q_.to_string();
  int applications = 0;
  net_->worker->lock().value()->set_write_hook([&](WorkerWrite kind, WritePhase phase) -> std::optional<StorageError> {
    if (kind == WorkerWrite::kChainMeta && phase == WritePhase::kAfter) ++applications;
    return std::nullopt;
  });
  {
    SCOPED_TRACE("60 blocks: 50 looked at, under one lock hold of at most 50 applications");
    Ran r = run_raw(*net_, blocks(1, 60));
    EXPECT_EQ(describe_all(r.commands), (Lines{"SetLocalHeight(48)", "SendTo(" + q + ") GetBlocks(49,50)"}));
    EXPECT_EQ(r.out, Lines{"  [Sync] Sincronizados y persistidos 48/50 bloques desde " + q + " (Nueva altura local: #48)"});
    EXPECT_LE(applications, 50);
    EXPECT_EQ(committed(), 48u);
  }
  {
    SCOPED_TRACE("old blocks: nothing counted, nothing sent");
    Ran r = run_raw(*net_, blocks(1, 20));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_TRUE(r.out.empty());
  }
  {
    SCOPED_TRACE("a fabricated block: held, no state change");
    const Hash512 before = root();
    // Block 49 with another timestamp: a valid justify certificate, but no quorum ever stood
    // behind this block, so no commit proof can exist for it.
    BlockHeader h = factory_->block(49).header();
    h.timestamp += 7;
    const Block fake = Block::create(std::move(h), factory_->block(49).transactions()).value();
    Ran r = run_raw(*net_, NetworkEvent::BlocksResponse{q_, {fake}});
    EXPECT_TRUE(r.commands.empty());
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(committed(), 48u);
    EXPECT_EQ(root(), before);
    EXPECT_NE(net_->worker->lock().value()->find_held(fake.hash()), nullptr);
  }
  {
    SCOPED_TRACE("a provable block whose state differs here: the refusal line, the ones before stay");
    {
      auto state = node_->utxo_cell->lock().value();
      (void)fund(*state, address_of(0x99), 1);  // this node's state no longer matches the chain's
    }
    Ran r = run_raw(*net_, blocks(49, 60));
    EXPECT_TRUE(r.commands.empty());
    EXPECT_EQ(r.err.rfind("  [Sync] Bloque #49 rechazado: Discrepancia de state_root en bloque #49", 0), 0u) << r.err;
    EXPECT_EQ(committed(), 48u);
  }
}

// A response that applies none of its own blocks still commits the blocks held from an earlier
// batch once their commit proof is at hand, and then announces the new height.
TEST_F(SyncTableTest, HeldBlocksCommittedByAnEmptyBatchAnnounceTheHeight) {
  Ran r = run_raw(*net_, blocks(1, 50));
  ASSERT_EQ(committed(), 48u);  // 49 and 50 held for their proof
  {
    // Block 51 (which certifies 50) pending in the tree, and its certificate for 50 taken, without
    // a release of held blocks: the proof of 49 is at hand, and only the next event looks for it.
    auto w = net_->worker->lock().value();
    WorkerAccess::block_tree(*w).insert_block(factory_->block(51));
    ASSERT_TRUE(w->on_gossip_qc(factory_->block(51).header().justify_qc).has_value());
  }
  r = run_raw(*net_, blocks(1, 3));
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(committed(), 49u);
  EXPECT_EQ(describe_all(r.commands), Lines{"SetLocalHeight(49)"});
}

// A batch whose 10th block was altered: the blocks its proof does not need are applied (block 9's
// proof needs the real block 10), nothing is refused, and the real blocks fetched later complete
// the chain.
TEST_F(SyncTableTest, AlteredBlockIsHeldNotRefused) {
  const std::string q = q_.to_string();
  std::vector<Block> list;
  for (std::uint64_t h = 1; h <= 50; ++h) list.push_back(factory_->block(h));
  {
    BlockHeader h = list[9].header();
    h.timestamp += 1;
    list[9] = Block::create(std::move(h), list[9].transactions()).value();
  }
  Ran r = run_raw(*net_, NetworkEvent::BlocksResponse{q_, std::move(list)});
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_EQ(describe_all(r.commands), (Lines{"SetLocalHeight(8)", "SendTo(" + q + ") GetBlocks(9,50)"}));
  EXPECT_EQ(committed(), 8u);
  r = run_raw(*net_, blocks(9, 58));
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_GE(committed(), 56u);
  for (std::uint64_t h = 1; h <= committed(); ++h) {
    EXPECT_EQ(load_header_by_height(node_->dir(), h)->hash(), factory_->block(h).hash()) << h;
  }
}

// A proposal held for its unknown parent, and a verified certificate for a block this node lacks,
// ask their sender for the committed blocks in between: at most once per two seconds unless the
// committed height moved.
TEST_F(SyncTableTest, HeldProposalsAndUnknownCertificatesTriggerCatchUp) {
  const std::string p = p_.to_string();
  auto proposal = [&](std::uint64_t h) { return NetworkEvent::Block{p_, std::make_shared<const Block>(factory_->block(h))}; };
  auto certificate = [&](std::uint64_t h) { return NetworkEvent::Qc{p_, factory_->certify(h, four())}; };
  struct Row {
    std::string name;
    std::uint64_t advance_secs;
    std::function<NetworkEvent()> event;
    Lines commands;
  };
  const Row rows[] = {
      {"parent unknown", 0, [&] { return proposal(5); }, {"SetLocalHeight(0)", "SendTo(" + p + ") GetBlocks(1,4)"}},
      {"again within two seconds", 1, [&] { return proposal(6); }, {"SetLocalHeight(0)"}},
      {"two seconds later", 1, [&] { return proposal(7); }, {"SetLocalHeight(0)", "SendTo(" + p + ") GetBlocks(1,6)"}},
      {"certificate within two seconds", 0, [&] { return certificate(9); },
       {"SetLocalHeight(0)", "GossipChecked(" + p + ") passed, relay certificate #9"}},
      {"the committed height moved", 0,
       [&] { return blocks(1, 3); }, {"SetLocalHeight(1)"}},
      {"certificate for a block far ahead", 0, [&] { return certificate(70); },
       {"SetLocalHeight(1)", "GossipChecked(" + p + ") passed, relay certificate #70", "SendTo(" + p + ") GetBlocks(2,50)"}},
      {"certificate for the next block only (stale: ignored)", 5, [&] { return certificate(2); },
       {"SetLocalHeight(1)", "GossipChecked(" + p + ") ignored"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    net_->time->advance(row.advance_secs);
    Ran r = run_raw(*net_, row.event());
    EXPECT_EQ(describe_all(r.commands), row.commands);
  }
}

}  // namespace
}  // namespace veko::testing
