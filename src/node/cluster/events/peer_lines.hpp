#pragma once
// Console lines a peer causes, bounded per peer. The lines printed for a peer's invalid input (votes,
// timeouts, proposals, transactions, synced blocks), for its requests, and when a peer connects or
// disconnects, go through here: the first kLinesPerWindow lines of one source in a minute are
// printed, the rest are counted, and when that minute is over one line says how many were held
// back.
//
// A session whose peer proved a committee key (exempt(), until forget()) has two kinds of line. What
// its ordinary work causes (out(), err(): its requests, the proposals it relays) is not bounded: an
// address alone proves nothing, since behind one there may be anyone, and the validators that share
// one must not share a bound with whoever else is there. What its faulty input causes, and its
// disconnects (capped_out(), capped_err(): refusals, checks that failed, a member's second vote in a
// view), is bounded per member, by the key it proved and not by its address, at
// kMemberLinesPerWindow a minute: a member that sends junk, or that reconnects again and again,
// cannot fill the disk either, whatever address it comes from. For every other peer both kinds are
// one: bounded per host.
//
// A host source is network/peer/host_key.hpp's: an IPv4 address, also IPv4-mapped, or an IPv6 /64,
// one host's share of addresses: a peer that reconnects takes a new port, and one with an IPv6 /64
// has more addresses than it could ever use.
// A source's minute starts with its first line. At most kMaxSources are followed at once; when a
// new one finds the table full, the oldest minute ends early (its count line printed). So one
// host's lines cost the log at most kLinesPerWindow + 1 lines a minute: with lines of about 300
// bytes, about 110 KB an hour; one member's capped lines at most kMemberLinesPerWindow + 1, about
// 560 KB an hour.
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
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "crypto-hash/hash512.hpp"
#include "network/peer/book.hpp"
#include "network/peer/host_key.hpp"
#include "node/cli/console.hpp"

namespace veko {

class PeerLines {
 public:
  static constexpr std::size_t kLinesPerWindow = 5;
  // A member's refusals come in bursts an honest one causes too (a node that lags behind refuses the
  // transactions its peers' pools took, gossip across a committee change), which the operator
  // should see; it is one of a committee of a bounded size, not one of every host there is.
  static constexpr std::size_t kMemberLinesPerWindow = 30;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::size_t kMaxSources = 1024;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Where a line goes: standard output or standard error.
  enum class Stream : std::uint8_t { kOut, kErr };
  using Writer = std::function<void(Stream, std::string_view)>;

  // `clock`: the steady clock when empty; `write`: the console (line_out, line_err) when empty;
  // `per_window`, `member_per_window`: kLinesPerWindow and kMemberLinesPerWindow but in tests that
  // want every line.
  explicit PeerLines(Clock clock = {}, Writer write = {}, std::size_t per_window = kLinesPerWindow,
                     std::size_t member_per_window = kMemberLinesPerWindow);

  // Prints the line on standard output unless `peer`'s source has printed kLinesPerWindow lines in
  // its current minute (or `peer` is exempt); first the count lines of the minutes that have ended.
  // The line is formatted only when printed.
  template <typename... Args>
  void out(const PeerAddr& peer, fmt::format_string<Args...> format, Args&&... args) {
    line(peer, Stream::kOut, false, format, std::forward<Args>(args)...);
  }
  // The same on standard error.
  template <typename... Args>
  void err(const PeerAddr& peer, fmt::format_string<Args...> format, Args&&... args) {
    line(peer, Stream::kErr, false, format, std::forward<Args>(args)...);
  }
  // As out() and err(), for a line of a peer's faulty input or its disconnect: an exempt session's
  // is bounded too, by its member's minute.
  template <typename... Args>
  void capped_out(const PeerAddr& peer, fmt::format_string<Args...> format, Args&&... args) {
    line(peer, Stream::kOut, true, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void capped_err(const PeerAddr& peer, fmt::format_string<Args...> format, Args&&... args) {
    line(peer, Stream::kErr, true, format, std::forward<Args>(args)...);
  }
  // One of the four, `capped` saying which kind.
  template <typename... Args>
  void line(const PeerAddr& peer, Stream stream, bool capped, fmt::format_string<Args...> format, Args&&... args) {
    if (take(peer, capped)) write(stream, fmt::format(format, std::forward<Args>(args)...));
  }

  // The session at `peer` (its exact address) proved the key of committee member `member`: its
  // ordinary lines are not bounded, and its capped ones are its member's, until forget(). At most
  // kMaxSources sessions are exempt at once.
  void exempt(const PeerAddr& peer, const Hash512& member);
  void forget(const PeerAddr& peer);

  // The text of a source: "203.0.113.5", "2001:db8:1:2::/64".
  static std::string source_text(const PeerAddr& peer);

 private:
  // A host, or a committee member by its key.
  using Source = std::variant<HostKey, Hash512>;
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::size_t printed = 0;
    std::uint64_t held_back = 0;
    std::string text;
  };

  // Counts one line of `peer`'s source (for an exempt session: none, or with `capped` its member);
  // whether it may be printed. Prints the count lines of the minutes that ended (outside the lock).
  bool take(const PeerAddr& peer, bool capped);
  void write(Stream stream, std::string_view line) const;

  Clock clock_;
  Writer write_;
  const std::size_t per_window_;
  const std::size_t member_per_window_;
  std::mutex mu_;
  std::unordered_map<PeerAddr, Hash512, PeerAddrHash> exempt_;              // guarded by mu_
  std::map<Source, Window> windows_;                                        // guarded by mu_
  std::deque<std::pair<std::chrono::steady_clock::time_point, Source>> order_;  // guarded by mu_: by start
};

// The line that ends a source's minute with lines held back.
std::string held_back_line(std::uint64_t count, std::string_view source);

}  // namespace veko
