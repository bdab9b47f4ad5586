#pragma once
// The 22 messages peers exchange once a connection is open, their type bytes and payload layouts.
//
// Integers are little-endian; a variable field is a u32 length and its bytes. Transactions, blocks,
// block headers and quorum certificates travel in their one record encoding (the same bytes as on
// disk); votes, timeout votes and timeout certificates have the layouts below. Each message has its
// own encoder and decoder because the layouts differ in small ways (which trailing bytes are ignored,
// which counts are capped, which lengths must match exactly).
//
// Decoding is hostile-input safe: every count is capped before anything is reserved, reservations
// never exceed what the payload's bytes can hold, and offsets are overflow-checked. Several layouts
// accept bytes after their last field, and an acknowledgement reads every flag byte other than 1 as
// false, so many payloads decode to one message: whatever is stored, relayed or hashed must be the
// re-encoding of the decoded value (network_message_encode), never the bytes received.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/shared_bytes.hpp"
#include "consensus-types/block.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/network_error.hpp"
#include "tx/transaction.hpp"

namespace veko {

// Caps on declared counts, checked before any reservation.
inline constexpr std::uint32_t kMaxCrListTransactions = 20000;
inline constexpr std::uint32_t kMaxBlocksPerResponse = 5000;
inline constexpr std::uint32_t kMaxPeersListEntries = 64;
inline constexpr std::uint32_t kMaxEndpointLen = 256;
inline constexpr std::uint32_t kMaxShortTxIds = 20000;
inline constexpr std::uint32_t kMaxBlockTxIndexes = 20000;
inline constexpr std::uint32_t kMaxBlockTxsEntries = 10000;
inline constexpr std::uint32_t kMaxTimeoutCertEntries = 10000;

// The first 16 bytes a compact block uses to name a transaction.
using ShortTxId = ByteArray<16>;

struct NetworkMessage {
  // 0x01, 78 bytes: version u32, listen_port u16, genesis_hash [64], height u64.
  struct Handshake {
    static constexpr std::uint8_t kType = 0x01;
    std::uint32_t version = 0;
    std::uint16_t listen_port = 0;
    Hash512 genesis_hash;
    std::uint64_t height = 0;
    bool operator==(const Handshake&) const = default;
  };
  // 0x02: accepted byte (1 true, anything else false), reason as a variable field (UTF-8).
  struct HandshakeAck {
    static constexpr std::uint8_t kType = 0x02;
    bool accepted = false;
    std::string reason;
    bool operator==(const HandshakeAck&) const = default;
  };
  // 0x03 / 0x04, 8 bytes: sequence u64.
  struct Ping {
    static constexpr std::uint8_t kType = 0x03;
    std::uint64_t sequence = 0;
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    static constexpr std::uint8_t kType = 0x04;
    std::uint64_t sequence = 0;
    bool operator==(const Pong&) const = default;
  };
  // 0x10: the transaction's encoding, the whole payload.
  struct GossipTx {
    static constexpr std::uint8_t kType = 0x10;
    Transaction tx;
    bool operator==(const GossipTx&) const = default;
  };
  // 0x11: the block's record, the whole payload. Shared and immutable, so a broadcast to many peers
  // does not copy the block; never null.
  struct GossipBlock {
    static constexpr std::uint8_t kType = 0x11;
    std::shared_ptr<const Block> block;
    bool operator==(const GossipBlock& o) const { return *block == *o.block; }
  };
  // 0x12: block_hash [64], view u64, height u64, validator_id [64], signature (variable, at 144).
  struct GossipVote {
    static constexpr std::uint8_t kType = 0x12;
    Vote vote;
    bool operator==(const GossipVote&) const = default;
  };
  // 0x13: the certificate's record, the whole payload.
  struct GossipQc {
    static constexpr std::uint8_t kType = 0x13;
    QuorumCertificate qc;
    bool operator==(const GossipQc&) const = default;
  };
  // 0x14: count u32, then (u32 length, transaction encoding) per entry.
  struct GossipCrList {
    static constexpr std::uint8_t kType = 0x14;
    std::vector<Transaction> transactions;
    bool operator==(const GossipCrList&) const = default;
  };
  // 0x15: header record (variable), coinbase encoding (variable), count u32, 16 bytes per short id.
  // Header and coinbase are shared and immutable; never null.
  struct GossipCompactBlock {
    static constexpr std::uint8_t kType = 0x15;
    std::shared_ptr<const BlockHeader> header;
    std::shared_ptr<const Transaction> coinbase;
    std::vector<ShortTxId> short_tx_ids;
    bool operator==(const GossipCompactBlock& o) const {
      return *header == *o.header && *coinbase == *o.coinbase && short_tx_ids == o.short_tx_ids;
    }
  };
  // 0x20, 12 bytes: from_height u64, count u32.
  struct GetBlocks {
    static constexpr std::uint8_t kType = 0x20;
    std::uint64_t from_height = 0;
    std::uint32_t count = 0;
    bool operator==(const GetBlocks&) const = default;
  };
  // 0x21: count u32, then (u32 length, block record) per entry.
  struct BlocksResponse {
    static constexpr std::uint8_t kType = 0x21;
    std::vector<Block> blocks;
    bool operator==(const BlocksResponse&) const = default;
  };
  // 0x22: empty.
  struct GetPeers {
    static constexpr std::uint8_t kType = 0x22;
    bool operator==(const GetPeers&) const = default;
  };
  // 0x23: count u32, then one variable field per endpoint text. At most 64 are written.
  struct PeersList {
    static constexpr std::uint8_t kType = 0x23;
    std::vector<std::string> endpoints;
    bool operator==(const PeersList&) const = default;
  };
  // 0x24: block_hash [64], count u32, count indexes u32; nothing after them.
  struct GetBlockTxs {
    static constexpr std::uint8_t kType = 0x24;
    Hash512 block_hash;
    std::vector<std::uint32_t> indexes;
    bool operator==(const GetBlockTxs&) const = default;
  };
  // One answered index. The transaction is shared and immutable, so an index asked twice costs one
  // copy of it, and a response moves on to the event without copying; never null.
  struct IndexedTx {
    std::uint32_t index = 0;
    std::shared_ptr<const Transaction> tx;
    bool operator==(const IndexedTx& o) const { return index == o.index && *tx == *o.tx; }
  };
  // 0x25: block_hash [64], count u32, then (index u32, u32 length, transaction encoding) per entry.
  struct BlockTxsResponse {
    static constexpr std::uint8_t kType = 0x25;
    Hash512 block_hash;
    std::vector<IndexedTx> txs;
    bool operator==(const BlockTxsResponse&) const = default;
  };
  // 0x16: view u64, validator_id [64], high_qc_view u64, signature (variable, at 80).
  struct GossipTimeoutVote {
    static constexpr std::uint8_t kType = 0x16;
    TimeoutVote vote;
    bool operator==(const GossipTimeoutVote&) const = default;
  };
  // 0x17: view u64, count u32, then (validator_id [64], high_qc_view u64, signature variable) each.
  struct GossipTimeoutCert {
    static constexpr std::uint8_t kType = 0x17;
    TimeoutCertificate cert;
    bool operator==(const GossipTimeoutCert&) const = default;
  };
  // 0x26: empty.
  struct GetStateSnapshot {
    static constexpr std::uint8_t kType = 0x26;
    bool operator==(const GetStateSnapshot&) const = default;
  };
  // 0x27: height u64, state_root [64], snapshot (variable, at 72): a UTXO snapshot file's payload.
  struct StateSnapshotResponse {
    static constexpr std::uint8_t kType = 0x27;
    std::uint64_t height = 0;
    Hash512 state_root;
    Bytes snapshot;
    bool operator==(const StateSnapshotResponse&) const = default;
  };
  // 0x05: nonce (variable).
  struct HandshakeChallenge {
    static constexpr std::uint8_t kType = 0x05;
    Bytes nonce;
    bool operator==(const HandshakeChallenge&) const = default;
  };
  // 0x06: signature, public_key, validator_id, each variable; no size is checked here.
  struct HandshakeChallengeResponse {
    static constexpr std::uint8_t kType = 0x06;
    Bytes signature;
    Bytes public_key;
    Bytes validator_id;
    bool operator==(const HandshakeChallengeResponse&) const = default;
  };

