/*
 * Keeps the service's map of registered sessions by address under peers.mu and decides which
 * sessions hold a place. register_session refuses connections to this node itself and duplicate
 * pairs, sizes the room with room_for_newcomer, evicts a victim when needed, and installs the
 * record. Committee membership is recomputed whenever the committee, a validator proof or an
 * address standing changes. Sessions that lose membership go through settle_demoted, which finds
 * them an address slot or takes them out. Taken-out sessions whose PeerDisconnected did not fit
 * the event channel wait in taken_out until end_session collects them. Queue senders, slots and
 * records are moved into locals so they are released after the lock, and the leaf mutexes are
 * taken before it.
 */
#include "network/service/peer_map.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace veko {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t committee_size(const NetworkShared& shared, const PeerMapCell& cell) {
  // Until a committee is set, the reserve is sized by the number of configured endpoints.
  return cell.committee ? cell.committee->size() : shared.trusted.size();
}

// peers.mu held.
bool proved_member(const PeerMapCell& cell, const SessionRecord& r) {
  // A proof needs both an identifier on the record and a set committee that contains it.
  return r.validator_id && cell.committee && cell.committee->contains(*r.validator_id);
}
bool is_member(const PeerMapCell& cell, const SessionRecord& r) {
  // A configured-address session is a member until its standing ends; a proof keeps it a member
  // after that.
  return (r.trusted && !r.address_standing_ended) || proved_member(cell, r);
}
// peers.mu held. Whether `record` is the registered session of its address.
bool registered(const PeerMapCell& cell, const SessionRecord& record) {
  auto it = cell.map.find(record.addr);
  return it != cell.map.end() && it->second.get() == &record;
}

// peers.mu held. Takes the entry at `it` out as DisconnectPeer does: the record keeps no lasting
// queue sender, and PeerDisconnected goes out now or is left to the session. Returns the queue
// sender, which the caller releases after the lock.
std::optional<PeerQueue> take_out_locked(NetworkShared& shared, PeerMapCell& cell,
                                         decltype(PeerMapCell::map)::iterator it,
                                         std::vector<std::weak_ptr<SessionRecord>>& superseded) {
  const PeerAddr peer = it->first;
  // The record is moved out before the erase so it outlives the map entry here, and the caller
  // gets its queue sender to release after the lock.
  std::shared_ptr<SessionRecord> record = std::move(it->second);
  cell.map.erase(it);
  std::optional<PeerQueue> queue = std::move(record->queue);
  record->queue.reset();
  // An older taken-out record for the same address is superseded: it leaves taken_out, and its
  // weak reference is released by the caller after the lock.
  if (auto t = cell.taken_out.find(peer); t != cell.taken_out.end()) {
    superseded.push_back(std::move(t->second));
    cell.taken_out.erase(t);
  }
  // Under the map's lock (a channel's leaf lock inside it), so the session cannot end between the
  // attempt and the note that leaves the report to it.
  NetworkEvent gone = NetworkEvent::PeerDisconnected{peer};
  auto sent = shared.event_tx.try_send(std::move(gone));
  // Only a full channel parks the record in taken_out so the session can report when it ends;
  // after any other send failure nothing is parked.
  if (!sent && sent.error().kind == TrySendError<HeldEvent>::Kind::kFull) cell.taken_out.emplace(peer, record);
  return queue;
}

SessionStanding standing_of(const SessionRecord& r) {
  return {r.is_committee(), r.host, r.last_useful(), r.started, r.order};
}

}  // namespace

std::size_t committee_reserve(std::size_t max_peers, std::size_t committee_size) {
  // At most half the places go to the committee. For example, with 50 places a committee of 30
  // reserves 25, and a committee of 10 reserves 10.
  return std::min(max_peers / 2, committee_size);
}

