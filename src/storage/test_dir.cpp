/*
 * Gives tests raw file access that bypasses the storage envelope, so they can inspect saved files
 * or plant damaged ones. It also lists a tree's files as sorted relative paths.
 */
#include "storage/test_dir.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace veko::testing {

Bytes read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A missing or unreadable file yields empty bytes, not an error.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_raw(const std::filesystem::path& p, ByteSpan bytes) {
  // Parent directories are created first, so a file can be planted in a state directory that does
  // not exist yet.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> list_files(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).generic_string());
  // Sorting removes the dependence on directory iteration order, so the results compare exactly.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veko::testing
