#include "node/cluster/events/known_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "node/cluster/files/node_files_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDirTest;
using testing::write_text;

class KnownPeerStoreTest : public TempDirTest {};

TEST_F(KnownPeerStoreTest, AppendsEachNewEndpointOnce) {
  const fs::path db = dir() / "data" / std::string(kPeersDbFileName);
  const std::vector<std::string> startup{"10.0.0.1:9001", "peer.onion:9001"};
  KnownPeerStore store(db, true, startup);
  EXPECT_TRUE(store.tor_only());
  EXPECT_FALSE(fs::exists(db));  // building the store touches no file

  EXPECT_FALSE(store.add("10.0.0.1:9001"));  // known from the start-up list
  EXPECT_FALSE(fs::exists(db));

  EXPECT_TRUE(store.add("10.0.0.2:9001"));
  EXPECT_EQ(read_text(db), "10.0.0.2:9001\n");
  EXPECT_FALSE(store.add("10.0.0.2:9001"));
  EXPECT_EQ(read_text(db), "10.0.0.2:9001\n");

  // Exact text: the same host in capitals is another entry.
  EXPECT_TRUE(store.add("PEER.onion:9001"));
  EXPECT_TRUE(store.add("[::1]:7000"));
  EXPECT_EQ(read_text(db), "10.0.0.2:9001\nPEER.onion:9001\n[::1]:7000\n");
  EXPECT_EQ(store.known_count(), 5u);
}

TEST_F(KnownPeerStoreTest, UnwritableFileStillKnowsTheEndpoint) {
  write_text(dir() / "plain", "x");
  KnownPeerStore store(dir() / "plain" / "peers.db", false, {});
  EXPECT_TRUE(store.add("10.0.0.3:9001"));
  EXPECT_FALSE(store.add("10.0.0.3:9001"));
  EXPECT_TRUE(store.knows("10.0.0.3:9001"));

  KnownPeerStore memory_only(std::nullopt, false, {});
  EXPECT_TRUE(memory_only.add("10.0.0.3:9001"));
  EXPECT_FALSE(memory_only.add("10.0.0.3:9001"));
}

