/*
 * Keeps a table of wanted endpoints (`links_`, looked up by text through `index_`) and the live
 * sessions by peer address (`sessions_`), each session listing the indexes of the links it
 * satisfies. `want` and `authenticated` add links through `add`. `session_up` matches a session to
 * links by reachable address or by the text it was dialled with, then attaches it. `session_down`
 * detaches it, and a link left with no session gets a new due time from `gap`. `take_due` hands
 * out due links up to the free places and moves each one's due time forward; `next_due` reports
 * the earliest.
 */
#include "node/cluster/daemon/link_keeper.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/socket_addr.hpp"
#include "network/peer/endpoint.hpp"
#include "network/transport/connector.hpp"

namespace veko {
namespace {

using Steady = std::chrono::steady_clock;

// Where a session's peer is reachable when it is the peer this endpoint names: the literal address,
// or an onion host's stand-in address (the one the dialer gives its session). A host name has none:
// only a session dialled with this very text satisfies it.
std::optional<PeerAddr> reachable_address(const PeerEndpoint& endpoint) {
  if (endpoint.is_onion) return onion_synthetic_addr(endpoint.host, endpoint.port);
  // A host that is not a literal IP fails to parse here, so its link has no address and can be
  // matched only by dialled text.
  auto literal = parse_socket_addr(fmt::format("{}:{}", endpoint.host, endpoint.port));
  if (!literal) return std::nullopt;
  return *literal;
}

template <typename T>
bool holds(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

LinkKeeper::LinkKeeper(std::size_t max_peers, Clock clock, Random random, std::optional<PeerAddr> own_listen)
    : max_peers_(max_peers), own_listen_(own_listen), clock_(std::move(clock)), random_(std::move(random)) {}

bool LinkKeeper::is_own(const PeerAddr& address) const {
  if (!own_listen_) return false;
  if (address == *own_listen_) return true;
  if (!own_listen_->is_unspecified() || address.port() != own_listen_->port()) return false;
  return address.is_v4() ? address.v4_octets()[0] == 127
                         : address == SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, address.port());
}

std::optional<std::size_t> LinkKeeper::add(std::string_view endpoint) {
  // The bound is checked before parsing, so a full table turns away even a valid endpoint.
  if (links_.size() >= kMaxLinks) return std::nullopt;
  auto parsed = parse_peer_endpoint(endpoint);
  if (!parsed) return std::nullopt;
  std::optional<PeerAddr> address = reachable_address(*parsed);
  // A host-name endpoint has no address, so it is never recognised as the node's own.
  if (address && is_own(*address)) return std::nullopt;
  const std::size_t at = links_.size();
  Link link;
  link.endpoint = std::string(endpoint);
  link.address = address;
  links_.push_back(std::move(link));
  // Indexes stay valid because nothing in this code removes from `links_`.
  index_.emplace(links_.back().endpoint, at);
  return at;
}

bool LinkKeeper::want(std::string_view endpoint) {
  if (wants(endpoint)) return false;
  const auto at = add(endpoint);
  if (!at) return false;
  links_[*at].due = clock_() + gap(0);
  return true;
}

Steady::duration LinkKeeper::gap(std::uint32_t attempts) {
  // The shift is capped at 6, so 1 s doubles to 64 s and is then clamped to 60 s. Three attempts
  // give 8 s.
  const auto doubled =
      std::chrono::duration_cast<Steady::duration>(kFirstGap) * (std::int64_t{1} << std::min(attempts, 6u));
  const Steady::duration full = std::min<Steady::duration>(doubled, kLongestGap);
  // Up to a quarter off, uniformly: 53 random bits as a fraction of one.
  const double fraction = static_cast<double>(random_() >> 11) * 0x1p-53;
  // A quarter is taken with integer division and then scaled. For a full gap of 8 s, up to just
  // under 2 s comes off, so the gap lands in (6 s, 8 s].
  const auto off = static_cast<Steady::rep>(static_cast<double>(full.count() / 4) * fraction);
  return full - Steady::duration(off);
}

void LinkKeeper::attach(std::size_t link, const PeerAddr& peer, Steady::time_point now) {
  Link& l = links_[link];
  // Set only when the first session attaches, so overlapping sessions count as one continuous up
  // time.
  if (l.sessions.empty()) l.up_since = now;
  if (!holds(l.sessions, peer)) l.sessions.push_back(peer);
}

void LinkKeeper::detach(std::size_t link, const PeerAddr& peer, Steady::time_point now) {
  Link& l = links_[link];
  std::erase(l.sessions, peer);
  if (!l.sessions.empty()) return;
  // Only a link up for 60 s or more restarts at 1 s. Otherwise attempts carry over: four failed
  // dials then a 59 s session give a 16 s gap.
  if (now - l.up_since >= kLastingSession) l.attempts = 0;
  l.due = now + gap(l.attempts);
}

void LinkKeeper::session_up(const NetworkEvent::PeerConnected& session) {
  const Steady::time_point now = clock_();
  // The addresses at which this session's peer takes connections.
  std::vector<PeerAddr> reachable;
  // An announced listen port of 0 means none, so an inbound session without one reaches no
  // address.
  if (session.listen_port != 0) reachable.push_back(session.peer.with_port(session.listen_port));
  if (session.outbound && !holds(reachable, session.peer)) reachable.push_back(session.peer);

  std::vector<std::size_t> matched;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].address && holds(reachable, *links_[i].address)) matched.push_back(i);
  }
  if (session.outbound && session.endpoint) {
    // A session dialled for a wanted link's text satisfies it, whatever address it reached.
    if (auto it = index_.find(*session.endpoint); it != index_.end() && !holds(matched, it->second)) {
      matched.push_back(it->second);
    }
  }

  // A second session for the same address replaces the first in the network without a report of its
  // end: the links the older one satisfied and this one does not are lost here.
  Session& s = sessions_[session.peer];
  // A link present in both lists is not detached, and attach leaves its `up_since` unchanged.
  for (std::size_t old : s.links) {
    if (!holds(matched, old)) detach(old, session.peer, now);
  }
  for (std::size_t link : matched) attach(link, session.peer, now);
  s.links = std::move(matched);
  // This endpoint is what `authenticated` later adds as a link.
  if (session.outbound && session.endpoint) {
    s.endpoint = *session.endpoint;
  } else if (session.listen_port != 0) {
    s.endpoint = session.peer.with_port(session.listen_port).to_string();
  } else {
    s.endpoint.clear();
  }
}

