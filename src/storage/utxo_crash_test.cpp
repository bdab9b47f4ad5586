// Kill-point harness: a child process commits a chain of blocks with the commit's file order (block
// files, then the log record or a full snapshot, then chain.meta, then the account snapshot when
// due) and kills itself with SIGKILL at one injected point. The parent then loads the state as the
// node does at start-up and checks that it is exactly the state after some prefix of the chain, that
// the reported height names that prefix and agrees with chain.meta (equal, or one block ahead when
// the kill fell between the UTXO write and chain.meta), and that committing the rest of the chain
// from there ends in the full chain's state.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <iostream>

#include "ledger/account_store.hpp"
#include "storage/account_store.hpp"
#include "storage/block_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/chain_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::same_state;

// The node's cadence (snapshots at heights up to 10 and every 100th) scaled down so that a short
// chain crosses every kind of transition: snapshot to log, log to snapshot, log to log.
bool snapshot_due(std::uint64_t h) { return h <= 2 || h % 5 == 0; }

constexpr std::uint64_t kChainLength = 12;

class Committer {
 public:
  Committer(const DataDir& dir, const testing::TestChain& chain, long kill_at)
      : dir_(dir), chain_(chain), kill_at_(kill_at) {}

  // Commits heights from..to. Returns false on a storage failure (never expected).
  bool run(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t h = from; h <= to; ++h) {
      const Block& block = chain_.block(h);
      point();
      if (!store_block(dir_, block)) return false;
      point();
      if (snapshot_due(h)) {
        if (!write_utxo_snapshot_file(dir_, chain_.states[h], h)) return false;
        point();  // new snapshot in place, old log not yet removed
        remove_utxo_wal(dir_);
      } else {
        if (next_is_kill()) torn_append(block, h);
        point();
        if (!append_utxo_wal(dir_, block)) return false;
      }
      point();
      ChainMeta meta{block.header().justify_qc, Hash512::zero(), h, block.header().view};
      if (!save_chain_meta(dir_, meta)) return false;
      point();
      if (snapshot_due(h)) {
        AccountStore accounts;
        accounts.rebuild_from_utxos(chain_.states[h], h);
        if (!save_accounts_snapshot(dir_, accounts.accounts())) return false;
        point();
      }
    }
    return true;
  }

  long points_seen() const { return seen_; }

 private:
  bool next_is_kill() const { return seen_ == kill_at_; }
  void point() {
    if (seen_++ == kill_at_) ::raise(SIGKILL);
  }
  // What a crash in the middle of an append leaves: the front part of the record, then nothing.
  void torn_append(const Block& block, std::uint64_t h) {
    Bytes rec = encode_utxo_wal_record(block).value();
    std::size_t part = 1 + (h * 7919) % (rec.size() - 1);
    int fd = ::open(utxo_wal_path(dir_).c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0 && ::write(fd, rec.data(), part) >= 0) ::raise(SIGKILL);
    ::_exit(3);
  }

  DataDir dir_;
  const testing::TestChain& chain_;
  long kill_at_;
  long seen_ = 0;
};

void genesis(const DataDir& dir, const testing::TestChain& chain) {
  ASSERT_TRUE(save_utxo_snapshot(dir, chain.states[0], 0));
  ASSERT_TRUE(save_chain_meta(dir, ChainMeta{QuorumCertificate::genesis(), Hash512::zero(), 0, 0}));
}

class UtxoCrashHarness : public testing::FastDirTest {
 protected:
  DataDir fresh_dir(const std::string& name) const {
    DataDir d = dir() / name;
    std::filesystem::create_directories(d);
    return d;
  }
};

TEST_F(UtxoCrashHarness, EveryKillPointLoadsAPrefixOfTheChain) {
  testing::TestChain chain = testing::make_chain(kChainLength);

  // Count the points of a run without a kill.
  long total = 0;
  {
    DataDir dir = fresh_dir("count");
    genesis(dir, chain);
    Committer c(dir, chain, -1);
    ASSERT_TRUE(c.run(1, kChainLength));
    total = c.points_seen();
    std::filesystem::remove_all(dir);
  }
  ASSERT_GT(total, static_cast<long>(5 * kChainLength));

  std::map<std::uint64_t, int> covered_seen;
  int ahead_of_meta = 0, torn_tails = 0, stale_skips = 0;
  for (long kill_at = 0; kill_at < total; ++kill_at) {
    SCOPED_TRACE(fmt::format("kill point {}", kill_at));
    DataDir dir = fresh_dir(std::to_string(kill_at));
    genesis(dir, chain);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Committer c(dir, chain, kill_at);
      ::_exit(c.run(1, kChainLength) ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    Storage storage = Storage::open(dir).value();
    auto loaded = load_utxo_state(storage);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_TRUE(loaded->covered_height.has_value());
    const std::uint64_t covered = *loaded->covered_height;
    ASSERT_LE(covered, kChainLength);
    EXPECT_TRUE(same_state(loaded->state, chain.states[covered]));
    if (covered > 0) {
      EXPECT_EQ(loaded->state.state_root(), chain.block(covered).header().state_root);
    }

    auto meta = load_chain_meta(dir);
    ASSERT_TRUE(meta) << meta.error().message();
    ASSERT_TRUE(meta->has_value());
    const std::uint64_t meta_height = (*meta)->height;
    EXPECT_TRUE(covered == meta_height || covered == meta_height + 1) << covered << " vs chain.meta " << meta_height;
    ahead_of_meta += covered == meta_height + 1;
    torn_tails += loaded->replay.cut_bytes > 0;
    stale_skips += loaded->replay.skipped > 0;
    covered_seen[covered]++;

    // The account snapshot, where one was written, is whole.
    EXPECT_TRUE(load_accounts_snapshot(dir));

    // Start-up continues from the height the state covers; the rest of the chain then lands on
    // top of whatever the crash left in the log.
    Committer resume(dir, chain, -1);
    ASSERT_TRUE(resume.run(covered + 1, kChainLength));
    auto finished = load_utxo_state(storage);
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_TRUE(same_state(finished->state, chain.states[kChainLength]));
    EXPECT_EQ(finished->covered_height, kChainLength);
    std::filesystem::remove_all(dir);
  }
  // The run went through the cases it is there for.
  EXPECT_EQ(covered_seen.size(), kChainLength + 1);  // every prefix, the empty one included
  EXPECT_GT(ahead_of_meta, 0);
  EXPECT_GT(torn_tails, 0);
  EXPECT_GT(stale_skips, 0);
  std::cout << fmt::format("[ harness  ] {} kill points, {} ahead of chain.meta, {} torn tails cut, {} stale logs skipped\n",
                           total, ahead_of_meta, torn_tails, stale_skips);
}

}  // namespace
}  // namespace veko
