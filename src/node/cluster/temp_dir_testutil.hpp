/*
 * Gives each test its own directory, created by mkdtemp in SetUp and removed in TearDown. Static
 * helpers write, read and stat files inside it byte for byte.
 */
#pragma once
// Test fixture: a fresh temporary directory per test, removed afterwards; file helpers.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace veko::testing {

class NodeFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "veko-node-files-XXXXXX").string();
    // mkdtemp overwrites the trailing XXXXXX inside the buffer, so dir_ takes the name that was
    // actually created.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

  static void write(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    // A missing file yields 0. Otherwise only the permission, setuid, setgid and sticky bits are
    // kept.
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace veko::testing
