// The daemon's pieces: start-up derivations, the peer list, the threshold keys, the gateway import,
// opening a node, the event loop's ways out, the redials and the committee announcement.

#include "node/cluster/daemon/daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/async/channel.hpp"
#include "common/hex.hpp"
#include "consensus-types/block_records.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/files/node_files_testutil.hpp"
#include "node/cluster/worker/worker_testutil.hpp"
#include "network/service/server.hpp"
#include "rpc/admission.hpp"
#include "storage/chain_meta.hpp"
#include "storage/data_dir.hpp"
#include "testing/ledger_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;

SocketAddr addr(std::string_view text) { return parse_socket_addr(text).value(); }

// Standard output goes to a file while this lives, so that a test can wait for a line the code under
// test prints (the sign that it got that far) and read everything afterwards.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() { restore(); }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

  bool wait_for(std::string_view text, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Ends the redirection; everything written meanwhile.
  std::string finish() {
    restore();
    return read();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(DaemonStartup, P2pAddressLeavesLoopbackOnlyUnderTorOnly) {
  struct Case {
    const char* listen;
    bool tor_only;
    const char* want;
  };
  for (const Case& c : {Case{"0.0.0.0:9001", true, "127.0.0.1:9001"}, Case{"10.1.2.3:9001", true, "127.0.0.1:9001"},
                        Case{"127.5.5.5:9001", true, "127.5.5.5:9001"}, Case{"[::1]:9001", true, "[::1]:9001"},
                        Case{"[::2]:9001", true, "127.0.0.1:9001"}, Case{"0.0.0.0:9001", false, "0.0.0.0:9001"},
                        Case{"[::]:7", false, "[::]:7"}}) {
    EXPECT_EQ(daemon_p2p_address(addr(c.listen), c.tor_only), addr(c.want)) << c.listen << " " << c.tor_only;
  }
}

TEST(DaemonStartup, TransactionsUrlAndDiscoveryPeriod) {
  const std::map<std::string, std::string> urls = {
      {"https://seed.example/api/peers", "https://seed.example/api/tx"},
      {"https://seed.example/", "https://seed.example/api/tx"},
      {"https://seed.example/x", "https://seed.example/x/api/tx"},
      {"http://a/api/peers/b/api/peers", "http://a/api/tx/b/api/tx"},
      {"", "/api/tx"},
  };
  for (const auto& [in, want] : urls) EXPECT_EQ(discovery_transactions_url(in), want) << in;
  for (auto [in, want] : std::map<std::uint64_t, std::uint64_t>{{0, 15}, {5, 15}, {15, 15}, {16, 16}, {300, 300}}) {
    EXPECT_EQ(discovery_period_secs(in), want) << in;
  }
}

TEST(DaemonStartup, PeersDbLinesAreTrimmedAndRepeatsSkipped) {
  std::vector<std::string> peers = {"10.0.0.1:9001", "a.onion:9001"};
  merge_peers_db_text(peers, "# comment\n\n  10.0.0.1:9001  \n 127.0.0.1:9003 \r\n\xEF\xBB\xBFx:1\r\nlast:2\n"
                             "127.0.0.1:9003\n   # indented comment\n\r\nlast:2");
  EXPECT_EQ(peers, (std::vector<std::string>{"10.0.0.1:9001", "a.onion:9001", "127.0.0.1:9003", "\xEF\xBB\xBFx:1",
                                             "last:2"}));
  EXPECT_TRUE(is_onion_address("abc.ONION:9001"));
  EXPECT_FALSE(is_onion_address("onion:9001"));
  retain_onion_peers(peers);
  EXPECT_EQ(peers, std::vector<std::string>{"a.onion:9001"});
}

using DownloadResult = std::expected<std::expected<std::vector<std::string>, std::string>, std::string>;

// The seed rules of a node in a loopback test cluster (listening on 127.0.0.1:9000), or under tor_only.
SeedEndpoints loopback_seeds(bool tor_only = false) {
  return SeedEndpoints(PeerExchange(peer_exchange_settings(addr("127.0.0.1:9000"), {}, {})), tor_only);
}

class StartupPeerListTest : public testing::TempDirTest {
 protected:
  std::vector<std::string> build(const NodeConfig& config, std::vector<std::string> urls,
                                 std::map<std::string, DownloadResult> replies, std::string& out) {
    SeedDownload download = [&replies](const std::string& url) -> Task<DownloadResult> { co_return replies.at(url); };
    Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    SeedEndpoints seeds = loopback_seeds(config.tor_only);
    ::testing::internal::CaptureStdout();
    auto list = rt.block_on(build_startup_peer_list(config, urls, download, seeds));
    out = ::testing::internal::GetCapturedStdout();
    return list;
  }
};

TEST_F(StartupPeerListTest, ConfiguredThenPeersDbThenEachSeedInTurn) {
  NodeConfig config = default_node_config();
  config.data_dir = dir();
  config.peers = {"127.0.0.1:9001", "127.0.0.1:9001"};  // repeats among configured peers stay
  std::ofstream(dir() / "peers.db") << "127.0.0.1:9001\n127.0.0.1:9003\n";
  std::string out;
  auto list = build(config, {"u1", "u2", "u3"},
                    {{"u1", std::vector<std::string>{"127.0.0.1:9002", "127.0.0.1:9003"}},
                     {"u2", DownloadResult(std::in_place, std::unexpected(std::string("sin red")))},
                     {"u3", DownloadResult(std::unexpect, "tarea abortada")}},
                    out);
  EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1:9001", "127.0.0.1:9001", "127.0.0.1:9003", "127.0.0.1:9002"}));
  // A star line for what is taken; 9003 was known from peers.db.
  EXPECT_EQ(out,
            "[Veko Discovery] Descargados 2 peer(s) desde u1:\n"
            "      ★ 127.0.0.1:9002\n"
            "[Veko Discovery] Advertencia: No se pudieron descargar peers desde u2: sin red. Continuando con peers "
            "locales...\n"
            "[Veko Discovery] Error en tarea asíncrona de descubrimiento: tarea abortada\n");
}

// A crash in the middle of an append leaves a torn last line (here half of a two-byte character):
// the store's next append starts a line of its own, and the next start reads every whole line back,
// losing only the torn one.
TEST_F(StartupPeerListTest, APeersDbLineTornByACrashCostsOnlyItself) {
  const std::filesystem::path db = dir() / "peers.db";
  {
    KnownPeerStore store(db, false, {});
    ASSERT_TRUE(store.add("127.0.0.1:9001"));
    ASSERT_TRUE(store.add("127.0.0.1:9002"));
  }
  std::ofstream(db, std::ios::app | std::ios::binary) << "caf\xC3";  // torn: "café.example:9003\n"
  NodeConfig config = default_node_config();
  config.data_dir = dir();
  std::string out;
  EXPECT_EQ(build(config, {}, {}, out), (std::vector<std::string>{"127.0.0.1:9001", "127.0.0.1:9002"}));

  const std::vector<std::string> read_back = {"127.0.0.1:9001", "127.0.0.1:9002"};
  KnownPeerStore restarted(db, false, read_back);
  ASSERT_TRUE(restarted.add("127.0.0.1:9004"));
  EXPECT_EQ(testing::read_text(db), "127.0.0.1:9001\n127.0.0.1:9002\ncaf\xC3\n127.0.0.1:9004\n");
  EXPECT_EQ(build(config, {}, {}, out),
            (std::vector<std::string>{"127.0.0.1:9001", "127.0.0.1:9002", "127.0.0.1:9004"}));
}

TEST_F(StartupPeerListTest, TorOnlyKeepsOnionEndpointsAndPrintsOnlyThem) {
  NodeConfig config = default_node_config();
  config.data_dir = dir();
  config.tor_only = true;
  config.peers = {"10.0.0.1:9001", "a.onion:9001"};
  std::ofstream(dir() / "peers.db") << "B.ONION:9001\n127.0.0.1:9003\n";
  std::string out;
  auto list = build(config, {"u"}, {{"u", std::vector<std::string>{"c.onion:1", "1.2.3.4:5"}}}, out);
  EXPECT_EQ(list, (std::vector<std::string>{"a.onion:9001", "B.ONION:9001", "c.onion:1"}));
  EXPECT_EQ(out, "[Veko Discovery] Descargados 2 peer(s) desde u:\n      ★ c.onion:1\n");
}

// A seed's list is a hint: of 50,000 endpoints a public node takes a few it may dial, never its own
// machine or network, each once, within the budget it shares with later rounds.
TEST(SeedEndpointsTake, AFewDialableNewEndpointsOfAnyList) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  SeedEndpoints seeds(PeerExchange(peer_exchange_settings(addr("0.0.0.0:9001"), {addr("203.0.113.7:0")}, {})), false);
  const std::vector<std::string> known = {"198.51.100.1:9001"};
  seeds.know(known);
  std::vector<std::string> listed = {"127.0.0.1:9002",   "10.0.0.5:9001",     "203.0.113.7:9001", "0.0.0.0:9001",
                                     "198.51.100.1:9001", "198.51.100.2:9001", "198.51.100.2:9001", "seed host:1",
                                     "peer.example:9001"};
  for (std::uint32_t i = 0; i < 50'000; ++i) listed.push_back(fmt::format("198.18.{}.{}:9001", i / 250, 1 + i % 250));
  EXPECT_EQ(seeds.take(listed, t0), (std::vector<std::string>{"198.51.100.2:9001", "peer.example:9001",
                                                              "198.18.0.1:9001", "198.18.0.2:9001"}));
  // Each round a few more, until the minute's budget is spent; a minute later there is more.
  std::size_t taken = 4;
  for (int round = 0; round < 10; ++round) taken += seeds.take(listed, t0 + std::chrono::seconds(round)).size();
  EXPECT_EQ(taken, PeerExchange::kDialsPerMinute);
  EXPECT_EQ(seeds.take(listed, t0 + 61s).size(), PeerExchange::kDialsPerAnswer);

  // Never more than kMaxLearnt in all, however long the node runs.
  for (int minute = 2; minute < 200; ++minute) (void)seeds.take(listed, t0 + std::chrono::minutes(minute));
  EXPECT_EQ(seeds.learnt(), SeedEndpoints::kMaxLearnt);
  EXPECT_TRUE(seeds.take(listed, t0 + 300min).empty());

  SeedEndpoints onion_only(PeerExchange(peer_exchange_settings(addr("127.0.0.1:9001"), {}, {})), true);
  onion_only.add_own_endpoint("self.onion:9001");
  EXPECT_EQ(onion_only.take(std::vector<std::string>{"1.2.3.4:5", "SELF.onion:9001", "Peer.ONION:9001"}, t0),
            std::vector<std::string>{"Peer.ONION:9001"});
}

ValidatorSet weighted(std::initializer_list<std::uint8_t> members, std::uint64_t weight) {
  std::vector<Validator> v;
  for (std::uint8_t m : members) v.push_back(veko::testing::validator(m, weight));
  return validator_set_new(std::move(v)).value();
}

TEST(DaemonThreshold, ThresholdIsTheQuorumCountCappedByTheMembers) {
  EXPECT_EQ(threshold_for(weighted({1}, 1)), 1u);
  EXPECT_EQ(threshold_for(weighted({1, 2, 3, 4}, 1)), 3u);
  EXPECT_EQ(threshold_for(weighted({1, 2, 3, 4}, 10)), 4u);  // quorum weight 27
  EXPECT_EQ(threshold_for(weighted({1, 2, 3, 4, 5, 6, 7}, 1)), 5u);
}

class DaemonThresholdKeys : public testing::TempDirTest {
 protected:
  ConsensusCore core(const ValidatorSet& committee, std::uint8_t key) {
    return load_safety_state(committee, veko::testing::validator_key(key).copy(), dir()).value();
  }
};

// The share kept is member p's decapsulation key: ML-KEM-1024's decapsulation key holds the
// encapsulation key at bytes 1536..3104.
bool share_belongs_to(const ThresholdMaterial& m, std::uint32_t participant) {
  const auto& share = *m.share();
  const Bytes& ek = m.key_set()->members.at(participant - 1).encapsulation_key;
  return share.size() == 3168 && std::equal(ek.begin(), ek.end(), share.data() + 1536);
}

TEST_F(DaemonThresholdKeys, ParticipantNumberFollowsIdentifierOrderNotFileOrder) {
  const ValidatorSet committee = weighted({1, 2, 3, 4}, 1);
  std::vector<Hash512> sorted;
  for (const Validator& v : committee.validators()) sorted.push_back(v.validator_id);
  std::sort(sorted.begin(), sorted.end());
  std::uint8_t second = 0;
  for (std::uint8_t k = 1; k <= 4; ++k) {
    if (veko::testing::validator_id(k) == sorted[1]) second = k;
  }
  ConsensusCore c = core(committee, second);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setup_threshold_keys(c, committee, veko::testing::validator_id(second)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "    Criptografía Umbral: Activada (Umbral: 3/4, ML-KEM-1024 + Ristretto255)\n");
  ASSERT_TRUE(c.threshold.key_set().has_value());
  EXPECT_TRUE(c.threshold.key_set()->secret_keys.empty());  // the others' secrets are not kept
  EXPECT_TRUE(share_belongs_to(c.threshold, 2));
  ASSERT_TRUE(c.threshold.decapsulation_key().has_value());
  EXPECT_EQ(c.threshold.decapsulation_key()->size(), 3168u);
}

TEST_F(DaemonThresholdKeys, OutsiderGetsNoShareAndLoneCommitteeAlwaysOne) {
  const ValidatorSet four = weighted({1, 2, 3, 4}, 10);
  ConsensusCore outsider = core(four, 9);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setup_threshold_keys(outsider, four, veko::testing::validator_id(9)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "    Criptografía Umbral: Activada (Umbral: 4/4, ML-KEM-1024 + Ristretto255)\n");
  EXPECT_TRUE(outsider.threshold.share()->empty());
  EXPECT_TRUE(outsider.threshold.decapsulation_key().has_value());

  const ValidatorSet one = weighted({1}, 1);
  ConsensusCore lone = core(one, 9);  // not the member, still holds the only share
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(setup_threshold_keys(lone, one, veko::testing::validator_id(9)).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "    Criptografía Umbral: Activada (Umbral: 1/1, ML-KEM-1024 + Ristretto255)\n");
  EXPECT_TRUE(share_belongs_to(lone.threshold, 1));
}

// A seed directory that answers every GET with one text.
class CannedSeed : public SeedClient {
 public:
  explicit CannedSeed(std::string body) : body_(std::move(body)) {}
  std::expected<std::string, std::string> get(std::string_view, bool) const override { return body_; }
  std::string body_;
};

class GatewayImportTest : public testing::TempDirTest {};

TEST_F(GatewayImportTest, SignedTransactionImportedOnceThroughTheAdmissionNeverWithTrailingBytes) {
  UtxoState state = veko::testing::funded_genesis_state();
  const veko::testing::Wallet& owner = veko::testing::wallet(1);
  const OutPoint coin = veko::testing::fund(state, owner.address, 1'000'000'000, 0);
  const Transaction tx = veko::testing::build(state, {{coin, &owner}}, {veko::testing::pay(veko::testing::address_of(0xB0), 10'000)});
  const std::string hex = hex_encode(encode_transaction(tx));
  CannedSeed seed(fmt::format(R"({{"transactions":[{{"raw_tx":"{0}00"}},{{"raw_tx":"zz"}},{{"tx_hash":"x"}},)"
                              R"({{"raw_tx":"{0}"}},{{"raw_tx":"{0}"}}]}})",
                              hex));

  DiscoverySettings settings;
  settings.url = "http://seed/api/peers";
  settings.tx_url = "http://seed/api/tx";
  settings.client = &seed;
  auto mempool = make_shared_cell<Mempool>(MempoolConfig{});
  auto [tx_cmd, rx_cmd] = make_channel<NetworkCommand>(16);
  NetworkHandle handle(tx_cmd);
  auto admission = std::make_shared<TxAdmission>(
      AdmissionCells{make_shared_cell<Storage>(Storage::open(dir()).value()), make_shared_cell<UtxoState>(state), mempool,
                     SignatureCacheRef{}, relay_through(std::make_shared<const BroadcastTx>(broadcast_tx_closure(handle)))});
  admission->start();
  const SeedTxAdmission admit{admission, mempool};
  Runtime rt({.worker_threads = 4, .blocking_threads = 1});

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rt.block_on(discovery_tx_round(settings, admit, &rt.blocking_pool())), 1u);
  EXPECT_EQ(rt.block_on(discovery_tx_round(settings, admit, &rt.blocking_pool())), 0u);  // pooled now
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            fmt::format("[Gateway Sync] Transacción importada desde Cloudflare: {}\n", tx_id(tx)));
  EXPECT_EQ(mempool->lock().value()->size(), 1u);
  // One batch: the repeat in the reply and the next round's copy never reached the admission.
  EXPECT_EQ(admission->batches(), 1u);

  // The admission broadcasts it, once.
  auto cmd = rt.block_on([](Receiver<NetworkCommand>& rx) -> Task<std::optional<NetworkCommand>> {
    co_return co_await rx.recv();
  }(rx_cmd));
  ASSERT_TRUE(cmd.has_value());
  ASSERT_TRUE(cmd->is<NetworkCommand::BroadcastTx>());
  EXPECT_EQ(tx_id(cmd->get_if<NetworkCommand::BroadcastTx>()->tx), tx_id(tx));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(rx_cmd.try_recv().has_value());
  admission->stop();
}

// A made-up transaction of about `bytes` bytes (an encrypted payload pads it), with its own input.
Transaction padded_tx(std::size_t bytes, std::uint8_t tag) {
  TxInput in;
  in.prev_tx_id = hash512(Bytes{tag, 1});
  in.public_key = SharedBytes(Bytes(32, tag));
  TxOutput out;
  out.amount = Amount(0);
  out.recipient = hash512(Bytes{tag, 2});
  out.set_kem_ciphertext(Bytes(32, 0));
  out.set_pqc_commitment(hash512(Bytes{tag, 3}));
  out.set_encrypted_payload(Bytes(bytes > 400 ? bytes - 400 : 1, 0x5A));
  return Transaction::create_transparent(1, {std::move(in)}, {std::move(out)}, 0).value();
}

DiscoveryPendingTx record_of(const Transaction& tx) {
  DiscoveryPendingTx r;
  r.raw_tx = hex_encode(encode_transaction(tx));
  return r;
}

// The seed's transactions meet what gossip must: every byte used, not coinbase-shaped, at most
// 2,000,000 bytes (a longer hex text not even decoded); then a round takes a bounded number and
// bytes of them.
TEST(SeedTxsToAdmit, GossipsShapeThenTheRoundsBounds) {
  auto mempool = make_shared_cell<Mempool>(MempoolConfig{});
  const Transaction ok = padded_tx(1000, 1);
  const Transaction big = padded_tx(kMaxGossipTxBytes + 100, 2);
  ASSERT_GT(big.encoded_len(), kMaxGossipTxBytes);
  std::vector<DiscoveryPendingTx> pending;
  pending.push_back(record_of(veko::testing::coinbase(1, 5, veko::testing::address_of(1))));
  pending.push_back(record_of(big));
  pending.push_back(DiscoveryPendingTx{});  // no raw_tx
  DiscoveryPendingTx trailing = record_of(ok);
  *trailing.raw_tx += "00";
  pending.push_back(trailing);
  DiscoveryPendingTx long_text;
  long_text.raw_tx = std::string(2 * kMaxGossipTxBytes + 2, '0');
  pending.push_back(long_text);
  pending.push_back(record_of(ok));
  pending.push_back(record_of(ok));  // a repeat
  const auto taken = seed_txs_to_admit(pending, mempool);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(tx_id(taken[0]), tx_id(ok));

  // Counts and bytes of one round.
  std::vector<DiscoveryPendingTx> many;
  for (std::uint8_t i = 0; i < 2 * kSeedTxsPerRound; ++i) many.push_back(record_of(padded_tx(1000, i)));
  EXPECT_EQ(seed_txs_to_admit(many, mempool).size(), kSeedTxsPerRound);
  std::vector<DiscoveryPendingTx> heavy;
  for (std::uint8_t i = 0; i < 4; ++i) heavy.push_back(record_of(padded_tx(1'900'000, i)));
  EXPECT_EQ(seed_txs_to_admit(heavy, mempool).size(), kSeedTxBytesPerRound / 1'900'000);
}

TEST(DiscoveryPeerRound, RoundsDialAFewOfAnEndlessListWithinTheMinutesBudget) {
  // Rounds of a seed that lists 900 new endpoints each time: each round announces and dials at most
  // the few of one answer, and the rounds of one minute together no more than the minute's budget.
  auto listing = [](std::uint32_t first, std::uint32_t count) {
    std::string body = "[";
    for (std::uint32_t i = 0; i < count; ++i)
      body += fmt::format("{}\"127.0.{}.{}:9000\"", i == 0 ? "" : ",", (first + i) / 250, 1 + (first + i) % 250);
    return body + "]";
  };
  SeedEndpoints seeds = loopback_seeds();
  seeds.know(std::vector<std::string>{"127.0.0.1:9000"});
  auto [tx_cmd, rx_cmd] = make_channel<NetworkCommand>(4096);
  NetworkHandle handle(tx_cmd);
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  ::testing::internal::CaptureStdout();
  for (std::uint32_t round = 0; round < 6; ++round) {
    CannedSeed seed(listing(round * 900, 900));
    DiscoverySettings settings;
    settings.url = "http://seed/api/peers";
    settings.client = &seed;
    rt.block_on(discovery_peer_round(settings, seeds, handle, &rt.blocking_pool()));
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::size_t dials = 0;
  while (auto cmd = rx_cmd.try_recv()) dials += cmd->is<NetworkCommand::Connect>() ? 1 : 0;
  EXPECT_EQ(dials, PeerExchange::kDialsPerMinute);
  EXPECT_EQ(seeds.learnt(), PeerExchange::kDialsPerMinute);
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')), PeerExchange::kDialsPerMinute);
  EXPECT_EQ(out.find("127.0.0.1:9000."), std::string::npos) << "the node itself";
}

class DaemonLoopTest : public testing::TempDirTest {
 protected:
  // `command_room`: of the command channel, filled up before the loop starts when `full`.
  DaemonLoopEnd run(const std::function<void(Sender<HeldEvent>&)>& meanwhile, std::size_t command_room = 16,
                    bool full = false, TxAdmission* admission = nullptr) {
    auto [events_tx, other_rx] = make_channel<HeldEvent>(16);
    // The events these tests send take the other lane; the consensus lane is closed from the start.
    NetworkEventReceiver events_rx(make_channel<HeldEvent>(1).second, std::move(other_rx));
    auto [cmd_tx, cmd_rx] = make_channel<NetworkCommand>(command_room);
    while (full && cmd_tx.try_send(NetworkCommand::SetLocalHeight{0})) {
    }
    NetworkHandle handle(cmd_tx);
    HandlerState peers(KnownPeerStore(std::nullopt, false, {}));
    SharedCell<ConsensusWorker> worker;  // no event reaches the handler in these tests
    Runtime rt({.worker_threads = 4, .blocking_threads = 1});
    std::optional<Sender<HeldEvent>> sender(std::move(events_tx));
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      meanwhile(*sender);
    });
    auto end = rt.block_on(daemon_event_loop(events_rx, worker, handle, peers, running, latch, admission));
    other.join();
    return end;
  }
  std::shared_ptr<RunningFlag> running = std::make_shared<RunningFlag>();
  std::shared_ptr<InterruptLatch> latch = std::make_shared<InterruptLatch>();
};

TEST_F(DaemonLoopTest, ClearedRunningEndsAnIdleLoopWithoutAnEvent) {
  EXPECT_EQ(run([&](Sender<HeldEvent>&) { running->clear(); }), DaemonLoopEnd::kRunningCleared);
}

TEST_F(DaemonLoopTest, InterruptEndsTheWait) {
  EXPECT_EQ(run([&](Sender<HeldEvent>&) { latch->trigger(); }), DaemonLoopEnd::kInterrupted);
  EXPECT_TRUE(running->is_set());  // the daemon clears it, not the loop
}

// A handler that waits on a send the network service will never take (a full command channel) does
// not keep Ctrl+C from ending the loop.
TEST_F(DaemonLoopTest, InterruptEndsAHandlerWaitingOnAFullCommandChannel) {
  constexpr std::string_view kLine = "  [P2P] Peer conectado: 127.0.0.1:9001 | Altura reportada: #0\n";
  StdoutToFile out(dir() / "stdout");
  EXPECT_EQ(run(
                [&](Sender<HeldEvent>& s) {
                  ASSERT_TRUE(s.try_send(NetworkEvent::PeerConnected{SocketAddr::v4({127, 0, 0, 1}, 9001), 0}));
                  // The handler has printed its line; its GetPeers then waits on the full channel for
                  // good, as nothing takes a command.
                  EXPECT_TRUE(out.wait_for(kLine, 30s));
                  latch->trigger();
                },
                /*command_room=*/1, /*full=*/true),
            DaemonLoopEnd::kInterrupted);
  EXPECT_EQ(out.finish(), kLine);
}

TEST_F(DaemonLoopTest, ClosedEventChannelStillStopsOnInterrupt) {
  std::optional<Sender<HeldEvent>> keep;
  EXPECT_EQ(run([&](Sender<HeldEvent>& s) {
              { Sender<HeldEvent> gone(std::move(s)); }  // the last sender: the channel closes
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              latch->trigger();
            }),
            DaemonLoopEnd::kInterrupted);
}

// With an admission, gossiped transactions go to its queue (here one that is not running, so they
// are dropped, each counted for the closing line) and never to the handler, whose worker these
// tests leave unset.
TEST_F(DaemonLoopTest, TransactionsGoToTheAdmissionNotTheHandler) {
  auto drops = std::make_shared<TxDropCounts>();
  AdmissionCells cells;
  cells.drops = drops;
  TxAdmission admission(std::move(cells));
  const Transaction any_tx = testing::coinbase(1, 1, Hash512::zero());
  EXPECT_EQ(run(
                [&](Sender<HeldEvent>& s) {
                  // More than the channel holds: the last ones get in only as the loop takes the first.
                  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                  for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline;) {
                    NetworkEvent e = NetworkEvent::Transaction{SocketAddr::v4({127, 0, 0, 1}, 9001), any_tx};
                    if (s.try_send(std::move(e))) {
                      ++i;
                    } else {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                  }
                  running->clear();
                },
                16, false, &admission),
            DaemonLoopEnd::kRunningCleared);
  EXPECT_GE(drops->queue_full.load(), 40u - 16u);  // all but what the channel may still hold
}

TEST_F(DaemonLoopTest, LatchFiredBeforeTheLoopStarts) {
  latch->trigger();
  EXPECT_EQ(run([](Sender<HeldEvent>&) {}), DaemonLoopEnd::kInterrupted);
}

// --- open_node ------------------------------------------------------------------------------------

class OpenNodeTest : public testing::TempDirTest {
 protected:
  NodeConfig config() const {
    NodeConfig c = default_node_config();
    c.listen = addr("127.0.0.1:9");  // never bound here
    c.rpc_addr.reset();
    c.data_dir = dir() / "data";
    c.validator_key = dir() / "validator.key";
    c.committee_file = dir() / "committee.txt";
    return c;
  }
  std::expected<NodeContext, StartupError> open(NodeConfig c, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    auto node = rt.block_on(open_node(std::move(c), DaemonContext{&rt.blocking_pool(), latch}));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return node;
  }
  std::shared_ptr<InterruptLatch> latch = std::make_shared<InterruptLatch>();
  Runtime rt{{.worker_threads = 4, .blocking_threads = 2}};
};

TEST_F(OpenNodeTest, FreshDirectoryGivesALoneValidatorReadyToRun) {
  std::string out;
  auto node = open(config(), &out);
  ASSERT_TRUE(node.has_value()) << node.error().text;
  const Hash512 id = node->validator_id;
  const Hash512 genesis = node->genesis;
  EXPECT_EQ(out, fmt::format("[Veko] Iniciando Nodo Validador Distribuido #1\n{0}\n"
                             "  • Escucha P2P:       127.0.0.1:9\n"
                             "  • Base de datos:     {1}/data\n"
                             "  • Clave validador:   {1}/validator.key\n"
                             "  • Archivo comité:    {1}/committee.txt\n"
                             "  • Peers objetivo:    0 nodo(s)\n"
                             "  • ID Validador:      {2}\n"
                             "  ⚠️ [Comité BFT] Auto-creado en modo local con tu validador soberano (1/1) en {1}/committee.txt\n"
                             "  • Total validadores: 1\n"
                             "  • Umbral quórum:     1 votos (> 2/3)\n"
                             "  • Bloque Génesis:    {3}\n"
                             "  • Pago Recompensas:  ID Validador ({2})\n"
                             "    Criptografía Umbral: Activada (Umbral: 1/1, ML-KEM-1024 + Ristretto255)\n",
                             kRule, dir().string(), id, genesis));
  EXPECT_EQ(hash512(hex_decode(node->public_key_hex).value()), id);
  EXPECT_TRUE(node->startup_peers.empty());
  EXPECT_EQ(node->committed_height, 0u);
  {
    auto w = node->worker->lock();
    ASSERT_TRUE(w.has_value());
    ASSERT_EQ((*w)->committee().size(), 1u);
    EXPECT_EQ((*w)->committee().validators()[0].validator_id, id);
    EXPECT_EQ(committee_ids((*w)->committee()), std::vector<Hash512>{id});
  }
  EXPECT_EQ(std::filesystem::file_size(dir() / "validator.key"), 7488u);
  const DataDir data = node->storage->lock().value()->dir();
  EXPECT_TRUE(std::filesystem::exists(safety_file_path(data)));
  EXPECT_TRUE(std::filesystem::exists(dir() / "committee.txt"));

  // Opened again, it is the same node: its key, its chain, its staking pool.
  node = std::unexpected(StartupError{});
  auto again = open(config(), &out);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->validator_id, id);
  EXPECT_EQ(again->genesis, genesis);
  EXPECT_NE(out.find("  • Staking Pool:    Restaurado desde disco (Época 0, 1 candidatos)\n"), std::string::npos) << out;
}

TEST_F(OpenNodeTest, AFailedStepSaysWhyAndLeavesNoDataDirectory) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::function<std::string(const std::filesystem::path&)> want;
  };
  const Case cases[] = {
      {"validator key of 7 bytes", [](const auto& d) { std::ofstream(d / "validator.key") << "1234567"; },
       [](const auto& d) {
         return fmt::format("Longitud de clave inválida en {}: esperados 7488 bytes, encontrados 7",
                            (d / "validator.key").string());
       }},
      {"committee file that does not read", [](const auto& d) { std::ofstream(d / "committee.txt") << "no\n"; },
       [](const auto&) { return std::string("Error en archivo de comité: "); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.prepare(dir());
    auto node = open(config());
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().why, StartupError::Why::kFailed);
    EXPECT_TRUE(node.error().text.starts_with(c.want(dir()))) << node.error().text;
    EXPECT_NE(node.error().exit_status(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir() / "data"));
  }
}

TEST_F(OpenNodeTest, CtrlCBeforeTheFirstStepIsAStopNotAFailure) {
  latch->trigger();
  std::string out;
  auto node = open(config(), &out);
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().why, StartupError::Why::kInterrupted);
  EXPECT_EQ(node.error().exit_status(), 0);
  EXPECT_TRUE(out.ends_with("  • Peers objetivo:    0 nodo(s)\n")) << out;
  EXPECT_FALSE(std::filesystem::exists(dir() / "validator.key"));
}