namespace {

// Of `pool` (indices into `sessions`), the session in the group, then the host, that holds the most
// places (the newcomer counted in its own), the newest; ties go to the newest.
std::size_t most_crowded(std::span<const SessionStanding> sessions, const std::vector<std::size_t>& pool,
                         const std::optional<HostKey>& newcomer_host) {
  struct Tally {
    std::size_t places = 0;
    std::uint64_t newest = 0;
  };
  // Counts the sessions of `among` by key, and adds the newcomer to its own key only when that key
  // already holds sessions. It keeps the key with the most places, breaking ties by the newest
  // order, and returns that key's sessions.
  auto pick = [&](auto key_of, const std::vector<std::size_t>& among, const std::optional<HostKey>& newcomer_key) {
    std::map<HostKey, Tally> tally;
    for (std::size_t i : among) {
      Tally& t = tally[key_of(sessions[i])];
      ++t.places;
      t.newest = std::max(t.newest, sessions[i].order);
    }
    if (newcomer_key) {
      if (auto it = tally.find(*newcomer_key); it != tally.end()) ++it->second.places;
    }
    // The pool handed in is never empty, so begin() names a real key.
    auto best = tally.begin();
    for (auto it = tally.begin(); it != tally.end(); ++it) {
      if (it->second.places > best->second.places ||
          (it->second.places == best->second.places && it->second.newest > best->second.newest)) {
        best = it;
      }
    }
    std::vector<std::size_t> chosen;
    for (std::size_t i : among) {
      if (key_of(sessions[i]) == best->first) chosen.push_back(i);
    }
    return chosen;
  };
  const std::optional<HostKey> newcomer_group =
      newcomer_host ? std::optional<HostKey>(host_group(*newcomer_host)) : std::nullopt;
  // Two passes narrow the pool: first to the most crowded group of hosts, then within that group
  // to the most crowded host. The newest of that host's sessions is then chosen.
  const auto in_group = pick([](const SessionStanding& s) { return host_group(s.host); }, pool, newcomer_group);
  const auto of_host = pick([](const SessionStanding& s) { return s.host; }, in_group, newcomer_host);
  return *std::max_element(of_host.begin(), of_host.end(),
                           [&](std::size_t a, std::size_t b) { return sessions[a].order < sessions[b].order; });
}

}  // namespace

RoomVerdict room_for_newcomer(std::span<const SessionStanding> sessions, bool newcomer_committee,
                              const std::optional<HostKey>& newcomer_host, std::size_t max_peers, std::size_t reserve,
                              Clock::time_point now, Clock::duration useful_memory) {
  using K = RoomVerdict::Kind;
  const auto anonymous = static_cast<std::size_t>(
      std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return !s.committee; }));
  // The places for anonymous sessions are max_peers minus the reserve, clamped at zero. For
  // example, 50 places with a reserve of 20 leaves 30.
  const std::size_t anonymous_limit = max_peers - std::min(reserve, max_peers);
  // Fits only with a free place overall, and, for an anonymous newcomer, fewer than the anonymous
  // limit already held. With 30 anonymous sessions out of 40 and a limit of 30, a committee
  // newcomer fits but an anonymous one does not.
  if (sessions.size() < max_peers && (newcomer_committee || anonymous < anonymous_limit)) return {K::kFits, 0};

  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i].committee) all.push_back(i);
  }
  // When every place is held by the committee, there is no one to evict.
  if (all.empty()) return {K::kRefuse, 0};

  // The protected: the most recently useful, then the longest-standing of the rest.
  std::vector<std::size_t> pool = all;
  auto recent = [&](const SessionStanding& s) { return s.last_useful && now - *s.last_useful < useful_memory; };
  std::vector<std::size_t> useful;
  for (std::size_t i : pool) {
    if (recent(sessions[i])) useful.push_back(i);
  }
  std::sort(useful.begin(), useful.end(),
            [&](std::size_t a, std::size_t b) { return *sessions[a].last_useful > *sessions[b].last_useful; });
  // Up to kProtectedMostUseful sessions are protected, taken from those useful within
  // `useful_memory`, most recent first.
  useful.resize(std::min(useful.size(), kProtectedMostUseful));
  std::erase_if(pool, [&](std::size_t i) { return std::find(useful.begin(), useful.end(), i) != useful.end(); });
  // Copied before the sort by order: these are the fallback victims for a committee newcomer.
  std::vector<std::size_t> not_useful = pool;
  std::sort(pool.begin(), pool.end(), [&](std::size_t a, std::size_t b) { return sessions[a].order < sessions[b].order; });
  // The oldest kProtectedLongestStanding of the rest (lowest order) are protected too.
  pool.erase(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(std::min(pool.size(), kProtectedLongestStanding)));

  if (pool.empty()) {
    // With every anonymous session protected, an anonymous newcomer is refused. A committee
    // newcomer instead evicts from the sessions not recently useful, or from all anonymous
    // sessions when each was recently useful.
    if (!newcomer_committee) return {K::kRefuse, 0};
    pool = not_useful.empty() ? std::move(all) : std::move(not_useful);
  }
  // A committee newcomer takes no anonymous place, so it is not counted in the crowding.
  return {K::kEvict, most_crowded(sessions, pool, newcomer_committee ? std::nullopt : newcomer_host)};
}

