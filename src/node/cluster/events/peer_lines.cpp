/*
 * Rate-limits log lines per peer source. Each source gets a one-minute window that prints
 * per_window lines and counts the rest as held back. Peers marked by exempt are instead counted
 * under their member hash, with member_per_window. take decides each line; windows end oldest
 * first through order_, and a window ending with held-back lines yields a summary line. mu_ guards
 * the maps, and summaries are written after it is released.
 */
#include "node/cluster/events/peer_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace veko {

PeerLines::PeerLines(Clock clock, Writer write, std::size_t per_window, std::size_t member_per_window)
    : clock_(std::move(clock)), write_(std::move(write)), per_window_(per_window),
      member_per_window_(member_per_window) {}

std::string held_back_line(std::uint64_t count, std::string_view source) {
  return fmt::format("  [P2P] {} línea(s) más de {} omitidas en el último minuto", count, source);
}

std::string PeerLines::source_text(const PeerAddr& peer) {
  const HostKey key = host_key(peer);
  // A first byte of 4 marks IPv4, with the address in bytes 1..4. Otherwise bytes 1..8 are used as
  // the IPv6 /64 prefix.
  if (key[0] == 4) return fmt::format("{}.{}.{}.{}", key[1], key[2], key[3], key[4]);
  std::array<std::uint8_t, 16> prefix{};
  std::copy(key.begin() + 1, key.begin() + 9, prefix.begin());
  // "[2001:db8::]:0" -> "2001:db8::"
  std::string text = SocketAddr::v6(prefix, 0).to_string();
  // This strips the brackets and the ":0" port from the formatted address.
  text = text.substr(1, text.rfind(']') - 1);
  return text + "/64";
}

void PeerLines::exempt(const PeerAddr& peer, const Hash512& member) {
  std::lock_guard lock(mu_);
  // Once kMaxSources peers are exempt, new peers are not added, but an already exempt peer's
  // member can still be replaced.
  if (exempt_.size() < kMaxSources || exempt_.contains(peer)) exempt_.insert_or_assign(peer, member);
}

void PeerLines::forget(const PeerAddr& peer) {
  std::lock_guard lock(mu_);
  exempt_.erase(peer);
}

bool PeerLines::take(const PeerAddr& peer, bool capped) {
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  std::vector<std::string> ended;  // written after the lock
  bool print = false;
  {
    std::lock_guard lock(mu_);
    Source source = host_key(peer);
    std::size_t per_window = per_window_;
    if (auto member = exempt_.find(peer); member != exempt_.end()) {
      // An exempt peer's uncapped lines always print and touch no window.
      if (!capped) return true;
      source = member->second;
      per_window = member_per_window_;
    }
    auto end_oldest = [&] {
      auto it = windows_.find(order_.front().second);
      if (it != windows_.end()) {
        if (it->second.held_back != 0) ended.push_back(held_back_line(it->second.held_back, it->second.text));
        windows_.erase(it);
      }
      order_.pop_front();
    };
    while (!order_.empty() && now - order_.front().first >= kWindow) end_oldest();
    auto it = windows_.find(source);
    if (it == windows_.end()) {
      // With kMaxSources windows open, the oldest window ends early to make room, and it still
      // reports its held-back count.
      if (windows_.size() >= kMaxSources) end_oldest();
      std::string text = std::holds_alternative<Hash512>(source)
                             ? fmt::format("validador {}", std::get<Hash512>(source))
                             : source_text(peer);
      it = windows_.emplace(source, Window{now, 0, 0, std::move(text)}).first;
      order_.emplace_back(now, source);
    }
    Window& w = it->second;
    // With per_window 3, the first three lines in a window print, and each later one only raises
    // held_back until the window ends.
    if (w.printed < per_window) {
      ++w.printed;
      print = true;
    } else {
      ++w.held_back;
    }
  }
  // These summaries are written outside mu_, so writing them does not hold up other callers of
  // take.
  for (const std::string& line : ended) write(Stream::kOut, line);
  return print;
}

void PeerLines::write(Stream stream, std::string_view line) const {
  if (write_) {
    write_(stream, line);
  } else if (stream == Stream::kOut) {
    line_out("{}", line);
  } else {
    line_err("{}", line);
  }
}

}  // namespace veko