// --- links and committee, on an opened node ----------------------------------------------------------

// The network's report that a session proved a committee key makes its dialled endpoint a link the
// node keeps: redialled once the session is lost. An endpoint that merely answered is not.
TEST(PeerLinksTest, AnEndpointIsKeptOnceItsSessionProvedACommitteeKey) {
  for (const bool proved : {false, true}) {
    SCOPED_TRACE(proved ? "proved" : "answered only");
    auto now = std::chrono::steady_clock::time_point{};
    PeerLinks links(8, [&] { return now; }, [] { return std::uint64_t{0}; });
    const SocketAddr peer = addr("127.0.0.1:9005");
    links.observe(NetworkEvent::PeerConnected{peer, 0, 9005, true, "127.0.0.1:9005"});
    if (proved) links.observe(NetworkEvent::PeerAuthenticated{peer, hash512(std::string_view("validator"))});
    links.observe(NetworkEvent::PeerDisconnected{peer});
    now += 2min;
    const std::vector<std::string> due = links.take_due();
    EXPECT_EQ(std::ranges::count(due, std::string("127.0.0.1:9005")), proved ? 1 : 0);
  }
}

// Real time, once: a lost session's endpoint is dialled again a first gap (3/4 to 1 s) after the
// loss, by the redial task that the event loop's session reports drive.
TEST_F(OpenNodeTest, ALostLinkIsDialledAgainAboutASecondAfterItsSessionEnds) {
  auto node = open(config());
  ASSERT_TRUE(node.has_value()) << node.error().text;
  auto [events_tx, other_rx] = make_channel<HeldEvent>(16);
  NetworkEventReceiver events_rx(make_channel<HeldEvent>(1).second, std::move(other_rx));
  auto [cmd_tx, cmd_rx] = make_channel<NetworkCommand>(64);
  NetworkHandle handle(cmd_tx);
  HandlerState peers(KnownPeerStore(std::nullopt, false, {}));
  auto running = std::make_shared<RunningFlag>();
  auto links = std::make_shared<PeerLinks>(
      8, [] { return std::chrono::steady_clock::now(); },
      [rng = std::mt19937_64(3)]() mutable { return rng(); });
  links->want("127.0.0.1:9002");
  const SocketAddr peer = addr("127.0.0.1:9002");
  ASSERT_TRUE(events_tx.try_send(NetworkEvent::PeerConnected{peer, 0, 9002, true, "127.0.0.1:9002"}));

  // Waits for the next command that satisfies `pred`, dropping others; its arrival time.
  const auto next_command = [&](auto pred) -> std::optional<std::chrono::steady_clock::time_point> {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto cmd = cmd_rx.try_recv()) {
        if (pred(*cmd)) return std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return std::nullopt;
  };
  std::optional<std::chrono::steady_clock::time_point> lost, redialled;
  std::thread other([&] {
    // The handler asks the new peer for its list: the loop has reported the session by then.
    EXPECT_TRUE(next_command([](const NetworkCommand& c) { return c.is<NetworkCommand::SendTo>(); }));
    EXPECT_TRUE(links->has_session("127.0.0.1:9002"));
    rt.spawn(redial_task(links, handle, running));
    lost = std::chrono::steady_clock::now();
    ASSERT_TRUE(events_tx.try_send(NetworkEvent::PeerDisconnected{peer}));
    redialled = next_command([&](const NetworkCommand& c) {
      const auto* dial = c.get_if<NetworkCommand::Connect>();
      return dial != nullptr && dial->endpoint == "127.0.0.1:9002";
    });
    running->clear();
  });
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(rt.block_on(daemon_event_loop(events_rx, node->worker, handle, peers, running, /*interrupt=*/nullptr,
                                          /*admission=*/nullptr, links.get())),
            DaemonLoopEnd::kRunningCleared);
  (void)::testing::internal::GetCapturedStdout();
  other.join();
  ASSERT_TRUE(lost && redialled);
  EXPECT_GE(*redialled - *lost, 740ms);
  EXPECT_LE(*redialled - *lost, 15s);  // a loaded machine may be slow to run the task, never early
}

