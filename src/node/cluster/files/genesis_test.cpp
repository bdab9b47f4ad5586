// Genesis values are checked against testdata/node/genesis_golden.py, which derives them from the
// field layouts with b3sum alone, given the coinbase identifier below.
#include "node/cluster/files/genesis.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "consensus-types/block_records.hpp"
#include "crypto-hash/hash512.hpp"
#include "node/cluster/files/data_dir.hpp"
#include "storage/account_store.hpp"
#include "storage/atomic_file.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;

// Golden values as lowercase hex of 64-byte hashes, compared with to_hex output. Any change to the
// genesis constants, the field layouts or the hash function breaks these comparisons.
constexpr std::string_view kCoinbaseTxId =
    "d005edf76dd8bb73ce244271f72cf8d30c72801d177f7f809f7371d477f36a3c68c06e7f856bbd5e20de67eac6d29b19b5c9cfe5b99feeee7fa994b763ce3316";
constexpr std::string_view kRecipient =
    "7f9e85050c35029d54ff1b9042aa330e828b3eaff6175a0c3001858a6dee3643270c4b1ff0909df0722439b47f9a7400b193f42570998ead51711674f5def1a7";
constexpr std::string_view kStateRoot =
    "64598f8205bb37bb2279a048263a2812daa3ada20d63b28758022661d1942ca71de1b4967707a46e75cc7f7f78e00218af03b9ae92d921e43f3cf6674db91067";
constexpr std::string_view kGenesisHash =
    "765b9b9bb7fc0d754e47c6453f03c5515d6ed31b699a763b4dbab66bfe5a75c6343972b9813310d25f6b8e20be1cd900edb113b02e39209c4bcce7b913e7bf87";

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `root` with its content, to show that a call wrote nothing.
std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  // Keys are paths relative to root, so two different directories can be compared by content. Only
  // regular files are recorded, so an empty folder adds nothing.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_file(e.path());
  return out;
}

class GenesisDirTest : public testing::TempDirTest {
 protected:
  // value() throws when opening fails, which fails the calling test.
  Storage open(const fs::path& p) { return open_data_dir(p).value(); }
};

TEST(Genesis, BlockMatchesIndependentlyComputedValues) {
  auto g = build_genesis();
  ASSERT_TRUE(g.has_value()) << g.error();
  const Block& b = g->block;
  // Genesis carries exactly one transaction, and it must be the coinbase.
  ASSERT_EQ(b.transactions().size(), 1u);
  const Transaction& cb = b.coinbase();
  EXPECT_TRUE(cb.is_coinbase());
  EXPECT_EQ(tx_id(cb).to_hex(), kCoinbaseTxId);
  ASSERT_EQ(cb.outputs().size(), 1u);
  // The coinbase pays nothing: one output of amount 0 to the fixed recipient.
  EXPECT_EQ(cb.outputs()[0].amount, Amount{0});
  EXPECT_EQ(cb.outputs()[0].recipient.to_hex(), kRecipient);
  EXPECT_EQ(genesis_recipient().to_hex(), kRecipient);

  const BlockHeader& h = b.header();
  EXPECT_TRUE(h.justify_qc.is_genesis());
  EXPECT_TRUE(h.justify_qc.signatures.empty());
  EXPECT_TRUE(h.parent_hash.is_zero());
  EXPECT_EQ(h.height, 0u);
  EXPECT_EQ(h.view, 0u);
  EXPECT_EQ(h.tx_merkle_root.to_hex(), kCoinbaseTxId);  // one leaf: the root is the leaf
  EXPECT_EQ(h.state_root.to_hex(), kStateRoot);
  EXPECT_EQ(h.timestamp, 1'792'533'600u);
  EXPECT_EQ(h.proposer.to_hex(), kRecipient);
  EXPECT_EQ(g->hash.to_hex(), kGenesisHash);
  EXPECT_EQ(b.hash(), g->hash);
  EXPECT_EQ(g->utxos.state_root(), h.state_root);
  // Exactly one unspent output, the coinbase's, is in the genesis state.
  EXPECT_EQ(g->utxos.utxos.size(), 1u);

  // Nothing depends on a clock or a key: a second build is the same block.
  auto again = build_genesis();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->block, b);
}

