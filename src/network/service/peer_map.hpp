#pragma once
// The peer map's rules: who may register (connection slots, room kept for the committee, eviction,
// one session per pair of nodes), who is a committee member, the order of fan-outs, and taking a
// session out as DisconnectPeer does. Every function here takes `peers.mu` itself, for one short
// section, and never waits; the peer book is updated by the callers, outside it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "network/message/network_error.hpp"
#include "network/service/shared.hpp"

namespace veko {

// Useful work (peer_map rules below) protects a session for this long after it was done: a peer
// that was useful long ago and now only idles stands like any other.
inline constexpr std::uint64_t kUsefulWorkMemorySecs = 600;
// Anonymous sessions an anonymous newcomer never takes the place of: the few that did useful work
// most recently, and the few longest-standing. A flood of newcomers, however many hosts it comes
// from, cannot push out peers the node has had for long or that serve it.
inline constexpr std::size_t kProtectedMostUseful = 4;
inline constexpr std::size_t kProtectedLongestStanding = 4;

// Committee standing that rests on an address alone (a session dialled to a configured endpoint, or
// one from a configured address announcing its port) lasts this long unless the peer proves a
// committee key by answering this node's challenge: behind a shared address (NAT, a cloud's egress)
// the address is anyone's. A validator answers within one round trip and one signature (well under a
// second, over Tor a few); 15 s leaves room for a slow link and a busy peer, while a borrowed address
// keeps a place it could not otherwise have for no longer than that. The session then stands as an
// anonymous one: an inbound session takes a place in its address's count, or is disconnected when
// none is free. A configured peer that is no validator therefore ends up an anonymous peer.
inline constexpr std::uint64_t kAddressStandingSecs = 15;

// --- pure rules -----------------------------------------------------------------------------------

// How a registered session stands when a newcomer needs its slot.
struct SessionStanding {
  bool committee = false;
  HostKey host{};  // host_key of its address
  // When it last did useful work (first-seen gossip that passed the node's checks, an answer the
  // node needed); nothing: never.
  std::optional<std::chrono::steady_clock::time_point> last_useful;
  std::chrono::steady_clock::time_point started;
  std::uint64_t order = 0;  // larger: registered later
};

struct RoomVerdict {
  enum class Kind : std::uint8_t { kFits, kEvict, kRefuse };
  Kind kind = Kind::kRefuse;
  std::size_t victim = 0;  // index into the sessions, for kEvict
};

// The slots kept for committee sessions: min(max_peers / 2, committee size, or before the first
// SetCommittee the number of configured endpoints).
std::size_t committee_reserve(std::size_t max_peers, std::size_t committee_size);

// Whether a newcomer fits among `sessions`, and whom it evicts if not. Anonymous sessions may fill
// at most max_peers - reserve slots, committee sessions every one; committee sessions are never
// evicted. When there is no room, the newcomer takes the place of an anonymous session: not one of
// the protected (the kProtectedMostUseful that did useful work most recently, within
// `useful_memory`, and the kProtectedLongestStanding registered first), but one of the group of
// hosts (IPv4 /16, IPv6 /32) that holds the most places, of its host that holds the most, the
// newest; ties between groups or hosts go to the one whose newest session is newest. The newcomer
// counts in its own group and host, so hosts that keep coming back push out their own. An anonymous
// newcomer is refused when every anonymous session is protected; a committee newcomer always gets
// a place, then of a long-standing session before a recently useful one, chosen alike.
RoomVerdict room_for_newcomer(std::span<const SessionStanding> sessions, bool newcomer_committee,
                              const std::optional<HostKey>& newcomer_host, std::size_t max_peers, std::size_t reserve,
                              std::chrono::steady_clock::time_point now,
                              std::chrono::steady_clock::duration useful_memory);

// Of two live sessions with one identity, whether to keep the newer one. Opposite directions: the one
// opened by the side with the smaller key (IP as seen on the connection, listen port), which both
// ends compute alike. Both dialled by this node: the newer (the older may be dead on the other
// side). Both dialled by the peer: both stay (the peer, having dialled twice, closes one).
enum class PairChoice : std::uint8_t { kKeepBoth, kKeepNewer, kKeepOlder };
PairChoice choose_between(const SessionRecord& older, const SessionRecord::Start& newer);

// 127.0.0.0/8 or ::1.
bool is_loopback_address(const PeerAddr& addr);

// --- operations on the shared map -----------------------------------------------------------------

struct Registration {
  std::shared_ptr<SessionRecord> record;    // registered; null when refused
  std::optional<NetworkError> refused;   // MaxPeersReached, or ConnectionClosed (self, lost pair)
  std::vector<PeerAddr> taken_out;       // sessions evicted or replaced: the caller marks them
                                         // Disconnected in the peer book
};

// Registers a session under the rules above. `slot`, an anonymous inbound connection's place in its
// address's count, is kept by the record, or given back when the session is a committee member's.
Registration register_session(NetworkShared& shared, SessionRecord::Start start, PeerQueue queue, WeakPeerQueue own,
                              std::optional<AddressSlots::Slot> slot);

// DisconnectPeer's removal of `peer`'s entry (given `only`: only while it is that record's).
// PeerDisconnected goes out at once when the event channel has room; when it has none, the session
// reports it as it ends. Never waits. True when an entry was removed.
bool take_out_peer(NetworkShared& shared, const PeerAddr& peer, const SessionRecord* only = nullptr);

// A session's own end: its entry removed when still its own (or its report taken back from the
// taken-out entries). True when the session is to report PeerDisconnected.
bool end_session(NetworkShared& shared, const SessionRecord& record);

// Every registered session but `except` with a copy of its queue sender, committee sessions first.
using PeerSnapshot = std::vector<std::pair<std::shared_ptr<SessionRecord>, PeerQueue>>;
PeerSnapshot snapshot_peers(NetworkShared& shared, const PeerAddr* except);

// The registered session at `peer`, with its queue sender.
std::optional<std::pair<std::shared_ptr<SessionRecord>, PeerQueue>> find_peer(NetworkShared& shared,
                                                                            const PeerAddr& peer);

// The node-wide pool of the anonymous queues refused a message that had to go: every anonymous
// session whose queue holds bytes has its queue marked full (from now, unless already marked), so
// that one which takes nothing more is disconnected by its writer after kQueueRoomTimeoutSecs and
// its part of the pool comes back; a peer that is reading clears its mark with its next message.
void press_pool(NetworkShared& shared);

// The member whose key the session's peer proved, while that proof makes it a committee session
// (a proved key of the current committee); nothing otherwise (an anonymous session, or one that
// stands on a configured address alone).
std::optional<Hash512> proved_member_id(NetworkShared& shared, const SessionRecord& record);

// SetCommittee: the set replaced, and with it the members' junk levels (junk_budget.hpp), and every
// session's committee flag recomputed. A session that
// stops being a member's settles as a demoted one does (below); a session whose proved key becomes a
// member's reports PeerAuthenticated, when the event channel has room (the service never waits on it).
void set_committee(NetworkShared& shared, std::vector<Hash512> validator_ids);
// A session's peer proved `validator_id` by an answer bound to that session: recorded, and the
// session is a committee member's while the id is in the committee. One id stands on one session at
// a time: a session that held it before (a restarted peer's old one, or one whose proof was borrowed)
// loses it and the standing it gave, and settles as a demoted one does. True when the session, still
// registered, is now a committee member's.
bool prove_validator(NetworkShared& shared, SessionRecord& record, const Hash512& validator_id);
// kAddressStandingSecs after a trusted session registered: unless its peer has proved a committee
// key, the standing its address gave ends, and it settles as a demoted one does.
void end_address_standing(NetworkShared& shared, const std::shared_ptr<SessionRecord>& record);
// A registered session that lost its committee standing now stands as an anonymous one: an inbound
// session (other than one through this node's Tor service) takes a place in its address's count,
// and is disconnected, as DisconnectPeer does, when none is free.
void settle_demoted(NetworkShared& shared, std::vector<std::shared_ptr<SessionRecord>> demoted);

// First filters of the accept loop and the dial tasks (registration decides): whether a newcomer of
// that kind would find a slot now, by fitting or by evicting.
bool room_for(NetworkShared& shared, bool committee);
// An anonymous inbound connection's place in its address's count (`slot`); nothing at the cap. A
// configured validator's IP address, and under tor_only a loopback address (this node's Tor
// service), is admitted without being counted (a session from a configured address takes its place
// later if its standing ends, settle_demoted).
struct InboundPlace {
  std::optional<AddressSlots::Slot> slot;
};
std::optional<InboundPlace> take_inbound_slot(NetworkShared& shared, const PeerAddr& peer);

}  // namespace veko
