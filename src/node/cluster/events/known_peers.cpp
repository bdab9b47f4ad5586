#include "node/cluster/events/known_peers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/text.hpp"
#include "network/peer/endpoint.hpp"

namespace veko {
namespace {

// C0 controls, DEL and the C1 controls (U+0080-U+009F, two bytes in UTF-8).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return true;
    }
  }
  return false;
}

bool has_white_space(std::string_view s) {
  const std::vector<std::string_view> words = split_unicode_whitespace(s);
  return words.size() != 1 || words[0].size() != s.size();
}

// One append per new endpoint; the file is opened and closed each time, as the store is used once
// per peer-exchange message at most.
void append_line(const std::filesystem::path& file, std::string_view endpoint) {
  if (const std::filesystem::path parent = file.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line(endpoint);
  line.push_back('\n');
  // One write call: with O_APPEND the line lands whole at the end of the file.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

bool is_storable_endpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > KnownPeerStore::kMaxEndpointBytes) return false;
  // peers.db is read back as UTF-8 text: one foreign byte would make the whole file unreadable.
  if (!is_valid_utf8(endpoint)) return false;
  // A line feed would turn one endpoint into several lines; other white space and controls have no
  // place in a host or port either.
  if (has_control_character(endpoint) || has_white_space(endpoint)) return false;
  return parse_peer_endpoint(endpoint).has_value();
}

KnownPeerStore::KnownPeerStore(std::optional<std::filesystem::path> peers_db, bool tor_only,
                               std::span<const std::string> startup_peers)
    : peers_db_(std::move(peers_db)), known_(startup_peers.begin(), startup_peers.end()), tor_only_(tor_only) {}

bool KnownPeerStore::add(std::string_view endpoint) {
  if (known_.size() >= kMaxKnownEndpoints || !is_storable_endpoint(endpoint)) return false;
  if (!known_.emplace(endpoint).second) return false;
  if (peers_db_) append_line(*peers_db_, endpoint);
  return true;
}

}  // namespace veko