PairChoice choose_between(const SessionRecord& older, const SessionRecord::Start& newer) {
  // For opposite directions, both ends see the same two initiator keys, so each keeps the session
  // whose initiator key is smaller and both agree.
  if (older.outbound != newer.outbound) {
    const SessionKey& newer_initiator = newer.outbound ? newer.own_key : newer.peer_key;
    return newer_initiator < older.initiator_key() ? PairChoice::kKeepNewer : PairChoice::kKeepOlder;
  }
  // Two outbound sessions keep the newer one; two inbound ones are both kept.
  return newer.outbound ? PairChoice::kKeepNewer : PairChoice::kKeepBoth;
}

Registration register_session(NetworkShared& shared, SessionRecord::Start start, PeerQueue queue, WeakPeerQueue own,
                              std::optional<AddressSlots::Slot> slot) {
  Registration out;
  const auto now = shared.now();
  // Released after the lock: queue senders of replaced entries, their superseded reports, the slot
  // of a committee session.
  std::vector<std::optional<PeerQueue>> released;
  std::vector<std::weak_ptr<SessionRecord>> superseded;
  std::optional<AddressSlots::Slot> freed_slot;

  // Taken before the map's lock: the host table's mutex is a leaf of its own. A refusal withdraws it.
  AddressBudgets::Lease host = shared.address_budgets->lease(host_key(start.addr), now);

  std::unique_lock lock(shared.peers.mu);
  PeerMapCell& cell = shared.peers;

  // This node talking to itself: both ends of the connection are this node, and both close.
  if (start.identity && start.own_key == start.peer_key) {
    out.refused = NetworkError::connection_closed();
    lock.unlock();
    host.withdraw();
    return out;
  }

  // One session per pair of nodes: both ends keep the same one.
  std::vector<PeerAddr> losers;
  if (start.identity) {
    // Any other address with the same identity is compared. A keep-older verdict refuses at once,
    // a keep-newer verdict marks that address a loser, and keep-both leaves it alone.
    for (const auto& [addr, r] : cell.map) {
      if (addr == start.addr || !r->identity || *r->identity != *start.identity) continue;
      const PairChoice choice = choose_between(*r, start);
      if (choice == PairChoice::kKeepOlder) {
        out.refused = NetworkError::connection_closed();
        lock.unlock();
        host.withdraw();
        return out;
      }
      if (choice == PairChoice::kKeepNewer) losers.push_back(addr);
    }
  }
  auto is_loser = [&](const PeerAddr& a) { return std::find(losers.begin(), losers.end(), a) != losers.end(); };

  auto record = std::make_shared<SessionRecord>(std::move(start), std::move(own), shared.request_limits, now,
                                             cell.next_order, std::move(host),
                                             shared.settings.time_scale.apply(kJunkDrainPeriod));
  // Membership is set before the room check so that the newcomer is counted in the right class.
  record->committee.store(is_member(cell, *record), std::memory_order_relaxed);

  // The room, counted without the entry this one replaces and without the pair's loser.
  std::vector<SessionStanding> standing;
  std::vector<PeerAddr> standing_addr;
  standing.reserve(cell.map.size());
  for (const auto& [addr, r] : cell.map) {
    // The entry at this address and the pair's losers are about to go, so they hold no place in
    // the count.
    if (addr == record->addr || is_loser(addr)) continue;
    standing.push_back(standing_of(*r));
    standing_addr.push_back(addr);
  }
  const std::size_t reserve = committee_reserve(shared.settings.max_peers, committee_size(shared, cell));
  const RoomVerdict room =
      room_for_newcomer(standing, record->is_committee(), record->host, shared.settings.max_peers, reserve, now,
                        shared.settings.time_scale.seconds(kUsefulWorkMemorySecs));
  if (room.kind == RoomVerdict::Kind::kRefuse) {
    out.refused = NetworkError::max_peers_reached();
    lock.unlock();
    // The lease now lives in the record, so it is withdrawn through the record's host_budget.
    record->host_budget.withdraw();
    return out;
  }

  // Advanced only on acceptance, so later sessions always get a higher order.
  ++cell.next_order;
  // A newer session for the same address takes over quietly: the older one's queue closes, and it
  // reports nothing (neither does an older one the service took out).
  if (auto it = cell.map.find(record->addr); it != cell.map.end()) {
    // The replaced queue sender is released after the lock; no PeerDisconnected is sent, and the
    // address does not appear in out.taken_out.
    released.push_back(std::move(it->second->queue));
    it->second->queue.reset();
    cell.map.erase(it);
  }
  if (auto t = cell.taken_out.find(record->addr); t != cell.taken_out.end()) {
    superseded.push_back(std::move(t->second));
    cell.taken_out.erase(t);
  }
  for (const PeerAddr& loser : losers) {
    if (auto it = cell.map.find(loser); it != cell.map.end()) {
      released.push_back(take_out_locked(shared, cell, it, superseded));
      out.taken_out.push_back(loser);
    }
  }
  if (room.kind == RoomVerdict::Kind::kEvict) {
    // room.victim indexes `standing`, which lines up entry for entry with standing_addr.
    const PeerAddr victim = standing_addr[room.victim];
    if (auto it = cell.map.find(victim); it != cell.map.end()) {
      released.push_back(take_out_locked(shared, cell, it, superseded));
      out.taken_out.push_back(victim);
    }
  }
  record->queue.emplace(std::move(queue));
  if (record->is_committee()) {
    // A committee session keeps no address slot: its slot is released when the function returns,
    // after the lock.
    freed_slot = std::move(slot);
  } else {
    record->address_slot = std::move(slot);
  }
  cell.map.emplace(record->addr, record);
  out.record = std::move(record);
  lock.unlock();
  return out;
}

