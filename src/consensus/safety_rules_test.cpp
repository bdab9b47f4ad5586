/*
 * Tests the safety rules. It covers the SafeNode decision table, and that votes and locks only
 * rise and are written only when they change. It checks that failed writes keep the new in-memory
 * values and report Persistence, and that reloading never goes backwards. It checks that load
 * creates a record once and refuses damaged or unreadable ones, and that the start view saturates.
 * RecordingWriter is injected through SafetyRules::writer to count writes, while SafetyFileTest
 * uses the real store in a temporary directory.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "consensus/safety_rules.hpp"
#include "consensus/tree_testutil.hpp"
#include "storage/safety_file.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::make_block;

// Uses one fake signature and a hash derived from the name. It sets both view and height to the
// view, so a block justified by it sits at height view + 1.
QuorumCertificate qc_at(std::string_view block, std::uint64_t view) {
  return QuorumCertificate{{{hash512("firmante"), Bytes(8, 1)}}, hash512(block), view, view};
}

// Collapses a result into "ok" or the error message, so each case compares a single string.
std::string outcome(const std::expected<void, ConsensusError>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(CheckSafeNode, LastVoteThenLock) {
  // The prefixes join safe_node_violation's text to check_safe_node's own message; each case
  // appends the view numbers.
  const std::string refused_vote = "Violación de regla SafeNode BFT: Intento de votar en vista ";
  const std::string refused_lock = "Violación de regla SafeNode BFT: SafeNode rechazado: justify_qc en vista ";
  struct Case {
    std::string name;
    std::optional<std::uint64_t> last_voted;
    QuorumCertificate lock;
    std::uint64_t view;
    QuorumCertificate justify;
    std::string want;
  };
  // In "last vote checked before the lock", b@2 would also fail against lock a@8, but the vote
  // message is expected, which pins the order of the checks. The two genesis cases expect
  // is_genesis to hold for a zero-hash view-0 lock regardless of signatures.
  const std::vector<Case> cases = {
      {"no vote yet, genesis lock", std::nullopt, QuorumCertificate::genesis(), 1, QuorumCertificate::genesis(), "ok"},
      {"view equal to the last vote", 5, QuorumCertificate::genesis(), 5, qc_at("a", 4), refused_vote + "5 <= última vista votada 5"},
      {"view below the last vote", 7, QuorumCertificate::genesis(), 5, qc_at("a", 4), refused_vote + "5 <= última vista votada 7"},
      {"last vote checked before the lock", 9, qc_at("a", 8), 9, qc_at("b", 2), refused_vote + "9 <= última vista votada 9"},
      {"justify on the locked block", 4, qc_at("a", 3), 5, qc_at("a", 3), "ok"},
      {"justify on the locked block, other signatures and view", 4, qc_at("a", 3), 5,
       QuorumCertificate{{}, hash512("a"), 1, 1}, "ok"},
      {"higher justify on another block", 4, qc_at("a", 3), 5, qc_at("b", 4), "ok"},
      {"equal view on another block", 4, qc_at("a", 3), 5, qc_at("b", 3), refused_lock + "3 no supera locked_qc en vista 3"},
      {"lower justify", 6, qc_at("a", 5), 7, qc_at("b", 2), refused_lock + "2 no supera locked_qc en vista 5"},
      {"genesis lock accepts an older justify", 6, QuorumCertificate::genesis(), 7, qc_at("b", 0), "ok"},
      {"genesis-shaped lock with signatures still counts as genesis", 1,
       QuorumCertificate{{{hash512("x"), Bytes(1, 1)}}, Hash512::zero(), 0, 0}, 2, qc_at("b", 0), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no data directory, the writer is never consulted.
    SafetyRules rules{SafetyState{c.last_voted, c.lock}, std::nullopt};
    // The block's parent is the justify's block, at one past the justify's height.
    Block block = make_block(c.justify.block_hash, c.justify, c.justify.height + 1, c.view);
    EXPECT_EQ(outcome(check_safe_node(rules, block)), c.want);
  }
}

// Counts the writes and fails them on request, so the tests see exactly when the record is written.
struct RecordingWriter {
  // A pointer, because std::function stores its own copy of the writer; every copy then bumps the
  // same counter.
  int* calls;
  std::optional<StorageError> failure;
  std::expected<void, StorageError> operator()(const std::filesystem::path&, const SafetyState&) const {
    ++*calls;
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

TEST(SafetyRules, RaisesOnlyAndWritesOnlyOnChange) {
  int calls = 0;
  // The path "datos" is never touched, because the recording writer replaces the store.
  SafetyRules rules{SafetyState::fresh(), std::filesystem::path("datos"), RecordingWriter{&calls, std::nullopt}};

  ASSERT_TRUE(record_vote(rules, 3));
  EXPECT_EQ(rules.state.last_voted_view, 3u);
  EXPECT_EQ(calls, 1);
  // Views 3, 2 and 0 are each at or below 3, so each succeeds with no write.
  for (std::uint64_t lower_or_equal : {3, 2, 0}) ASSERT_TRUE(record_vote(rules, lower_or_equal));
  EXPECT_EQ(rules.state.last_voted_view, 3u);
  EXPECT_EQ(calls, 1);

  ASSERT_TRUE(update_locked_qc(rules, qc_at("a", 2)));
  EXPECT_EQ(rules.state.locked_qc, qc_at("a", 2));
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(update_locked_qc(rules, qc_at("b", 2)));  // equal view: the lock stays on "a"
  ASSERT_TRUE(update_locked_qc(rules, qc_at("c", 1)));
  EXPECT_EQ(rules.state.locked_qc, qc_at("a", 2));
  EXPECT_EQ(calls, 2);

  // Without a data directory nothing is written, and nothing fails.
  int unused = 0;
  // This writer would fail if called, so the success results prove it never ran.
  SafetyRules memory_only{SafetyState::fresh(), std::nullopt,
                          RecordingWriter{&unused, StorageError::serialization("nunca")}};
  ASSERT_TRUE(record_vote(memory_only, 4));
  ASSERT_TRUE(update_locked_qc(memory_only, qc_at("a", 3)));
  ASSERT_TRUE(persist_safety_state(memory_only));
  EXPECT_EQ(unused, 0);
  EXPECT_EQ(memory_only.state, (SafetyState{4, qc_at("a", 3)}));
}

class SafetyFileTest : public testing::TempDirTest {};

TEST_F(SafetyFileTest, FailedWriteKeepsNewValuesAndReportsTheStoreText) {
  // One writer failing on its own, and the real store failing because the data directory sits under
  // a regular file.
  testing::write_raw(dir() / "fichero", as_bytes("no soy un directorio"));
  struct Case {
    std::string name;
    SafetyRules rules;
    std::string want_prefix;
  };
  int calls = 0;
  std::vector<Case> cases;
  cases.push_back({"failing writer",
                   SafetyRules{SafetyState::fresh(), dir(),
                               RecordingWriter{&calls, StorageError::serialization("disco lleno")}},
                   "Error de persistencia del consenso: Fallo de codec en almacenamiento: disco lleno"});
  // No writer is given, so the default storage writer runs. It fails because "fichero" is a
  // regular file. Only a prefix is compared, since the rest is the store's own text.
  cases.push_back({"store under a regular file", SafetyRules{SafetyState::fresh(), dir() / "fichero"},
                   "Error de persistencia del consenso: Error de E/S en almacenamiento: "});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto voted = record_vote(c.rules, 8);
    ASSERT_FALSE(voted.has_value());
    EXPECT_EQ(voted.error().kind(), ConsensusError::Kind::kPersistence);
    EXPECT_TRUE(voted.error().message().starts_with(c.want_prefix)) << voted.error().message();
    EXPECT_EQ(c.rules.state.last_voted_view, 8u);

    auto locked = update_locked_qc(c.rules, qc_at("a", 6));
    ASSERT_FALSE(locked.has_value());
    EXPECT_TRUE(locked.error().message().starts_with(c.want_prefix)) << locked.error().message();
    EXPECT_EQ(c.rules.state.locked_qc, qc_at("a", 6));

    // The promise holds for this process even though the disk lags: the same view is refused.
    EXPECT_FALSE(check_safe_node(c.rules, make_block(hash512("a"), qc_at("a", 6), 7, 8)).has_value());
  }
}

TEST_F(SafetyFileTest, ReloadNeverShowsALowerVoteOrLock) {
  auto loaded = load_safety_rules(dir());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  SafetyRules& rules = *loaded;

  // A fixed seed makes the 200-step walk the same on every run.
  std::mt19937_64 rng(20260101);
  std::uint64_t seen_vote = 0, seen_lock = 0;
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(step);
    // Views range over 0..63, so many steps are at or below the record and must leave the disk
    // unchanged.
    const std::uint64_t view = rng() % 64;
    if (rng() % 2 == 0) {
      ASSERT_TRUE(record_vote(rules, view));
    } else {
      ASSERT_TRUE(update_locked_qc(rules, qc_at(fmt::format("b{}", view), view)));
    }
    auto reloaded = load_safety_rules(dir());
    ASSERT_TRUE(reloaded.has_value());
    const SafetyState& disk = reloaded->state;
    EXPECT_EQ(disk, rules.state);
    // A missing vote counts as 0, so the first real vote is never seen as a drop.
    const std::uint64_t vote = disk.last_voted_view.value_or(0);
    EXPECT_GE(vote, seen_vote);
    EXPECT_GE(disk.locked_qc.view, seen_lock);
    seen_vote = vote;
    seen_lock = disk.locked_qc.view;
  }
  // Proves the walk actually raised both values, so the monotonic checks above were not trivially
  // met.
  EXPECT_GT(seen_vote, 50u);
  EXPECT_GT(seen_lock, 50u);
}

TEST_F(SafetyFileTest, LoadCreatesOnceAndRefusesADamagedRecord) {
  const auto file = dir() / "safety" / "safety_rules.bin";
  auto fresh = load_safety_rules(dir());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->state, SafetyState::fresh());
  EXPECT_EQ(fresh->data_dir, dir());
  EXPECT_EQ(std::filesystem::file_size(file), 64u + 97u);  // checksum, then the 97-byte fresh record

  ASSERT_TRUE(record_vote(*fresh, 7));
  ASSERT_TRUE(update_locked_qc(*fresh, qc_at("a", 5)));
  auto again = load_safety_rules(dir());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state, (SafetyState{7, qc_at("a", 5)}));

  // One flipped bit: refused, and the file is left as it was rather than replaced by a fresh one.
  Bytes raw = testing::read_raw(file);
  // Byte 70 lies past the 64-byte checksum, inside the record itself.
  raw[70] ^= 0x01;
  testing::write_raw(file, raw);
  auto damaged = load_safety_rules(dir());
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind(), ConsensusError::Kind::kPersistence);
  EXPECT_TRUE(damaged.error().message().starts_with(
      "Error de persistencia del consenso: Fallo de integridad en almacenamiento: esperado "));
  // The damaged file is left byte for byte as it was; load did not overwrite it with a fresh
  // record.
  EXPECT_EQ(testing::read_raw(file), raw);

  // A record that cannot be looked at is no fresh start either.
  std::filesystem::remove(file);
  // A directory at the record's path makes reading fail, and load must neither succeed nor replace
  // it.
  std::filesystem::create_directories(file);
  EXPECT_FALSE(load_safety_rules(dir()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(InitialView, OnePastTheLockOrTheLastVote) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Case {
    std::optional<std::uint64_t> last_voted;
    std::uint64_t lock_view;
    std::uint64_t want;
  };
  // Worked cases: no vote with lock 0 gives 1. Vote 7 beats lock 5 and gives 8, while lock 5 beats
  // vote 3 and gives 6. Both values at UINT64_MAX stay UINT64_MAX.
  const Case cases[] = {
      {std::nullopt, 0, 1}, {7, 5, 8}, {std::nullopt, 5, 6}, {3, 5, 6}, {std::nullopt, kMax, kMax}, {kMax, 3, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(initial_view(SafetyState{c.last_voted, qc_at("a", c.lock_view)}), c.want);
  }
}

}  // namespace
}  // namespace veko