  // Declaration order, which is not the type-byte order: index() numbers the variants 0 to 21.
  using Variant = std::variant<Handshake, HandshakeAck, Ping, Pong, GossipTx, GossipBlock, GossipVote, GossipQc,
                               GossipCrList, GossipCompactBlock, GetBlocks, BlocksResponse, GetPeers, PeersList,
                               GetBlockTxs, BlockTxsResponse, GossipTimeoutVote, GossipTimeoutCert,
                               GetStateSnapshot, StateSnapshotResponse, HandshakeChallenge,
                               HandshakeChallengeResponse>;

  Variant value;

  template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, NetworkMessage> && std::is_constructible_v<Variant, T &&>)
  NetworkMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, a message is any of its variants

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
  bool operator==(const NetworkMessage&) const = default;
};

inline constexpr std::size_t kNetworkMessageKinds = std::variant_size_v<NetworkMessage::Variant>;

// The type byte of a message.
std::uint8_t message_type(const NetworkMessage& message);

// 0x01-0x06, 0x10-0x17 and 0x20-0x27. Everything else, the key-exchange bytes 0x07 and 0x08
// included, is refused before decoding.
constexpr bool is_accepted_message_type(std::uint8_t type) {
  return type <= 0x27 && ((std::uint64_t{0xFF00FF007E} >> type) & 1) != 0;
}

