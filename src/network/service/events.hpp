#pragma once
// What the network reports to the rest of the node, on the event channel the daemon reads.
//
// Events travel in two lanes (event_lanes.hpp), consensus events first; the rules below hold within
// each lane, and PeerDisconnected also comes after every event of that peer in the other lane. An
// event made from a large frame travels with that frame's share of a receive budget, which the
// consumer gives back once it has handled the event.
//
// Delivery rules the consumer may rely on, per peer address:
// - a session sends PeerConnected once it is registered and before it reads the peer's first
//   message; the events of that peer's messages follow in arrival order (the session waits for each
//   message's handling before reading the next frame);
// - the session that ends sends PeerDisconnected after its last message event, and only while the
//   peer map entry is still its own: a session replaced by a newer one for the same address, or one
//   refused because the peer map was full, sends none;
// - DisconnectPeer and BanPeer (and a peer evicted for a validator, the losing session of a pair of
//   nodes) send the address's one PeerDisconnected when they remove its entry; a peer cut off for its
//   requests ends as any session ends; a session refused at registration sends neither event.
// Gossip events carry only what passed the network's shape checks and was new; every
// cryptographic and consensus check is the consumer's. The network relays transactions and
// commit-reveal lists on arrival; the consensus kinds (proposals, votes, certificates, timeouts) go
// on only once the consumer has checked them and says so (NetworkCommand::GossipChecked). An event
// owns its payload.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"
#include "network/message/message.hpp"
#include "network/peer/book.hpp"
#include "tx/transaction.hpp"

namespace veko {

struct NetworkEvent {
  struct PeerConnected {
    PeerConnected(PeerAddr p, std::uint64_t h, std::uint16_t port = 0, bool out = false,
                  std::optional<std::string> dialled = std::nullopt)
        : peer(p), height(h), listen_port(port), outbound(out), endpoint(std::move(dialled)) {}
    PeerAddr peer;
    std::uint64_t height = 0;  // announced in the peer's Handshake
    // The listen port the peer announced in its Handshake: with the peer's IP address, where it
    // takes connections (for an inbound session, `peer` carries the source port instead).
    std::uint16_t listen_port = 0;
    // This node dialled the connection; `endpoint` is the endpoint text of the Connect that did.
    bool outbound = false;
    std::optional<std::string> endpoint;
    bool operator==(const PeerConnected&) const = default;
  };
  struct PeerDisconnected {
    PeerAddr peer;
    bool operator==(const PeerDisconnected&) const = default;
  };
  struct Transaction {
    PeerAddr sender;
    veko::Transaction tx;
  };
  struct Block {
    PeerAddr sender;
    std::shared_ptr<const veko::Block> block;
  };
  struct Vote {
    PeerAddr sender;
    veko::Vote vote;
  };
  struct Qc {
    PeerAddr sender;
    QuorumCertificate qc;
  };
  struct CrList {
    PeerAddr sender;
    std::vector<veko::Transaction> transactions;
  };
  // The four requests a node answers carry whether the sender's session is a committee member's
  // (by its configured endpoint or its proved key), so that their answers can go first.
  struct GetBlocks {
    PeerAddr sender;
    std::uint64_t from_height = 0;
    std::uint32_t count = 0;
    bool committee = false;
  };
  struct BlocksResponse {
    PeerAddr sender;
    std::vector<veko::Block> blocks;
  };
  struct HandshakeChallenge {
    PeerAddr sender;
    Bytes nonce;
    bool committee = false;
  };
  struct CompactBlock {
    PeerAddr sender;
    std::shared_ptr<const BlockHeader> header;
    std::shared_ptr<const veko::Transaction> coinbase;
    std::vector<ShortTxId> short_tx_ids;
  };
  struct GetBlockTxs {
    PeerAddr sender;
    Hash512 block_hash;
    std::vector<std::uint32_t> indexes;
    bool committee = false;
  };
  struct BlockTxsResponse {
    PeerAddr sender;
    Hash512 block_hash;
    std::vector<NetworkMessage::IndexedTx> txs;
  };
  struct PeersList {
    PeerAddr sender;
    std::vector<std::string> endpoints;
  };
  struct TimeoutVote {
    PeerAddr sender;
    veko::TimeoutVote vote;
  };
  struct TimeoutCert {
    PeerAddr sender;
    TimeoutCertificate cert;
  };
  struct GetStateSnapshot {
    PeerAddr sender;
    bool committee = false;
  };
  struct StateSnapshotResponse {
    PeerAddr sender;
    std::uint64_t height = 0;
    Hash512 state_root;
    Bytes snapshot;
  };
  // The peer's answer to this node's challenge, bound to its session, proved the key of a committee
  // member: the session is a committee member's from now on (sent once its flag is set). Also sent
  // when a SetCommittee makes an already proved key a member's.
  struct PeerAuthenticated {
    PeerAddr peer;
    Hash512 validator_id;
    bool operator==(const PeerAuthenticated&) const = default;
  };

  // The 18 variants of the peer protocol's event set in their fixed order, then the node's own.
  using Variant = std::variant<PeerConnected, PeerDisconnected, Transaction, Block, Vote, Qc, CrList, GetBlocks,
                               BlocksResponse, HandshakeChallenge, CompactBlock, GetBlockTxs, BlockTxsResponse,
                               PeersList, TimeoutVote, TimeoutCert, GetStateSnapshot, StateSnapshotResponse,
                               PeerAuthenticated>;

  Variant value;

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, NetworkEvent> && std::is_constructible_v<Variant, T &&>)
  NetworkEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, an event is any of its variants

  std::size_t index() const { return value.index(); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
};

inline constexpr std::size_t kNetworkEventKinds = std::variant_size_v<NetworkEvent::Variant>;
static_assert(kNetworkEventKinds == 19);

}  // namespace veko
