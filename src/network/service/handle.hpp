#pragma once
// What the node asks of the network service, and the one way it asks.
//
// A NetworkHandle wraps the sending end of the service's bounded command channel (1024 commands in
// the node). Clones feed the same service; the service takes commands one at a time in arrival order,
// and the channel closes for it when the last handle is dropped. Each method builds one command,
// waits while the channel is full, and returns once the command is queued, not when it has been
// carried out; `broadcast_tx` alone never waits (below). The only failure is ChannelClosed: the
// service task has ended, and the command and everything it carried are dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/async/channel.hpp"
#include "common/async/wait_node.hpp"
#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"
#include "network/message/message.hpp"
#include "network/message/network_error.hpp"
#include "network/peer/book.hpp"
#include "tx/transaction.hpp"

namespace veko {

// The capacity the node gives the command and event channels.
inline constexpr std::size_t kNetworkChannelCapacity = 1024;

struct NetworkCommand {
  // To every peer, or, with `except`, to every peer but that one (the peer it came from, when the
  // node relays again what its pool still holds).
  struct BroadcastTx {
    Transaction tx;
    std::optional<PeerAddr> except = std::nullopt;
  };
  struct BroadcastBlock {
    std::shared_ptr<const Block> block;  // never null
  };
  struct BroadcastCompactBlock {
    std::shared_ptr<const BlockHeader> header;    // never null
    std::shared_ptr<const Transaction> coinbase;  // never null
    std::vector<ShortTxId> short_tx_ids;
  };
  struct AddKnownEndpoint {
    std::string endpoint;
  };
  struct BroadcastVote {
    Vote vote;
  };
  struct BroadcastQc {
    QuorumCertificate qc;
  };
  struct BroadcastCrList {
    std::vector<Transaction> transactions;
  };
  struct BroadcastTimeoutVote {
    TimeoutVote vote;
  };
  struct BroadcastTimeoutCert {
    TimeoutCertificate cert;
  };
  struct SendTo {
    PeerAddr peer;
    NetworkMessage message;
  };
  struct ConnectAddr {
    PeerAddr peer;
  };
  struct Connect {
    std::string endpoint;  // any form the endpoint parser accepts
  };
  struct DisconnectPeer {
    PeerAddr peer;
  };
  struct BanPeer {
    PeerAddr peer;
    std::string reason;
  };
  struct SetLocalHeight {
    std::uint64_t height = 0;
  };
  // The validator identifiers of the current committee: a session whose peer proves one of these
  // keys (its answer to our HandshakeChallenge) is a committee member's.
  struct SetCommittee {
    std::vector<Hash512> validator_ids;
  };
  // What the node made of a gossip item `source` sent: `passed` its checks (counted as the source
  // session's useful work), or failed them (a junk item against the peer's junk budget, past which
  // it is disconnected as DisconnectPeer does), or, with `ignored`, was consensus gossip the node
  // ignored unchecked (stale, too far ahead, a repeat, an id of no member it knows: a fraction of a
  // junk item, junk_budget.hpp). `parts`, when not 0, is what a failed item costs instead, in parts
  // of a junk unit (a transaction refused for what it is; not charged to a committee session).
  // `relay`: the item to pass on to every other peer (recorded in the seen-cache first).
  struct GossipChecked {
    PeerAddr source;
    bool passed = false;
    std::optional<NetworkMessage> relay = std::nullopt;
    bool ignored = false;
    std::uint64_t parts = 0;
  };

  // The 15 variants of the peer protocol's command set in their fixed order, then the node's own.
  using Variant = std::variant<BroadcastTx, BroadcastBlock, BroadcastCompactBlock, AddKnownEndpoint, BroadcastVote,
                               BroadcastQc, BroadcastCrList, BroadcastTimeoutVote, BroadcastTimeoutCert, SendTo,
                               ConnectAddr, Connect, DisconnectPeer, BanPeer, SetLocalHeight, SetCommittee,
                               GossipChecked>;

  Variant value;

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, NetworkCommand> && std::is_constructible_v<Variant, T &&>)
  NetworkCommand(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a command is any of its variants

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

static_assert(std::variant_size_v<NetworkCommand::Variant> == 17);

class NetworkHandle {
 public:
  explicit NetworkHandle(Sender<NetworkCommand> commands) : commands_(std::move(commands)) {}

  // BroadcastTx without waiting: transaction gossip is best effort, and a local transaction that is
  // not gossiped stays in the mempool and reaches a block from there. Queued only while fewer than
  // half the channel's room is taken, so local transactions neither wait for the service (as many
  // tasks as submissions) nor crowd out the consensus commands. false: not queued, the channel
  // being that busy.
  [[nodiscard]] std::expected<bool, NetworkError> broadcast_tx(Transaction tx) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> broadcast_compact_block(BlockHeader header,
                                                                                Transaction coinbase,
                                                                                std::vector<ShortTxId> short_tx_ids) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> add_known_endpoint(std::string endpoint) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> broadcast_vote(Vote vote) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> broadcast_timeout_vote(TimeoutVote vote) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> broadcast_timeout_cert(TimeoutCertificate cert) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> broadcast_qc(QuorumCertificate qc) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> send_to(PeerAddr peer, NetworkMessage message) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> connect(std::string endpoint) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> set_local_height(std::uint64_t height) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> set_committee(std::vector<Hash512> validator_ids) const;
  [[nodiscard]] Task<std::expected<void, NetworkError>> gossip_checked(PeerAddr source, bool passed,
                                                                       std::optional<NetworkMessage> relay = {}) const;
  // GossipChecked of an item the node ignored.
  [[nodiscard]] Task<std::expected<void, NetworkError>> gossip_ignored(PeerAddr source) const;
  // GossipChecked without waiting, for a thread that cannot (transaction admission): dropped when
  // the channel is more than half full, a report (and transaction gossip's relay, best effort at
  // every hop) being worth less than the commands around it. false: not queued.
  [[nodiscard]] std::expected<bool, NetworkError> try_gossip_checked(PeerAddr source, bool passed,
                                                                     std::optional<NetworkMessage> relay = {}) const;
  [[nodiscard]] std::expected<bool, NetworkError> try_gossip_checked(NetworkCommand::GossipChecked checked) const;
  // BroadcastTx to every peer but `except` (none: every peer), without waiting, as broadcast_tx.
  [[nodiscard]] std::expected<bool, NetworkError> broadcast_tx_except(Transaction tx,
                                                                      std::optional<PeerAddr> except) const;

 private:
  Task<std::expected<void, NetworkError>> submit(NetworkCommand command) const;
  // Queued only while the channel is less than half full; false: not queued.
  std::expected<bool, NetworkError> try_submit(NetworkCommand command) const;
  Sender<NetworkCommand> commands_;
};

}  // namespace veko
