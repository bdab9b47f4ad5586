/*
 * Checks the UTXO write-ahead log: the byte layout of one record, and how the log replays over a
 * snapshot when start-up loads the state through load_utxo_state. Each test builds a chain with
 * make_chain, saves a snapshot at some height, then appends or writes raw log bytes. It then loads
 * and compares the result with the chain's directly applied states. The cases cover torn or
 * damaged tails, intact records that cannot be used, duplicated records, a failed append, and a
 * log left behind a newer snapshot. FastDirTest gives every test its own empty directory, so no
 * log or snapshot carries over between tests.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/le_codec.hpp"
#include "consensus-types/block_records.hpp"
#include "storage/atomic_file.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/chain_fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::read_raw;
using testing::same_state;
using testing::write_raw;

// value() throws when the block's encoding does not fit a u32 length, so such a block fails the
// test at this call.
Bytes record(const Block& b) { return encode_utxo_wal_record(b).value(); }

// Joins the spans in order, so a log can be built from whole records and cut pieces of records.
Bytes concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class UtxoWalTest : public testing::FastDirTest {
 protected:
  // Opens the store on the test directory anew for each load, so every load sees only what is on
  // disk.
  Storage storage() const { return Storage::open(dir()).value(); }
  // Uses the default emission horizon kNodeEmissionHorizon, as a node start does.
  [[nodiscard]] std::expected<LoadedUtxoState, StorageError> load() const { return load_utxo_state(storage()); }
};

TEST_F(UtxoWalTest, RecordLayout) {
  testing::TestChain chain = testing::make_chain(1, false);
  const Block& b = chain.block(1);
  Bytes body = encode_block(b);
  Bytes rec = record(b);
  // 80 bytes of overhead: 4 for the magic, 8 for the height, 4 for the length and 64 for the hash.
  ASSERT_EQ(rec.size(), body.size() + 80);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), to_bytes(std::string_view("UWL1")));
  ByteReader r(rec);
  r.take(4).value();
  EXPECT_EQ(*r.u64(), 1u);
  EXPECT_EQ(*r.u32(), body.size());
  EXPECT_TRUE(std::ranges::equal(*r.take(body.size()), body));
  // The hash covers the 16 header bytes plus the body, which is everything before the hash itself.
  EXPECT_EQ(Hash512{*r.array<64>("Hash512")}, hash512(ByteSpan(rec).first(16 + body.size())));

  // The log gets the record's bytes, though it writes the block in pieces as it encodes them.
  ASSERT_TRUE(append_utxo_wal(dir(), b));
  EXPECT_EQ(read_raw(utxo_wal_path(dir())), rec);
}

TEST_F(UtxoWalTest, AppendedBlocksReplayToTheDirectlyAppliedState) {
  testing::TestChain chain = testing::make_chain(4);
  // With the trailer at 2, records 3 and 4 lie above it, so both of them apply.
  ASSERT_TRUE(save_utxo_snapshot(dir(), chain.states[2], 2));
  ASSERT_TRUE(append_utxo_wal(dir(), chain.block(3)));
  ASSERT_TRUE(append_utxo_wal(dir(), chain.block(4)));
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->replay.applied, 2u);
  EXPECT_TRUE(same_state(loaded->state, chain.states[4]));
  EXPECT_EQ(loaded->state.state_root(), chain.block(4).header().state_root);
  EXPECT_EQ(loaded->covered_height, 4u);

  // Without a log the snapshot's own height is reported.
  ASSERT_TRUE(save_utxo_snapshot(dir(), chain.states[4], 4));
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->covered_height, 4u);
  EXPECT_EQ(again->replay.applied, 0u);
}

// The log table: three records over the genesis snapshot, damaged in different ways. Each row says
// how many records the replay keeps; the file is cut back to them, and the next append is replayed.
TEST_F(UtxoWalTest, DamagedLogTable) {
  testing::TestChain chain = testing::make_chain(4, false);
  const Bytes r1 = record(chain.block(1)), r2 = record(chain.block(2)), r3 = record(chain.block(3));
  const Bytes good = concat({r1, r2, r3});

  struct Case {
    std::string name;
    Bytes log;
    std::uint64_t kept;
  };
  std::vector<Case> cases;
  // Every cut length from 0 (the file ends right after r2) to one byte short of r3 leaves r3
  // unreadable, so each of these cases keeps 2 records.
  for (std::size_t cut = 0; cut < r3.size(); ++cut)
    cases.push_back({fmt::format("last record cut to {} bytes", cut), concat({r1, r2, ByteSpan(r3).first(cut)}), 2});
  Bytes flipped = good;
  // The last byte of r2 is inside its hash. The replay stops there, keeps only r1, and cuts r2 and
  // r3 from the file.
  flipped[r1.size() + r2.size() - 1] ^= 0x01;  // the middle record's hash
  cases.push_back({"middle hash flipped", flipped, 1});
  // Junk that starts with the magic but is too short for a record only cuts the tail; the three
  // good records stay.
  cases.push_back({"garbage after the last record", concat({good, as_bytes("UWL1 and then some junk bytes")}), 3});
  Bytes foreign = good;
  foreign[0] = 'X';
  cases.push_back({"first record without UWL1", foreign, 0});
  // 79 bytes is one byte under the 80-byte overhead, so not even the frame of a record fits.
  cases.push_back({"shorter than a record", Bytes(r1.begin(), r1.begin() + 79), 0});
  cases.push_back({"no damage", good, 3});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's snapshot and log, including the block it appended at the end of
    // its run.
    std::filesystem::remove_all(dir() / "state");
    ASSERT_TRUE(save_utxo_snapshot(dir(), chain.states[0], 0));
    write_raw(utxo_wal_path(dir()), c.log);

    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->replay.applied, c.kept);
    EXPECT_TRUE(same_state(loaded->state, chain.states[c.kept]));
    EXPECT_EQ(loaded->covered_height, c.kept);
    Bytes kept_bytes = read_raw(utxo_wal_path(dir()));
    // Maps the kept count to the byte offset where the last kept record ends; for 0 that offset is
    // the empty file.
    std::size_t good_end = c.kept == 0 ? 0 : c.kept == 1 ? r1.size() : c.kept == 2 ? r1.size() + r2.size() : good.size();
    EXPECT_EQ(kept_bytes.size(), good_end);
    EXPECT_EQ(loaded->replay.cut_bytes, c.log.size() - good_end);

    // The block after the kept ones, appended now, is found by the next start.
    ASSERT_TRUE(append_utxo_wal(dir(), chain.block(c.kept + 1)));
    auto next = load();
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_TRUE(same_state(next->state, chain.states[c.kept + 1]));
    EXPECT_EQ(next->covered_height, c.kept + 1);
  }
}

TEST_F(UtxoWalTest, BlockAppliesAtItsHeaderHeightWhateverTheRecordSays) {
  testing::TestChain chain = testing::make_chain(1, false);
  Bytes rec = record(chain.block(1));
  ByteWriter height;
  height.u64(999);
  // Overwrites the height field that follows the 4-byte magic. The hash is recomputed so the frame
  // stays intact and only the stored height differs.
  std::copy(height.bytes().begin(), height.bytes().end(), rec.begin() + 4);
  Hash512 h = hash512(ByteSpan(rec).first(rec.size() - 64));
  std::copy(h.bytes.begin(), h.bytes.end(), rec.end() - 64);
  ASSERT_TRUE(save_utxo_snapshot(dir(), chain.states[0], 0));
  write_raw(utxo_wal_path(dir()), rec);
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(same_state(loaded->state, chain.states[1]));
  EXPECT_EQ(loaded->covered_height, 1u);
}

TEST_F(UtxoWalTest, GoodRecordsThatCannotBeUsedAreErrors) {
  testing::TestChain chain = testing::make_chain(2);
  ASSERT_TRUE(save_utxo_snapshot(dir(), chain.states[0], 0));

  // Intact framing around bytes that are no block.
  ByteWriter w;
  // A valid frame (height 1, length 3, "abc", then the hash of those 19 bytes) passes the scan, so
  // the failure comes from block decoding.
  w.u32(kUtxoWalMagic).u64(1).u32(3).raw(as_bytes("abc"));
  Hash512 h = hash512(w.bytes());
  w.raw(h);
  write_raw(utxo_wal_path(dir()), w.bytes());
  auto undecodable = load();
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind(), StorageError::Kind::kSerializationError);

  // Block 2 over a state that never held the output it spends.
  ASSERT_TRUE(save_utxo_snapshot(dir(), UtxoState(), 1));
  write_raw(utxo_wal_path(dir()), record(chain.block(2)));
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "Fallo de codec en almacenamiento: Error re-aplicando WAL UTXO: UTXO no encontrado o ya consumido: "))
      << missing.error().message();
}

TEST_F(UtxoWalTest, ABlockLoggedTwiceIsAppliedOnce) {
  testing::TestChain chain = testing::make_chain(3);
  ASSERT_TRUE(save_utxo_snapshot(dir(), chain.states[0], 0));
  // Once block 2 is applied the skip height is 2, so its second copy is skipped. Applying it again
  // would fail, because even heights spend a genesis output.
  write_raw(utxo_wal_path(dir()),
            concat({record(chain.block(1)), record(chain.block(2)), record(chain.block(2)), record(chain.block(3))}));
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(same_state(loaded->state, chain.states[3]));
  EXPECT_EQ(loaded->replay.applied, 3u);
  EXPECT_EQ(loaded->replay.skipped, 1u);
}

// A write that fails half way (here: the file-size limit) must not leave half a record behind,
// or every later append would be hidden from the replay.
TEST_F(UtxoWalTest, FailedAppendLeavesTheLogAsItWas) {
  testing::TestChain chain = testing::make_chain(2, false);
  ASSERT_TRUE(append_utxo_wal(dir(), chain.block(1)));
  const Bytes before = read_raw(utxo_wal_path(dir()));
  const std::size_t second = record(chain.block(2)).size();

  // The child alone gets the file-size limit. The limit sits half way into the second record, so
  // the write fails part way through.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{static_cast<rlim_t>(before.size() + second / 2), static_cast<rlim_t>(before.size() + second / 2)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = append_utxo_wal(dir(), chain.block(2));
    ::_exit(!r && r.error().kind() == StorageError::Kind::kIo ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append did not report its failure";
  // The log must be cut back to exactly the first record.
  EXPECT_EQ(read_raw(utxo_wal_path(dir())), before);

  ASSERT_TRUE(append_utxo_wal(dir(), chain.block(2)));
  // The replay runs with no covered height, so starting from genesis both records apply.
  UtxoState state = chain.states[0];
  auto replay = replay_utxo_wal(dir(), state, kNodeEmissionHorizon);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->applied, 2u);
  EXPECT_TRUE(same_state(state, chain.states[2]));
}

// A crash after the snapshot's rename but before the log's removal leaves the blocks the new
// snapshot already holds in the log.
TEST_F(UtxoWalTest, StaleLogIsNotReplayedOverANewerSnapshot) {
  testing::TestChain chain = testing::make_chain(5);
  ASSERT_TRUE(save_utxo_snapshot(dir(), chain.states[0], 0));
  for (std::uint64_t h = 1; h <= 4; ++h) ASSERT_TRUE(append_utxo_wal(dir(), chain.block(h)));
  // The newer snapshot is written but the log is kept, as after a crash between the rename and the
  // log's removal.
  Bytes newer = encode_utxo_snapshot(chain.states[4], 4);
  ASSERT_TRUE(write_checked_file(utxo_snapshot_path(dir()), newer));

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(same_state(loaded->state, chain.states[4]));
  // All four logged records are at or below the trailer's height of 4, so all of them are skipped.
  EXPECT_EQ(loaded->replay.skipped, 4u);
  EXPECT_EQ(loaded->covered_height, 4u);
  // Commits go on appending behind the stale records.
  ASSERT_TRUE(append_utxo_wal(dir(), chain.block(5)));
  auto next = load();
  ASSERT_TRUE(next);
  EXPECT_TRUE(same_state(next->state, chain.states[5]));
  EXPECT_EQ(next->covered_height, 5u);

  // Without the height after its sections, the same pair replays the old blocks and fails.
  Bytes bare(newer.begin(), newer.end() - 12);
  ASSERT_TRUE(write_checked_file(utxo_snapshot_path(dir()), bare));
  EXPECT_FALSE(load());
}

TEST_F(UtxoWalTest, AppendCreatesTheStateDirectoryAndAMissingLogReplaysNothing) {
  testing::TestChain chain = testing::make_chain(1, false);
  UtxoState state;
  // A missing log is no error: the replay simply applies nothing.
  auto none = replay_utxo_wal(dir(), state, kNodeEmissionHorizon);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->applied, 0u);
  std::filesystem::path nested = dir() / "a" / "b";
  // Neither a nor b exists yet, so the append must create the directories.
  ASSERT_TRUE(append_utxo_wal(nested, chain.block(1)));
  EXPECT_EQ(read_raw(utxo_wal_path(nested)), record(chain.block(1)));
  // The new log is readable and writable by its owner alone.
  EXPECT_EQ(std::filesystem::status(utxo_wal_path(nested)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace veko