bool take_out_peer(NetworkShared& shared, const PeerAddr& peer, const SessionRecord* only) {
  std::optional<PeerQueue> queue;                      // released after the lock
  std::vector<std::weak_ptr<SessionRecord>> superseded;  // likewise
  std::lock_guard lock(shared.peers.mu);
  auto& cell = shared.peers;
  auto it = cell.map.find(peer);
  // With `only` set, a newer registration at the same address is left in place and false is
  // returned.
  if (it == cell.map.end() || (only != nullptr && it->second.get() != only)) return false;
  queue = take_out_locked(shared, cell, it, superseded);
  return true;
}

bool end_session(NetworkShared& shared, const SessionRecord& record) {
  std::optional<PeerQueue> queue;          // released after the lock
  std::shared_ptr<SessionRecord> mine;        // likewise
  std::optional<AddressSlots::Slot> slot;  // likewise
  std::lock_guard lock(shared.peers.mu);
  auto& cell = shared.peers;
  bool removed = false;
  // First the live entry, if it is still this record; otherwise the parked record, if the service
  // took this one out earlier. True in either case.
  if (auto it = cell.map.find(record.addr); it != cell.map.end() && it->second.get() == &record) {
    // The shared reference is moved into a local so that its last release happens after the lock.
    mine = std::move(it->second);
    queue = std::move(mine->queue);
    mine->queue.reset();
    slot = std::move(mine->address_slot);
    mine->address_slot.reset();
    cell.map.erase(it);
    removed = true;
  } else if (auto t = cell.taken_out.find(record.addr); t != cell.taken_out.end()) {
    // The service removed this session's entry and left the report to it.
    if (auto r = t->second.lock(); r.get() == &record) {
      mine = std::move(r);
      cell.taken_out.erase(t);
      removed = true;
    }
  }
  return removed;
}

