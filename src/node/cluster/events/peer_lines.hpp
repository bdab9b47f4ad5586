#pragma once
// Console lines a peer causes, bounded per peer. The lines printed for a peer's invalid input (votes,
// timeouts, proposals, transactions, synced blocks), for its requests, and when a peer connects or
// disconnects, go through here: the first kLinesPerWindow lines of one source in a minute are
// printed, the rest are counted, and when that minute is over one line says how many were held
// back. A session whose peer proved a committee key (exempt(), until forget()) is not bounded: an
// address alone proves nothing, since behind one there may be anyone.
//
// A source is a host (network/peer/host_key.hpp: an IPv4 address, also IPv4-mapped, or an IPv6
// /64, one host's share of addresses): a peer that reconnects takes a new port, and one with an
// IPv6 /64 has more addresses than it could ever use.
// A source's minute starts with its first line. At most kMaxSources are followed at once; when a
// new one finds the table full, the oldest minute ends early (its count line printed). So one
// source's lines cost the log at most kLinesPerWindow + 1 lines a minute: with lines of about 300
// bytes, about 110 KB an hour.
//
// Thread-safe (the event loop, the request server's tasks and the admission thread all print
// here): one leaf mutex around the table, never held while a line is formatted or written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "network/peer/book.hpp"
#include "network/peer/host_key.hpp"
#include "node/cli/console.hpp"

namespace veko {

class PeerLines {
 public:
  static constexpr std::size_t kLinesPerWindow = 5;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kMaxSources = 1024;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Where a line goes: standard output or standard error.
  enum class Stream : std::uint8_t { kOut, kErr };
  using Writer = std::function<void(Stream, std::string_view)>;

  // `clock`: the steady clock when empty; `write`: the console (line_out, line_err) when empty;
  // `per_window`: kLinesPerWindow but in tests that want every line.
  explicit PeerLines(Clock clock = {}, Writer write = {}, std::size_t per_window = kLinesPerWindow);

  // Prints the line on standard output unless `peer`'s source has printed kLinesPerWindow lines in
  // its current minute (or `peer` is exempt); first the count lines of the minutes that have ended.
  // The line is formatted only when printed.
  template <typename... Args>
  void out(const PeerAddr& peer, fmt::format_string<Args...> format, Args&&... args) {
    if (take(peer)) write(Stream::kOut, fmt::format(format, std::forward<Args>(args)...));
  }
  // The same on standard error.
  template <typename... Args>
  void err(const PeerAddr& peer, fmt::format_string<Args...> format, Args&&... args) {
    if (take(peer)) write(Stream::kErr, fmt::format(format, std::forward<Args>(args)...));
  }

  // The session at `peer` (its exact address) proved a committee key: its lines are not bounded
  // until forget(). At most kMaxSources sessions are exempt at once.
  void exempt(const PeerAddr& peer);
  void forget(const PeerAddr& peer);

  // The text of a source: "203.0.113.5", "2001:db8:1:2::/64".
  static std::string source_text(const PeerAddr& peer);

 private:
  using Source = HostKey;
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::size_t printed = 0;
    std::uint64_t held_back = 0;
    std::string text;
  };

  // Counts one line of `peer`'s source; whether it may be printed. Prints the count lines of the
  // minutes that ended (outside the lock).
  bool take(const PeerAddr& peer);
  void write(Stream stream, std::string_view line) const;

  Clock clock_;
  Writer write_;
  const std::size_t per_window_;
  std::mutex mu_;
  std::unordered_set<PeerAddr, PeerAddrHash> exempt_;                       // guarded by mu_
  std::map<Source, Window> windows_;                                        // guarded by mu_
  std::deque<std::pair<std::chrono::steady_clock::time_point, Source>> order_;  // guarded by mu_: by start
};

// The line that ends a source's minute with lines held back.
std::string held_back_line(std::uint64_t count, std::string_view source);

}  // namespace veko