bool LinkKeeper::authenticated(const PeerAddr& peer, const Hash512& validator) {
  auto it = sessions_.find(peer);
  // A session that already satisfies some link, or that names no endpoint, earns no new one.
  if (it == sessions_.end() || !it->second.links.empty() || it->second.endpoint.empty()) return false;
  const auto per_validator = std::count_if(links_.begin(), links_.end(),
                                           [&](const Link& l) { return l.validator == validator; });
  // Counts existing links for this validator, so the fifth proof is refused once four links exist.
  if (static_cast<std::size_t>(per_validator) >= kMaxLinksPerValidator) return false;
  if (wants(it->second.endpoint)) return false;  // a text of another of its sessions' links
  const auto link = add(it->second.endpoint);
  if (!link) return false;
  links_[*link].validator = validator;
  attach(*link, peer, clock_());
  it->second.links.push_back(*link);
  return true;
}

void LinkKeeper::session_down(const PeerAddr& peer) {
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) return;
  const Steady::time_point now = clock_();
  for (std::size_t link : it->second.links) detach(link, peer, now);
  sessions_.erase(it);
}

std::vector<std::string> LinkKeeper::take_due() {
  // Also covers a `max_peers_` of 0, so the subtraction below cannot wrap.
  if (sessions_.size() >= max_peers_) return {};
  const Steady::time_point now = clock_();
  std::vector<std::size_t> due;
  for (std::size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].sessions.empty() && links_[i].due <= now) due.push_back(i);
  }
  const std::size_t places = max_peers_ - sessions_.size();
  if (due.size() > places) {
    // Earliest due first, with ties broken by lower index, keeping the choice deterministic.
    std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(places), due.end(),
                      [&](std::size_t a, std::size_t b) {
                        return links_[a].due != links_[b].due ? links_[a].due < links_[b].due : a < b;
                      });
    due.resize(places);
  }
  std::vector<std::string> dial;
  dial.reserve(due.size());
  for (std::size_t i : due) {
    Link& l = links_[i];
    // Capped so the counter cannot overflow; `gap` ignores attempts beyond 6 anyway.
    l.attempts = std::min<std::uint32_t>(l.attempts + 1, 64);
    // A failed dial reports nothing back, so each dial is treated as failed and rescheduled now.
    l.due = now + gap(l.attempts);
    dial.push_back(l.endpoint);
  }
  return dial;
}

std::optional<Steady::time_point> LinkKeeper::next_due() const {
  if (sessions_.size() >= max_peers_) return std::nullopt;
  std::optional<Steady::time_point> next;
  for (const Link& l : links_) {
    // The result may already be in the past when links are overdue.
    if (l.sessions.empty() && (!next || l.due < *next)) next = l.due;
  }
  return next;
}

bool LinkKeeper::has_session(std::string_view endpoint) const {
  auto it = index_.find(std::string(endpoint));
  return it != index_.end() && !links_[it->second].sessions.empty();
}

}  // namespace veko