PeerSnapshot snapshot_peers(NetworkShared& shared, const PeerAddr* except) {
  PeerSnapshot out;
  {
    std::lock_guard lock(shared.peers.mu);
    out.reserve(shared.peers.map.size());
    for (const auto& [addr, r] : shared.peers.map) {
      if (except != nullptr && addr == *except) continue;
      // Entries without a queue sender are skipped.
      if (!r->queue) continue;
      out.emplace_back(r, *r->queue);
    }
  }
  // Validators first: a fan-out reaches the committee before anyone else.
  std::stable_partition(out.begin(), out.end(), [](const auto& e) { return e.first->is_committee(); });
  return out;
}

std::optional<std::pair<std::shared_ptr<SessionRecord>, PeerQueue>> find_peer(NetworkShared& shared,
                                                                            const PeerAddr& peer) {
  std::lock_guard lock(shared.peers.mu);
  auto it = shared.peers.map.find(peer);
  if (it == shared.peers.map.end() || !it->second->queue) return std::nullopt;
  return std::pair(it->second, *it->second->queue);
}

std::optional<Hash512> proved_member_id(NetworkShared& shared, const SessionRecord& record) {
  std::lock_guard lock(shared.peers.mu);
  if (!proved_member(shared.peers, record)) return std::nullopt;
  return record.validator_id;
}

void set_committee(NetworkShared& shared, std::vector<Hash512> validator_ids) {
  // Before the map's lock (the levels' mutex is a leaf): a member proved under the new committee is
  // never charged on a level it does not have yet.
  shared.member_junk.set_members(validator_ids, shared.now());
  std::vector<AddressSlots::Slot> freed;  // released after the lock
  std::vector<std::shared_ptr<SessionRecord>> demoted;
  std::vector<NetworkEvent> proved;
  {
    std::lock_guard lock(shared.peers.mu);
    auto& cell = shared.peers;
    // The map does not change under the lock, so before[i] lines up with the i-th entry of the
    // second walk.
    std::vector<std::pair<bool, bool>> before;  // (member, member by its proof), in map order
    before.reserve(cell.map.size());
    for (const auto& [addr, r] : cell.map) before.emplace_back(r->is_committee(), proved_member(cell, *r));
    cell.committee.emplace(validator_ids.begin(), validator_ids.end());
    std::size_t i = 0;
    for (auto& [addr, r] : cell.map) {
      const auto [was_member, was_proved] = before[i++];
      const bool member = is_member(cell, *r);
      // Newly made members give their address slot back, and sessions that lose membership are
      // settled after the lock.
      r->committee.store(member, std::memory_order_relaxed);
      if (member && r->address_slot) {
        freed.push_back(std::move(*r->address_slot));
        r->address_slot.reset();
      }
      if (was_member && !member) demoted.push_back(r);
      // Only sessions newly proved under this committee are reported. Events are sent after the
      // lock and dropped when the channel is full.
      if (!was_proved && proved_member(cell, *r)) proved.emplace_back(NetworkEvent::PeerAuthenticated{addr, *r->validator_id});
    }
  }
  for (NetworkEvent& e : proved) (void)shared.event_tx.try_send(std::move(e));
  settle_demoted(shared, std::move(demoted));
}