TEST_F(OpenNodeTest, AnElectedCommitteeIsAnnouncedOnceAfterItChanges) {
  auto node = open(config());
  ASSERT_TRUE(node.has_value()) << node.error().text;
  auto [cmd_tx, cmd_rx] = make_channel<NetworkCommand>(64);
  auto running = std::make_shared<RunningFlag>();
  rt.spawn(committee_announce_task(node->worker, NetworkHandle(cmd_tx), {node->validator_id}, running, 2ms));
  // Waits until the task has looked at the worker `n` more times (each look takes its lock once).
  const auto wait_for_looks = [&](std::uint64_t n) {
    std::uint64_t own = 0;
    const auto taken = [&] {
      auto w = node->worker->lock();
      ++own;
      return node->worker->locks_taken();
    };
    const std::uint64_t from = taken();
    for (;;) {
      const std::uint64_t now = taken();
      if (now - from - (own - 1) >= n) return;
      std::this_thread::sleep_for(1ms);
    }
  };
  const auto announced = [&] {
    std::vector<std::vector<Hash512>> out;
    while (auto cmd = cmd_rx.try_recv()) {
      if (const auto* c = cmd->get_if<NetworkCommand::SetCommittee>()) out.push_back(c->validator_ids);
    }
    return out;
  };
  wait_for_looks(3);
  EXPECT_TRUE(announced().empty());  // the committee announced at start-up is not announced again

  const ValidatorSet elected = veko::testing::committee_of({1, 2, 3});
  {
    auto w = node->worker->lock();
    ASSERT_TRUE(w.has_value());
    veko::testing::WorkerAccess::set_committees(**w, elected, std::nullopt);
  }
  std::vector<std::vector<Hash512>> seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
    seen = announced();
    std::this_thread::sleep_for(1ms);
  }
  wait_for_looks(3);
  for (auto& more : announced()) seen.push_back(std::move(more));
  running->clear();
  EXPECT_EQ(seen, std::vector<std::vector<Hash512>>{committee_ids(elected)});
}

}  // namespace
}  // namespace veko
