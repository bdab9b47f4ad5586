/*
 * Keeps a bounded book of peer addresses, each with a connection state, plus a separate bounded
 * list of endpoint texts. Disconnected entries are indexed in evictable_ by a key of last-seen
 * time and disconnect sequence. When the book grows past kPeerBookMaxEntries, entries are dropped
 * from the front of that index. All state changes go through set_state and all time changes
 * through set_seen, which keep the index matched to the entries, so connected and banned entries
 * are never evicted. list_endpoints serves the stored texts first, then connected peers that are
 * not loopback.
 */
#include "network/peer/book.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/text.hpp"
#include "ledger/keyed_hash.hpp"

namespace veko {

namespace {

bool is_loopback_for_listing(const PeerAddr& a) {
  // IPv4 treats all of 127/8 as loopback, while IPv6 treats only ::1 as loopback.
  if (a.is_v4()) return a.v4_octets()[0] == 127;
  const auto& b = a.v6_octets();
  return std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

// The address without port or brackets: dotted decimal, or the compressed IPv6 form.
std::string ip_text(const PeerAddr& a) {
  const std::string full = a.to_string();
  // IPv4 text is "a.b.c.d:port", so it is cut at the last colon.
  if (a.is_v4()) return full.substr(0, full.rfind(':'));
  // IPv6 text is "[addr]:port". For example, "[::1]:9000" has ']' at 4, and substr(1, 3) gives
  // "::1".
  return full.substr(1, full.rfind(']') - 1);
}

}  // namespace

std::size_t PeerAddrHash::operator()(const PeerAddr& a) const {
  // Peers pick their source ports; the keyed hash keeps them from aiming at one bucket.
  std::array<std::uint8_t, 16 + 2 + 4 + 1> buf{};
  const auto& ip = a.v6_octets();
  std::copy(ip.begin(), ip.end(), buf.begin());
  buf[16] = static_cast<std::uint8_t>(a.port());
  buf[17] = static_cast<std::uint8_t>(a.port() >> 8);
  for (int i = 0; i < 4; ++i) buf[18 + i] = static_cast<std::uint8_t>(a.scope_id() >> (8 * i));
  // The family byte keeps an IPv4 address apart from an IPv6 address with the same 16 octets.
  buf[22] = a.is_v4() ? 4 : 6;
  return process_keyed_hash(buf);
}

PeerBook::Slot& PeerBook::slot_for(const PeerAddr& addr) {
  auto it = entries_.find(addr);
  // Inserts an empty entry for an unknown address. Callers run evict_over_cap afterwards, because
  // the insert can push the book over its cap.
  if (it == entries_.end()) it = entries_.emplace(addr, Slot{PeerEntry(addr), std::nullopt}).first;
  return it->second;
}

PeerBook::Slot* PeerBook::find_slot(const PeerAddr& addr) {
  auto it = entries_.find(addr);
  return it == entries_.end() ? nullptr : &it->second;
}

const PeerEntry* PeerBook::find(const PeerAddr& addr) const {
  auto it = entries_.find(addr);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

// Linear scan over all entries.
std::size_t PeerBook::count(PeerState state) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.second.entry.state == state; }));
}

void PeerBook::unindex(Slot& s) {
  // Does nothing for entries that are not in the index.
  if (!s.evict_key) return;
  evictable_.erase(*s.evict_key);
  s.evict_key.reset();
}

void PeerBook::set_state(Slot& s, PeerState state) {
  s.entry.state = state;
  if (state == PeerState::kDisconnected) {
    // A second disconnect keeps the first key, so the entry does not move in eviction order.
    if (!s.evict_key) {
      // The growing sequence makes each key unique and breaks ties between equal last_seen values
      // in disconnect order.
      s.evict_key.emplace(s.entry.last_seen, disconnect_seq_++);
      evictable_.emplace(*s.evict_key, s.entry.addr);
    }
  } else {
    // Leaving the disconnected state removes the entry from the index, which keeps it out of
    // eviction.
    unindex(s);
  }
}

void PeerBook::set_seen(Slot& s, std::uint64_t now) {
  s.entry.last_seen = now;
  // Re-keys only indexed entries whose time changed. The old sequence is kept, so ties still
  // follow disconnect order.
  if (s.evict_key && s.evict_key->first != now) {
    const std::uint64_t seq = s.evict_key->second;
    unindex(s);
    s.evict_key.emplace(now, seq);
    evictable_.emplace(*s.evict_key, s.entry.addr);
  }
}

void PeerBook::evict_over_cap() {
  // Stops once nothing is evictable, so the book can stay over its cap when every entry is
  // connected or banned.
  while (entries_.size() > kPeerBookMaxEntries && !evictable_.empty()) {
    auto oldest = evictable_.begin();
    const PeerAddr addr = oldest->second;
    evictable_.erase(oldest);
    entries_.erase(addr);
  }
}

void PeerBook::mark_connected(const PeerAddr& addr, std::uint16_t listen_port, std::uint64_t now) {
  Slot& s = slot_for(addr);
  // A banned entry stays banned and keeps its port and time. Connecting does not lift a ban.
  if (s.entry.state != PeerState::kBanned) {
    s.entry.listen_port = listen_port;
    set_seen(s, now);
    set_state(s, PeerState::kConnected);
  }
  evict_over_cap();
}

void PeerBook::mark_disconnected(const PeerAddr& addr) {
  Slot* s = find_slot(addr);
  // Unknown addresses are not added, and banned entries keep their state.
  if (s == nullptr || s->entry.state == PeerState::kBanned) return;
  set_state(*s, PeerState::kDisconnected);
  evict_over_cap();
}

void PeerBook::set_last_seen(const PeerAddr& addr, std::uint64_t now) {
  // Unknown addresses are ignored.
  if (Slot* s = find_slot(addr)) set_seen(*s, now);
}

void PeerBook::ban(const PeerAddr& addr, std::string reason) {
  // Creates the entry if needed, so an address can be banned before it is ever seen.
  Slot& s = slot_for(addr);
  s.entry.ban_reason = std::move(reason);
  set_state(s, PeerState::kBanned);
  evict_over_cap();
}

bool PeerBook::is_banned(const PeerAddr& addr) const {
  const PeerEntry* e = find(addr);
  return e != nullptr && e->state == PeerState::kBanned;
}

void PeerBook::add_known_endpoint(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  // Texts are trimmed first. Empty or over-long texts are ignored.
  if (t.empty() || t.size() > kMaxKnownEndpointBytes) return;
  // Exact duplicates are ignored. The check is a linear search.
  if (std::find(known_.begin(), known_.end(), t) != known_.end()) return;
  // When the list is full, the oldest text is dropped first.
  if (known_.size() >= kMaxKnownEndpoints) known_.pop_front();
  known_.emplace_back(t);
}

std::vector<std::string> PeerBook::list_endpoints(std::size_t limit) const {
  std::vector<std::string> out;
  for (const auto& e : known_) {
    // Stored texts come first. If they reach the limit, no connected peer is listed.
    if (out.size() >= limit) return out;
    out.push_back(e);
  }
  for (const auto& [addr, slot] : entries_) {
    if (out.size() >= limit) break;
    const PeerEntry& e = slot.entry;
    if (e.state != PeerState::kConnected) continue;
    if (is_loopback_for_listing(addr)) continue;
    // Advertises the peer's listen port when known, otherwise the port of the connection.
    std::string text = fmt::format("{}:{}", ip_text(addr), e.listen_port.value_or(addr.port()));
    // Skips texts already output, including stored texts.
    if (std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace veko
