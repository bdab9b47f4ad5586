#include "node/cluster/files/data_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ledger/utxo_state.hpp"
#include "storage/state_files.hpp"
#include "storage/utxo_store.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;

class OpenDataDirTest : public testing::TempDirTest {};

TEST_F(OpenDataDirTest, CreatesMissingParentsAndNothingInside) {
  const fs::path by_path = dir() / "a" / "b" / "c";
  const std::string by_text = (dir() / "x" / "y").string();
  auto s1 = open_data_dir(by_path);
  auto s2 = open_data_dir(std::string_view(by_text));
  ASSERT_TRUE(s1.has_value()) << s1.error().message();
  ASSERT_TRUE(s2.has_value()) << s2.error().message();
  EXPECT_EQ(s1->dir(), by_path);
  EXPECT_EQ(s2->dir(), fs::path(by_text));
  EXPECT_TRUE(fs::is_directory(by_path));
  EXPECT_TRUE(fs::is_empty(by_path));
  EXPECT_TRUE(fs::is_empty(by_text));

  // An existing directory, with content, is fine and left as it is.
  std::ofstream(by_path / "keep") << "k";
  auto again = open_data_dir(by_path);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::exists(by_path / "keep"));
}

TEST_F(OpenDataDirTest, ParentThatIsARegularFileIsAnIoErrorAndCreatesNothing) {
  std::ofstream(dir() / "plain") << "x";
  auto s = open_data_dir(dir() / "plain" / "sub" / "data");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), StorageError::Kind::kIo);
  EXPECT_FALSE(s.error().is_not_found());
  EXPECT_TRUE(fs::is_regular_file(dir() / "plain"));
  EXPECT_EQ(fs::file_size(dir() / "plain"), 1u);

  // The data directory itself being a regular file fails the same way.
  auto same = open_data_dir(dir() / "plain");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().kind(), StorageError::Kind::kIo);
}

// Only a snapshot or log that does not exist stands for "nothing yet". One whose path cannot even be
// looked at is unreadable: loading on as if it were absent would start from an empty ledger (or
// skip every logged block) and give this node a state no other node has.
TEST_F(OpenDataDirTest, UtxoStateLoadsEmptyOnlyWhenTheFilesAreAbsent) {
  auto storage = open_data_dir(dir() / "data");
  ASSERT_TRUE(storage.has_value());
  auto fresh = load_utxo_state(*storage);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->state.state_root(), UtxoState().state_root());
  EXPECT_EQ(fresh->replay.applied, 0u);

  const fs::path snapshot = utxo_snapshot_path(storage->dir());
  const fs::path wal = utxo_wal_path(storage->dir());
  const fs::path state_dir = snapshot.parent_path();
  ASSERT_EQ(wal.parent_path(), state_dir);
  const DataDir& dir = storage->dir();
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"snapshot is a symbolic link to itself",
       [&] {
         fs::create_directories(state_dir);
         fs::create_symlink(snapshot.filename(), snapshot);
       }},
      {"log beside a good snapshot is a symbolic link to itself",
       [&] {
         ASSERT_TRUE(save_utxo_snapshot(dir, UtxoState(), 0).has_value());
         fs::create_symlink(wal.filename(), wal);
       }},
      {"state directory is a regular file", [&] { std::ofstream(state_dir) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_dir);
    c.damage();
    auto loaded = load_utxo_state(*storage);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), StorageError::Kind::kIo);
  }
}

}  // namespace
}  // namespace veko