// The payload of a message. Never fails; lengths are written as u32 of the actual sizes, and a
// PeersList carries at most its first 64 endpoints.
Bytes network_message_encode(const NetworkMessage& message);

// One message of an accepted type from its whole payload. A type outside the accepted set gives
// UnknownMessageType. Failures are Serialization with the layout's own text, or with the text of
// the embedded record's storage error when a transaction, block, header or certificate is refused.
[[nodiscard]] std::expected<NetworkMessage, NetworkError> network_message_decode(std::uint8_t type, ByteSpan payload);

// The length of network_message_encode(message), computed from the fields without building the
// payload (transactions are measured through Transaction::encoded_len). With sealed_payload_size and
// kMaxFramePayload (frame.hpp) a sender tells whether a message fits one frame before encoding it.
std::size_t encoded_size(const NetworkMessage& message);

// A message encoded once for any number of connections: its type byte and its encoding in one
// immutable buffer that every copy shares, so fanning a message out to many peers costs one encoding
// and a reference count per peer. Each connection seals it with its own sending half as it writes
// it. An encoding longer than any frame can carry (kMaxFramePayload) is measured, not made: it holds
// no bytes, and the writer refuses it with FrameTooLarge as it would the whole encoding.
class EncodedMessage {
 public:
  explicit EncodedMessage(const NetworkMessage& message);

  std::uint8_t type() const { return type_; }
  // The length of the encoding, also when its bytes were not made.
  std::size_t size() const { return size_; }
  // The encoding, or nothing when it is longer than a frame.
  const SharedBytes& bytes() const { return bytes_; }

 private:
  std::uint8_t type_;
  std::size_t size_;
  SharedBytes bytes_;
};

// A BlocksResponse is 4 bytes plus, per block, 4 and encoded_block_size (consensus-types); the sync
// code fills a batch until the next block would overflow the frame.

}  // namespace veko
