/*
 * Test fixture and file helpers. SetUp creates a unique directory with mkdtemp, under /dev/shm
 * when fast mode is on and that directory exists, and otherwise under the system temporary
 * directory; TearDown removes it with all its contents. The free functions read, write and list
 * files directly on disk.
 */
#include "testing/temp_dir.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace veko::testing {

void TempDirTest::SetUp() {
  namespace fs = std::filesystem;
  fs::path base = fast_ && fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / "veko-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place. On failure the assertion ends SetUp with dir_ still
  // empty, so TearDown does nothing.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void TempDirTest::TearDown() {
  if (dir_.empty()) return;
  std::error_code ec;
  // The error_code overloads keep cleanup from throwing when permissions or removal fail.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(dir_, ec);
}

Bytes read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing or unreadable file gives empty Bytes.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_raw(const std::filesystem::path& p, ByteSpan bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> list_files(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).generic_string());
  // Sorted, so the result does not depend on directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veko::testing
