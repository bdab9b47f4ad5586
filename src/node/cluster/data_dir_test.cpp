/*
 * Tests open_data_dir inside a fresh temporary directory made for each test. It checks that
 * missing parents are created, by path or by text, and left empty, and that an existing directory
 * keeps its content. It also checks that a regular file in the path, or at the target itself,
 * gives an I/O error.
 */
#include "node/cluster/data_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace veko {
namespace {

namespace fs = std::filesystem;

class OpenDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "veko-datadir-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the created directory's path
    // afterwards; a null result stops the test before root_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(OpenDataDirTest, CreatesMissingParentsAndNothingInside) {
  const fs::path by_path = root_ / "a" / "b" / "c";
  const std::string by_text = (root_ / "x" / "y").string();
  auto s1 = open_data_dir(by_path);
  auto s2 = open_data_dir(std::string_view(by_text));
  ASSERT_TRUE(s1.has_value()) << s1.error().message();
  ASSERT_TRUE(s2.has_value()) << s2.error().message();
  EXPECT_EQ(s1->dir(), by_path);
  EXPECT_EQ(s2->dir(), fs::path(by_text));
  EXPECT_TRUE(fs::is_directory(by_path));
  // Both new directories being empty shows that open_data_dir creates nothing inside them.
  EXPECT_TRUE(fs::is_empty(by_path));
  EXPECT_TRUE(fs::is_empty(by_text));

  // An existing directory, with content, is fine and left as it is.
  std::ofstream(by_path / "keep") << "k";
  auto again = open_data_dir(by_path);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::exists(by_path / "keep"));
}

TEST_F(OpenDataDirTest, ParentThatIsARegularFileIsAnIoErrorAndCreatesNothing) {
  std::ofstream(root_ / "plain") << "x";
  auto s = open_data_dir(root_ / "plain" / "sub" / "data");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), StorageError::Kind::kIo);
  EXPECT_FALSE(s.error().is_not_found());
  // The file still holds its one byte, so the failed call neither replaced nor truncated it.
  EXPECT_TRUE(fs::is_regular_file(root_ / "plain"));
  EXPECT_EQ(fs::file_size(root_ / "plain"), 1u);

  // The data directory itself being a regular file fails the same way.
  auto same = open_data_dir(root_ / "plain");
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().kind(), StorageError::Kind::kIo);
}

}  // namespace
}  // namespace veko
