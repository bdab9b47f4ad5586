#pragma once
// A fresh temporary directory per test, removed with everything in it afterwards, and raw file
// access that goes around the code under test.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace veko::testing {

class TempDirTest : public ::testing::Test {
 protected:
  // `fast`: on tmpfs where there is one. Tests that write hundreds of files would otherwise spend
  // seconds in device flushes that have nothing to do with what they check (a killed process loses
  // nothing from the page cache).
  explicit TempDirTest(bool fast = false) : fast_(fast) {}
  void SetUp() override;
  // Restores the owner's permissions first, so a test that made a folder unreadable still cleans up.
  void TearDown() override;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  bool fast_;
  std::filesystem::path dir_;
};

class FastDirTest : public TempDirTest {
 protected:
  FastDirTest() : TempDirTest(/*fast=*/true) {}
};

Bytes read_raw(const std::filesystem::path& p);
// Creates the parent folders; replaces the file.
void write_raw(const std::filesystem::path& p, ByteSpan bytes);
// Every regular file under `root`, as paths relative to it.
std::vector<std::string> list_files(const std::filesystem::path& root);

}  // namespace veko::testing
