#include "node/cluster/events/known_peers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/text.hpp"
#include "network/peer/endpoint.hpp"
#include "storage/atomic_file.hpp"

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

// One append per new endpoint; the file is opened and closed each time, as peer exchange adds a few
// endpoints a minute at most. The line is synced before the call returns, so a crash loses at most
// the line being written. A file whose last line was torn by a crash (no line feed at its end) gets
// one first: the new endpoint starts a line of its own, and only the torn line is lost.
void append_line(const std::filesystem::path& file, std::string_view endpoint) {
  const std::filesystem::path parent = file.parent_path();
  if (!parent.empty()) (void)create_directories_durably(parent);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.push_back('\n');
  }
  const bool created = st.st_size == 0;
  line.append(endpoint);
  line.push_back('\n');
  // One write call: with O_APPEND the line lands whole at the end of the file.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  while (::fdatasync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
  // A file just made is there after a crash only once its folder is synced too.
  if (created) (void)sync_directory(parent.empty() ? std::filesystem::path(".") : parent);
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
                               std::span<const std::string> startup_peers, std::span<const std::string> configured)
    : peers_db_(std::move(peers_db)), tor_only_(tor_only) {
  for (const std::string& endpoint : configured) known_[endpoint].pinned = true;
  for (const std::string& endpoint : startup_peers) {
    if (known_.contains(endpoint)) continue;
    if (learnt_ >= kMaxKnownEndpoints || !is_storable_endpoint(endpoint)) continue;
    known_.emplace(endpoint, Entry{false, ++clock_, 0});
    ++learnt_;
  }
}

bool KnownPeerStore::would_add(std::string_view endpoint) const {
  return is_storable_endpoint(endpoint) && !knows(endpoint);
}

bool KnownPeerStore::add(std::string_view endpoint) {
  if (!would_add(endpoint)) return false;
  const bool replacing = learnt_ >= kMaxKnownEndpoints;
  if (replacing) replace_one();
  known_.emplace(std::string(endpoint), Entry{false, ++clock_, 0});
  ++learnt_;
  if (peers_db_) {
    if (replacing) {
      rewrite_file();
    } else {
      append_line(*peers_db_, endpoint);
    }
  }
  return true;
}

void KnownPeerStore::session_up(std::string_view endpoint) {
  auto it = known_.find(std::string(endpoint));
  if (it != known_.end()) it->second.answered = ++clock_;
}

void KnownPeerStore::replace_one() {
  // Never answered before answered; among either, the oldest (learnt, or answered) first.
  auto worse = [](const Entry& a, const Entry& b) {
    if ((a.answered == 0) != (b.answered == 0)) return a.answered == 0;
    return a.answered == 0 ? a.learnt < b.learnt : a.answered < b.answered;
  };
  auto victim = known_.end();
  for (auto it = known_.begin(); it != known_.end(); ++it) {
    if (it->second.pinned) continue;
    if (victim == known_.end() || worse(it->second, victim->second)) victim = it;
  }
  if (victim == known_.end()) return;
  known_.erase(victim);
  --learnt_;
}

void KnownPeerStore::rewrite_file() const {
  std::vector<std::pair<std::uint64_t, const std::string*>> kept;
  kept.reserve(learnt_);
  for (const auto& [endpoint, entry] : known_) {
    if (!entry.pinned) kept.emplace_back(entry.learnt, &endpoint);
  }
  std::sort(kept.begin(), kept.end());
  std::string text;
  for (const auto& [order, endpoint] : kept) {
    text += *endpoint;
    text.push_back('\n');
  }
  (void)write_file_atomic(*peers_db_, as_bytes(text));
}

}  // namespace veko