bool prove_validator(NetworkShared& shared, SessionRecord& record, const Hash512& validator_id) {
  std::optional<AddressSlots::Slot> freed;  // released after the lock
  std::vector<std::shared_ptr<SessionRecord>> demoted;
  bool member = false;
  {
    std::lock_guard lock(shared.peers.mu);
    auto& cell = shared.peers;
    // A replaced or taken-out record gets no proof and no membership.
    if (!registered(cell, record)) return false;
    // The newer proof wins: the id leaves the session that held it, with the standing it gave.
    for (auto& [addr, r] : cell.map) {
      if (r.get() == &record || r->validator_id != validator_id) continue;
      r->validator_id.reset();
      const bool was_member = r->is_committee();
      r->committee.store(is_member(cell, *r), std::memory_order_relaxed);
      if (was_member && !r->is_committee()) demoted.push_back(r);
    }
    record.validator_id = validator_id;
    member = is_member(cell, record);
    record.committee.store(member, std::memory_order_relaxed);
    if (member && record.address_slot) {
      freed = std::move(record.address_slot);
      record.address_slot.reset();
    }
  }
  settle_demoted(shared, std::move(demoted));
  // False when the committee lacks the identifier and the record has no standing left.
  return member;
}

void end_address_standing(NetworkShared& shared, const std::shared_ptr<SessionRecord>& record) {
  bool demoted = false;
  {
    std::lock_guard lock(shared.peers.mu);
    auto& cell = shared.peers;
    // Repeated calls, or calls for an unregistered record, do nothing.
    if (!registered(cell, *record) || record->address_standing_ended) return;
    record->address_standing_ended = true;
    const bool was_member = record->is_committee();
    record->committee.store(is_member(cell, *record), std::memory_order_relaxed);
    demoted = was_member && !record->is_committee();
  }
  if (demoted) settle_demoted(shared, {record});
}

void settle_demoted(NetworkShared& shared, std::vector<std::shared_ptr<SessionRecord>> demoted) {
  for (const auto& r : demoted) {
    // Outbound sessions, and loopback peers in tor_only mode, are skipped; take_inbound_slot gives
    // the latter their place without a slot.
    if (r->outbound || (shared.settings.tor_only && is_loopback_address(r->addr))) continue;
    // Taken before the map's lock (the slots' mutex is a leaf); given back after it when unused.
    std::optional<AddressSlots::Slot> slot = shared.address_slots->try_take(r->addr);
    bool drop = false;
    {
      std::lock_guard lock(shared.peers.mu);
      // Skipped when the record has gone, has become a member again, or already holds a slot.
      if (!registered(shared.peers, *r) || r->is_committee() || r->address_slot) continue;
      if (slot) {
        r->address_slot = std::move(slot);
      } else {
        // No slot is left for its host, so the session is marked disconnected in the book and
        // taken out, but only if it is still the registered one.
        drop = true;
      }
    }
    if (!drop) continue;
    {
      std::lock_guard lock(shared.book.mu);
      shared.book.book.mark_disconnected(r->addr);
    }
    (void)take_out_peer(shared, r->addr, r.get());
  }
}

void press_pool(NetworkShared& shared) {
  std::vector<std::shared_ptr<QueueRoom>> holders;
  {
    std::lock_guard lock(shared.peers.mu);
    for (const auto& [addr, r] : shared.peers.map) {
      // Only anonymous sessions with bytes in their own queue are noted; note_full runs after the
      // lock.
      if (r->is_committee() || r->own_queue.bytes->used() == 0) continue;
      holders.push_back(r->own_queue.room);
    }
  }
  const auto now = Clock::now();
  for (const auto& room : holders) room->note_full(now);
}

bool room_for(NetworkShared& shared, bool committee) {
  std::lock_guard lock(shared.peers.mu);
  auto& cell = shared.peers;
  std::vector<SessionStanding> standing;
  standing.reserve(cell.map.size());
  for (const auto& [addr, r] : cell.map) standing.push_back(standing_of(*r));
  const std::size_t reserve = committee_reserve(shared.settings.max_peers, committee_size(shared, cell));
  // An eviction still counts as room. No newcomer host is given, so crowding counts existing
  // sessions only.
  return room_for_newcomer(standing, committee, std::nullopt, shared.settings.max_peers, reserve, shared.now(),
                           shared.settings.time_scale.seconds(kUsefulWorkMemorySecs))
             .kind != RoomVerdict::Kind::kRefuse;
}