// Directories at different depths must end up byte-identical, showing that nothing in the stores
// depends on where the directory lies.
TEST_F(GenesisDirTest, FreshDirectoryGetsEveryStoreAndTheSameHashAsAnyOther) {
  const Storage a = open(dir() / "a");
  const Storage b = open(dir() / "nested" / "b");
  auto ha = create_genesis(a);
  auto hb = create_genesis(b);
  ASSERT_TRUE(ha.has_value()) << ha.error();
  ASSERT_TRUE(hb.has_value()) << hb.error();
  EXPECT_EQ(ha->to_hex(), kGenesisHash);
  EXPECT_EQ(*ha, *hb);

  auto meta = load_chain_meta(a.dir());
  ASSERT_TRUE(meta.has_value());
  ASSERT_TRUE(meta->has_value());
  EXPECT_EQ((*meta)->genesis_hash, *ha);
  EXPECT_EQ((*meta)->height, 0u);
  EXPECT_EQ((*meta)->view, 0u);
  EXPECT_EQ((*meta)->highest_qc, QuorumCertificate::genesis());

  auto block = load_block_by_height(a.dir(), 0);
  ASSERT_TRUE(block.has_value()) << block.error().message();
  EXPECT_EQ(*block, build_genesis()->block);
  EXPECT_EQ(block->hash(), *ha);

  // The ledger state reloads to the header's root, covering height 0; one account, the recipient's.
  auto loaded = load_utxo_state(a);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->state.state_root(), block->header().state_root);
  // The reloaded state covers height 0, the height the genesis UTXO snapshot was saved at.
  EXPECT_EQ(loaded->covered_height, std::optional<std::uint64_t>(0));
  auto accounts = load_accounts_snapshot(a.dir());
  ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 1u);
  ASSERT_TRUE(accounts->contains(genesis_recipient()));
  // The zero-amount coinbase still yields an account for the recipient, equal to a
  // default-constructed entry.
  EXPECT_EQ(accounts->at(genesis_recipient()), AccountEntry{});

  // Both directories hold the same bytes.
  EXPECT_EQ(snapshot_tree(a.dir()), snapshot_tree(b.dir()));
}

// The whole tree, content included, is unchanged after the second call, which took the early
// return on existing metadata.
TEST_F(GenesisDirTest, SecondCallReturnsTheStoredHashAndWritesNothing) {
  const Storage s = open(dir());
  ASSERT_TRUE(create_genesis(s).has_value());
  const auto before = snapshot_tree(dir());
  auto again = create_genesis(s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->to_hex(), kGenesisHash);
  EXPECT_EQ(snapshot_tree(dir()), before);
}

// Metadata with an arbitrary hash and height 42 is accepted as it is. create_genesis neither
// checks it against the built genesis nor adds a block, and the tree stays identical.
TEST_F(GenesisDirTest, StoredGenesisHashIsReturnedUncheckedAndNothingIsBuilt) {
  const Storage s = open(dir());
  ChainMeta meta;
  meta.genesis_hash = hash512_tagged("test", {});
  meta.height = 42;
  ASSERT_TRUE(save_chain_meta(s.dir(), meta).has_value());
  const auto before = snapshot_tree(dir());
  auto h = create_genesis(s);
  ASSERT_TRUE(h.has_value()) << h.error();
  EXPECT_EQ(*h, meta.genesis_hash);
  EXPECT_EQ(snapshot_tree(dir()), before);
}

