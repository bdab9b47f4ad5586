/*
 * Reads and writes the node's plain text files. A whole-file read returns text only if it is valid
 * UTF-8. Byte-order mark removal serves the line parser. The write creates or truncates the file
 * with raw POSIX calls and loops until every byte is out.
 */
#include "node/cluster/files/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/text.hpp"
#include "storage/atomic_file.hpp"

namespace veko {

std::string_view skip_byte_order_marks(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  // I/O failures are reported by their text() and every other storage error by its message(), so
  // the caller gets one plain string either way.
  if (!bytes) return std::unexpected(bytes.error().kind() == StorageError::Kind::kIo ? bytes.error().text()
                                                                                     : bytes.error().message());
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<void, std::string> write_file_in_place(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A write interrupted by a signal returned -1, so the same remaining range is simply
      // retried.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::generic_category().message(err));
    }
    // A write that accepts zero bytes would make this loop spin forever, so it is reported as EIO.
    if (n == 0) {
      ::close(fd);
      return std::unexpected(std::generic_category().message(EIO));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can fail even after every byte was accepted, and that failure is returned as the result.
  if (::close(fd) != 0) return std::unexpected(std::generic_category().message(errno));
  return {};
}

}  // namespace veko
