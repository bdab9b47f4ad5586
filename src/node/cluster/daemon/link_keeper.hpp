#pragma once
// Which peer links the node keeps up, and when it dials a lost one again.
//
// A validator that only dials at start-up stays alone for good once its sessions end (a pause longer
// than the read time-out, a network cut, a peer's restart), though both ends keep running; one more
// such loss and the committee has no quorum. So the endpoints the node wants a link with are kept
// here, and whichever has no session is dialled again with a growing gap:
//   - wanted: the configured peers from the start, and the endpoints of validators that proved a
//     committee key on a session (`authenticated`): the endpoint this node dialled for that session,
//     or the peer's IP with the listen port it announced; at most kMaxLinksPerValidator per
//     validator and kMaxLinks in all (configured ones first). An endpoint that merely answered (a
//     peer-exchange or seed endpoint, an attacker listening on many ports) is never kept: a lost
//     link is redialled for good, so only peers the committee needs earn it;
//   - gaps: 1 s, doubling to 60 s, each shortened by up to a quarter at random (so that nodes that
//     lost the same peer at once do not dial it in step); back to 1 s once a session of the link
//     has lasted a minute, so a peer that flaps is not dialled ever faster;
//   - never while the endpoint has a session, nor beyond the places left below `max_peers`.
// An endpoint has a session when one of these came up: a dialled one for its text, or one whose
// peer is reachable at the endpoint's literal address (a dialled session's peer address, or an
// inbound session's IP with the listen port it announced; an onion endpoint by its stand-in
// address). A dial that fails reports nothing back here, so a dial counts as failed until a session
// says otherwise: the next one simply falls due at the next step.
//
// Pure: no sockets, tasks or waits; time and chance come from the injected clock and random source.
// Not thread-safe: the daemon guards it with one mutex.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto-hash/hash512.hpp"
#include "network/peer/book.hpp"
#include "network/service/events.hpp"

namespace veko {

class LinkKeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Uniformly distributed 64-bit values.
  using Random = std::function<std::uint64_t()>;

  // Configured peers and committee members' endpoints: a committee has at most a few hundred
  // members, and only a proved key adds to the table.
  static constexpr std::size_t kMaxLinks = 256;
  static constexpr std::size_t kMaxLinksPerValidator = 4;
  static constexpr std::chrono::seconds kFirstGap{1};
  static constexpr std::chrono::seconds kLongestGap{60};
  static constexpr std::chrono::seconds kLastingSession{60};

  // `own_listen`: this node's listen address. Peer exchange hands a node its own endpoint too, and a
  // session with itself must not become a link it keeps dialling; with an unspecified IP (0.0.0.0,
  // ::) a loopback address with its port counts as its own.
  LinkKeeper(std::size_t max_peers, Clock clock, Random random, std::optional<PeerAddr> own_listen = std::nullopt);

  // Keeps a link with `endpoint` from now on; its first dial from here falls due one gap from now
  // (start-up has just dialled it). False when it is wanted already, the table is full, the text is
  // no endpoint at all (a dial of it could never succeed) or it is this node's own address.
  bool want(std::string_view endpoint);

  // The network's session reports.
  void session_up(const NetworkEvent::PeerConnected& session);
  void session_down(const PeerAddr& peer);
  // The session with `peer` proved the committee key of `validator`: its endpoint (above) is kept
  // from now on, satisfied by this session. False when the session is unknown, already satisfies
  // a link, names no endpoint (an inbound session that announced no listen port), or a bound is
  // reached.
  bool authenticated(const PeerAddr& peer, const Hash512& validator);

  // The endpoints to dial now, each counted as an attempt: due, without a session, and no more than
  // the places left below `max_peers`, the longest-waiting first.
  [[nodiscard]] std::vector<std::string> take_due();
  // When the next dial falls due; nullopt when none can (every link up, or no place left: a
  // session's end changes that).
  std::optional<std::chrono::steady_clock::time_point> next_due() const;

  std::size_t sessions() const { return sessions_.size(); }
  std::size_t links() const { return links_.size(); }
  bool wants(std::string_view endpoint) const { return index_.contains(std::string(endpoint)); }
  bool has_session(std::string_view endpoint) const;

 private:
  struct Link {
    std::string endpoint;
    std::optional<PeerAddr> address;  // where a session's peer is reachable; none for a host name
    std::vector<PeerAddr> sessions;   // the sessions that satisfy it
    std::chrono::steady_clock::time_point up_since{};
    std::chrono::steady_clock::time_point due{};
    std::uint32_t attempts = 0;  // dials since the last lasting session
    std::optional<Hash512> validator;  // whose proved key added it; none for a configured peer
  };
  struct Session {
    std::vector<std::size_t> links;  // indexes into links_
    // Where the peer takes connections: the endpoint dialled for an outbound session, else its IP
    // with the listen port it announced (empty when it announced none).
    std::string endpoint;
  };

  std::optional<std::size_t> add(std::string_view endpoint);
  std::chrono::steady_clock::duration gap(std::uint32_t attempts);
  void attach(std::size_t link, const PeerAddr& peer, std::chrono::steady_clock::time_point now);
  // The session no longer satisfies the link; a link left without one falls due a gap from now.
  void detach(std::size_t link, const PeerAddr& peer, std::chrono::steady_clock::time_point now);

  bool is_own(const PeerAddr& address) const;

  std::size_t max_peers_;
  std::optional<PeerAddr> own_listen_;
  Clock clock_;
  Random random_;
  std::vector<Link> links_;  // only grows, at most kMaxLinks
  std::unordered_map<std::string, std::size_t> index_;
  std::unordered_map<PeerAddr, Session, PeerAddrHash> sessions_;  // bounded by the network's peer map
};

}  // namespace veko
