/*
 * Small file helpers for the tests. Text is written and read in binary mode, so bytes such as
 * byte-order marks and CR pass through unchanged. The mode lookup uses stat.
 */
#include "node/cluster/files/node_files_testutil.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace veko::testing {

void write_text(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  // An unreadable path gives 0, which no test expects as a real mode.
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return st.st_mode & 07777;
}

}  // namespace veko::testing