TEST_F(KnownPeerStoreTest, RefusesTextsThatAreNotOnePlainEndpoint) {
  struct Case {
    std::string_view name;
    std::string endpoint;
    bool want;
  };
  const Case cases[] = {
      {"plain IPv4", "127.0.0.1:9", true},
      {"name without port", "seed.example", true},
      {"onion", "abcdefghij.onion:9001", true},
      {"255 bytes", std::string(250, 'h') + ":9001", true},
      {"line feed inside", "10.0.0.4:9001\n10.0.0.5:9001", false},
      {"carriage return", "10.0.0.4:9001\r", false},
      {"blank inside", "10.0.0.4 :9001", false},
      {"no-break space inside", "10.0.0.4\xC2\xA0:9001", false},
      {"tab", "10.0.0.4:\t9001", false},
      {"NUL", std::string("10.0.0.4\0:9001", 14), false},
      {"DEL", "10.0.0.4\x7f:9001", false},
      {"C1 control", "10.0.0.4\xC2\x85:9001", false},
      {"not UTF-8", "10.0.0.4\xff:9001", false},
      {"256 bytes", std::string(251, 'h') + ":9001", false},
      {"300 bytes", std::string(295, 'h') + ":9001", false},
      {"empty port", "host:", false},
      {"port too large", "host:65536", false},
      {"empty host", ":9001", false},
      {"unclosed bracket", "[::1:9001", false},
      {"empty", "", false},
  };
  KnownPeerStore store(dir() / "peers.db", false, {});
  std::string want_file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.add(c.endpoint), c.want);
    EXPECT_EQ(store.knows(c.endpoint), c.want);
    if (c.want) want_file += c.endpoint + "\n";
  }
  EXPECT_EQ(read_text(dir() / "peers.db"), want_file);
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// At its bound the store keeps learning: a new endpoint replaces the oldest one whose dialled
// session never came up (those read back from peers.db first), then, once every one has answered,
// the one that answered longest ago. Configured peers are never replaced, never written. The file
// is rewritten with what is kept, oldest first, as lines that start-up reads back.
TEST_F(KnownPeerStoreTest, KeepsLearningPastItsBoundReplacingFailedThenOldEndpoints) {
  constexpr std::size_t kMax = KnownPeerStore::kMaxKnownEndpoints;
  const std::vector<std::string> configured{"10.0.0.1:9001", "10.0.0.2:9001"};
  std::vector<std::string> startup = configured;
  for (int i = 0; i < 24; ++i) startup.push_back(fmt::format("10.1.0.{}:9001", i));  // from peers.db
  const fs::path db = dir() / "peers.db";
  KnownPeerStore store(db, false, startup, configured);
  EXPECT_EQ(store.learnt_count(), 24u);
  for (std::size_t i = 0; store.learnt_count() < kMax; ++i) ASSERT_TRUE(store.add(fmt::format("10.2.{}.{}:1", i / 256, i % 256)));
  EXPECT_EQ(lines_of(read_text(db)), kMax - 24);  // appended so far

  store.session_up("10.1.0.0:9001");  // read back at start-up, and its start-up dial came up
  store.session_up("10.2.0.3:1");     // learnt, dialled, came up
  store.session_up("10.0.0.1:9001");  // configured
  struct Row {
    std::string added;
    std::string replaced;
  };
  const Row rows[] = {
      {"10.3.0.1:1", "10.1.0.1:9001"},  // the oldest that never answered: a start-up one
      {"10.3.0.2:1", "10.1.0.2:9001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.added);
    EXPECT_TRUE(store.knows(row.replaced));
    EXPECT_TRUE(store.add(row.added));
    EXPECT_FALSE(store.knows(row.replaced));
    EXPECT_EQ(store.learnt_count(), kMax);
    const std::string file = read_text(db);
    EXPECT_EQ(lines_of(file), kMax);
    EXPECT_TRUE(file.ends_with(row.added + "\n"));
    EXPECT_EQ(file.find(row.replaced + "\n"), std::string::npos);
  }
  // A flood of fresh endpoints goes on being learnt, one for one: what answered, and the configured
  // peers, stay.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(store.add(fmt::format("10.4.{}.{}:1", i / 256, i % 256)));
  EXPECT_EQ(store.learnt_count(), kMax);
  for (const char* kept : {"10.1.0.0:9001", "10.2.0.3:1", "10.0.0.1:9001", "10.0.0.2:9001"}) {
    EXPECT_TRUE(store.knows(kept)) << kept;
  }
  EXPECT_FALSE(store.knows("10.3.0.1:1"));
  // Once all have answered, the one that answered longest ago goes.
  std::vector<std::string> peers;
  const std::string file = read_text(db);
  for (std::size_t at = 0, nl; (nl = file.find('\n', at)) != std::string::npos; at = nl + 1) {
    peers.push_back(file.substr(at, nl - at));
  }
  ASSERT_EQ(peers.size(), kMax);
  for (const std::string& p : peers) store.session_up(p);
  store.session_up("10.1.0.0:9001");
  EXPECT_TRUE(store.add("10.5.0.1:1"));
  EXPECT_FALSE(store.knows("10.2.0.3:1"));  // its session is now the oldest
  EXPECT_TRUE(store.knows("10.1.0.0:9001"));
  EXPECT_EQ(lines_of(read_text(db)), kMax);
  EXPECT_EQ(read_text(db).find("10.0.0."), std::string::npos);
}

// What start-up hands the store is bounded the same way: of the endpoints not configured, the first
// kMaxKnownEndpoints that the store would write are kept; the rest can be learnt again.
TEST_F(KnownPeerStoreTest, StartUpEndpointsAreBoundedLikeLearntOnes) {
  std::vector<std::string> startup{"10.0.0.1:9001 x", "10.0.0.2:9001\n10.0.0.3:9001"};
  for (std::size_t i = 0; i < KnownPeerStore::kMaxKnownEndpoints + 10; ++i) {
    startup.push_back(fmt::format("10.6.{}.{}:1", i / 256, i % 256));
  }
  KnownPeerStore store(dir() / "peers.db", false, startup, std::vector<std::string>{"configured name:1"});
  EXPECT_EQ(store.learnt_count(), KnownPeerStore::kMaxKnownEndpoints);
  EXPECT_TRUE(store.knows("configured name:1"));
  EXPECT_FALSE(store.knows(startup[0]));
  EXPECT_FALSE(store.knows(startup[1]));
  EXPECT_TRUE(store.knows(startup[2]));
  EXPECT_FALSE(store.knows(startup.back()));
  EXPECT_FALSE(fs::exists(dir() / "peers.db"));
}

}  // namespace
}  // namespace veko