std::optional<InboundPlace> take_inbound_slot(NetworkShared& shared, const PeerAddr& peer) {
  // Both early returns give a place that holds no slot.
  if (shared.settings.tor_only && is_loopback_address(peer)) return InboundPlace{};
  // A configured validator's address is not an anonymous host's: its connections (validators that
  // share one host, a validator dialling again while its old session lingers) are not counted.
  if (shared.trusted.contains_ip(peer)) return InboundPlace{};
  auto slot = shared.address_slots->try_take(peer);
  if (!slot) return std::nullopt;
  return InboundPlace{std::move(*slot)};
}

// --- records and settings -------------------------------------------------------------------------

bool is_loopback_address(const PeerAddr& a) {
  // For IPv4, any 127.x.x.x address; for IPv6, only ::1.
  if (a.is_v4()) return a.v4_octets()[0] == 127;
  const auto& b = a.v6_octets();
  return std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1;
}

IpKey ip_key(const PeerAddr& addr) {
  IpKey k{};
  // The first byte tags the family, so an IPv4 key never equals an IPv6 key. An IPv4 address takes
  // only the first four bytes of v6_octets(), and the rest of the key stays zero.
  k[0] = addr.is_v4() ? 4 : 6;
  const auto& ip = addr.v6_octets();
  std::copy(ip.begin(), addr.is_v4() ? ip.begin() + 4 : ip.end(), k.begin() + 1);
  return k;
}

void AddressSlots::Slot::release() {
  if (!owner_) return;
  // The owner is cleared before locking, so a second release does nothing.
  auto owner = std::move(owner_);
  owner_.reset();
  std::lock_guard lock(owner->mu_);
  auto it = owner->counts_.find(key_);
  if (it == owner->counts_.end()) return;
  if (--it->second == 0) owner->counts_.erase(it);
}

std::optional<AddressSlots::Slot> AddressSlots::try_take(const PeerAddr& addr) {
  const HostKey key = host_key(addr);
  std::lock_guard lock(mu_);
  // operator[] creates a zero count. It is erased again on refusal (only possible when
  // per_address_ is 0) so that a refusal leaves no empty entry.
  std::size_t& n = counts_[key];
  if (n >= per_address_) {
    if (n == 0) counts_.erase(key);
    return std::nullopt;
  }
  ++n;
  // The slot holds the table alive through shared_from_this until it is released.
  return Slot(shared_from_this(), key);
}

std::size_t AddressSlots::count(const PeerAddr& addr) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(host_key(addr));
  return it == counts_.end() ? 0 : it->second;
}

// Only these three intervals are scaled; the other limits keep their defaults.
RequestLimits scaled_request_limits(const TimeScale& scale) {
  RequestLimits limits;
  limits.request_interval = scale.apply(limits.request_interval);
  limits.snapshot_interval = scale.apply(limits.snapshot_interval);
  limits.challenge_interval = scale.apply(limits.challenge_interval);
  return limits;
}

TrustedEndpoints::TrustedEndpoints(const std::vector<std::string>& endpoints) {
  for (const std::string& e : endpoints) {
    const std::string_view text = trim_unicode_whitespace(e);
    if (text.empty()) continue;
    // Duplicates after trimming are counted once, and count_ also counts texts that do not parse
    // as a socket address.
    if (!texts_.emplace(text).second) continue;
    ++count_;
    if (auto a = parse_socket_addr(text)) addrs_.push_back(*a);
  }
}

bool TrustedEndpoints::contains_text(std::string_view endpoint) const {
  return texts_.contains(trim_unicode_whitespace(endpoint));
}

bool TrustedEndpoints::contains_addr(const PeerAddr& addr) const {
  return std::any_of(addrs_.begin(), addrs_.end(), [&](const PeerAddr& a) {
    // Both IP and port are compared here, while contains_ip ignores the port.
    return ip_key(a) == ip_key(addr) && a.port() == addr.port();
  });
}

bool TrustedEndpoints::contains_ip(const PeerAddr& addr) const {
  return std::any_of(addrs_.begin(), addrs_.end(), [&](const PeerAddr& a) { return ip_key(a) == ip_key(addr); });
}

}  // namespace veko