TEST_F(GenesisDirTest, UnreadableOrCorruptChainMetaIsAnErrorAndNothingIsWritten) {
  struct Case {
    const char* name;
    void (*damage)(const fs::path& meta_file);
  };
  // Each case damages chain.meta in a directory that already holds a complete genesis. Every kind
  // of damage must be reported as an error, never read as metadata that is absent.
  const Case cases[] = {
      {"flipped payload byte",
       [](const fs::path& f) {
         std::string bytes = read_file(f);
         bytes[100] ^= 1;
         std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"truncated to 10 bytes", [](const fs::path& f) { fs::resize_file(f, 10); }},
      {"intact envelope, payload too short",
       [](const fs::path& f) { ASSERT_TRUE(write_checked_file(f, Bytes(100, 0)).has_value()); }},
      {"empty file", [](const fs::path& f) { fs::resize_file(f, 0); }},
      {"a directory in its place",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       }},
  };
  // A separate directory per case, named after it, keeps one case's damage from affecting the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = this->dir() / c.name;
    const Storage s = open(dir);
    ASSERT_TRUE(create_genesis(s).has_value());
    c.damage(chain_meta_path(dir));
    // The tree is taken after the damage, so the check is that the failing call adds or changes
    // nothing.
    const auto before = snapshot_tree(dir);
    auto h = create_genesis(s);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().starts_with("Metadatos de cadena existentes ilegibles o corruptos")) << h.error();
    EXPECT_EQ(snapshot_tree(dir), before);
  }
}

// A store that cannot be written stops the sequence there: what came before stays on disk, nothing
// after it is written, chain.meta is missing, and once the obstacle is gone a new call completes
// the directory.
TEST_F(GenesisDirTest, WriteFailureStopsInOrderAndALaterCallCompletes) {
  struct Case {
    const char* name;
    fs::path (*obstacle)(const fs::path& dir);  // a directory where a file must go
    const char* prefix;
    int files_before;  // stores written before the failing one: block, UTXO snapshot
  };
  // files_before counts the stores written ahead of the obstacle. For "utxo" it is 1: the block
  // file must exist, while the UTXO snapshot path, occupied by a directory, is not a regular file.
  const Case cases[] = {
      {"block", [](const fs::path& d) { return d / "blocks"; }, "Fallo al persistir Bloque Génesis: ", 0},
      {"utxo", [](const fs::path& d) { return utxo_snapshot_path(d); }, "Fallo al persistir estado UTXO Génesis: ", 1},
      {"accounts", [](const fs::path& d) { return accounts_snapshot_path(d); },
       "Fallo al persistir estado consolidado de cuentas Génesis: ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = this->dir() / c.name;
    const Storage s = open(dir);
    const fs::path obstacle = c.obstacle(dir);
    fs::create_directories(obstacle);
    // A regular file is put where the blocks folder must go, so creating that folder, and with it
    // the block write, fails.
    if (std::string(c.name) == "block") {
      fs::remove(obstacle);
      std::ofstream(obstacle) << "not a directory";
    } else {
      std::ofstream(obstacle / "keep") << "k";  // a non-empty directory: no rename lands on it
    }

    auto h = create_genesis(s);
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().starts_with(c.prefix)) << h.error();
    // The expectations follow files_before. Block present for 1 or more, UTXO snapshot present for
    // 2, accounts snapshot and chain.meta never.
    EXPECT_EQ(find_block_file(dir, build_genesis()->hash).has_value(), c.files_before >= 1);
    EXPECT_EQ(fs::is_regular_file(utxo_snapshot_path(dir)), c.files_before >= 2);
    EXPECT_FALSE(fs::is_regular_file(accounts_snapshot_path(dir)));
    EXPECT_FALSE(fs::exists(chain_meta_path(dir)));

    // Removing the obstacle is enough. The next call finds no metadata and writes all four stores
    // again, including those already present.
    fs::remove_all(obstacle);
    auto done = create_genesis(s);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->to_hex(), kGenesisHash);
    EXPECT_TRUE(fs::is_regular_file(accounts_snapshot_path(dir)));
    EXPECT_TRUE(fs::is_regular_file(chain_meta_path(dir)));
  }
}

}  // namespace
}  // namespace veko
