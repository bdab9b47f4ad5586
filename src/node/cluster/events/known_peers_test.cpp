#include "node/cluster/events/known_peers.hpp"

#include <gtest/gtest.h>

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

TEST_F(KnownPeerStoreTest, StopsLearningAt1024Endpoints) {
  std::vector<std::string> startup;
  for (int i = 0; i < 24; ++i) startup.push_back("10.1.0." + std::to_string(i) + ":9001");
  KnownPeerStore store(dir() / "peers.db", false, startup);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(store.add("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1"));
  EXPECT_EQ(store.known_count(), 1024u);
  EXPECT_FALSE(store.add("10.3.0.1:1"));  // the 1,025th
  EXPECT_FALSE(store.knows("10.3.0.1:1"));
  EXPECT_FALSE(store.add("10.1.0.0:9001"));  // known ones stay known

  const std::string file = read_text(dir() / "peers.db");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1000);
  EXPECT_EQ(file.find("10.3.0.1"), std::string::npos);
}

}  // namespace
}  // namespace veko
