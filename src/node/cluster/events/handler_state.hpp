#pragma once
// What the network event handler keeps between events, besides the worker: the known endpoints
// (peers.db) and the rules and budget of peer exchange, a record per connected peer, the compact
// blocks that wait for transactions, the catch-up plan (which peer is asked for blocks, and when),
// and the server of peers' requests.
//
// Every table here is bounded by what a connection may hold: a peer's record is made at its
// PeerConnected and dropped at its PeerDisconnected, with the compact blocks whose transactions
// were asked of it, so the network's peer limit bounds the table (and kMaxPeers besides, should
// the network's events ever fail to pair up).
//
// Not thread-safe and needs no lock: the daemon's event loop owns it and hands it to the handler
// for one event at a time. The request server is thread-safe on its own (request_server.hpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "crypto-hash/hash512.hpp"
#include "network/peer/book.hpp"
#include "node/cluster/events/catch_up.hpp"
#include "node/cluster/events/compact_block.hpp"
#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/events/peer_exchange.hpp"
#include "node/cluster/events/peer_lines.hpp"
#include "node/cluster/events/request_server.hpp"

namespace veko {

// What the node knows of one connected peer.
struct PeerRecord {
  // The session's peer proved a committee key (PeerAuthenticated): the member's.
  std::optional<Hash512> member;
  // The view of the last proposal of the member's whose line was printed as its ordinary work
  // (PeerTable::relays_in_turn).
  std::optional<std::uint64_t> proposal_view;
};

class PeerTable {
 public:
  static constexpr std::size_t kMaxPeers = 1024;

  // A new connection: a fresh record (one left by an earlier connection of the address is
  // replaced). Ignored once kMaxPeers are recorded.
  void connected(const PeerAddr& peer) {
    if (!peers_.contains(peer) && peers_.size() >= kMaxPeers) return;
    peers_[peer] = PeerRecord{std::nullopt, std::nullopt};
  }
  void authenticated(const PeerAddr& peer, const Hash512& member) {
    if (auto it = peers_.find(peer); it != peers_.end()) it->second.member = member;
  }
  bool is_committee(const PeerAddr& peer) const {
    auto it = peers_.find(peer);
    return it != peers_.end() && it->second.member;
  }
  // The member whose key the session at `peer` proved; nothing for any other peer.
  std::optional<Hash512> member_of(const PeerAddr& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? std::nullopt : it->second.member;
  }
  // Whether a proposal of view `view` from `peer` is one a member's session relays in its turn: the
  // first it sends of a view later than any before, and no more than one ahead of `node_view`, this
  // node's. An honest member passes each view's proposal on once, as the views go by; a member that
  // sends block after block (of one view, or of views far ahead) does not, and the lines that
  // causes are bounded as its faulty input's are. Noted when true.
  bool relays_in_turn(const PeerAddr& peer, std::uint64_t view, std::uint64_t node_view) {
    auto it = peers_.find(peer);
    if (it == peers_.end() || !it->second.member) return false;
    std::optional<std::uint64_t>& last = it->second.proposal_view;
    if (node_view < view && view - node_view > 1) return false;
    if (last && view <= *last) return false;
    last = view;
    return true;
  }
  void disconnected(const PeerAddr& peer) { peers_.erase(peer); }
  const PeerRecord* find(const PeerAddr& peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : &it->second;
  }
  std::size_t size() const { return peers_.size(); }

 private:
  std::unordered_map<PeerAddr, PeerRecord, PeerAddrHash> peers_;
};

struct HandlerState {
  // The request server prints through the same bound on a peer's lines (one of its own when the
  // options name none).
  explicit HandlerState(KnownPeerStore known, RequestServerOptions requests_options = {},
                        PeerExchange peer_exchange = PeerExchange())
      : endpoints(std::move(known)),
        exchange(std::move(peer_exchange)),
        lines(requests_options.lines ? requests_options.lines : std::make_shared<PeerLines>()),
        requests(with_lines(std::move(requests_options), lines)) {}

  KnownPeerStore endpoints;
  // Which endpoints of a peer list are dialled, and how many (peer_exchange.hpp).
  PeerExchange exchange;
  PeerTable peers;
  PendingCompactBlocks pending_compact_blocks;
  // Which peer is asked for blocks, and when (catch_up.hpp): the heights peers announced or sent.
  CatchUp catch_up;
  // Lines a peer's input causes (peer_lines.hpp); shared with the request server and the daemon's
  // transaction admission.
  std::shared_ptr<PeerLines> lines;
  RequestServer requests;

 private:
  static RequestServerOptions with_lines(RequestServerOptions o, std::shared_ptr<PeerLines> lines) {
    o.lines = std::move(lines);
    return o;
  }
};

}  // namespace veko
