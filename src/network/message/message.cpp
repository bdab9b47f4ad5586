/*
 * Turns each network message kind into its wire payload, computes that payload's length without
 * writing it, and parses a payload back into a message given its type byte. A message's variant
 * index selects its type byte through kTypeTable, its `put` encoder and its `size_of` through
 * std::visit. network_message_encode and EncodedMessage call encoded_size first, so the size
 * functions must agree byte for byte with the encoders. network_message_decode dispatches on the
 * type byte to one decoder per kind. Each decoder checks every length against the bytes left
 * before reading and reports any failure as a serialization NetworkError.
 */
#include "network/message/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/le_codec.hpp"
#include "common/text.hpp"
#include "network/message/frame.hpp"
#include "consensus-types/block_records.hpp"
#include "consensus-types/records.hpp"
#include "storage/storage_error.hpp"

namespace veko {

namespace {

using Msg = NetworkMessage;

// Type bytes in declaration order.
constexpr std::array<std::uint8_t, kNetworkMessageKinds> kTypeTable = {
    0x01, 0x02, 0x03, 0x04, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x20,
    0x21, 0x22, 0x23, 0x24, 0x25, 0x16, 0x17, 0x26, 0x27, 0x05, 0x06,
};

// Folds over every variant index and requires each alternative's kType to equal the table entry at
// that index, so the static_assert below fails the build if the variant or the table is reordered
// or extended without the other; message_type depends on this match.
template <std::size_t... I>
constexpr bool table_matches_kinds(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, Msg::Variant>::kType == kTypeTable[I]) && ...);
}
static_assert(table_matches_kinds(std::make_index_sequence<kNetworkMessageKinds>{}));

// Up-front reservations for lists whose entries are variable: at most these many, and no more than
// the entries the payload's bytes could hold; the list grows past that only as entries actually
// decode, so a declared count never sizes an allocation on its own.
constexpr std::size_t kCrListReserveCap = 512;
// Block lists get half the transaction cap because a block record can never be smaller than
// kMinBlockRecord, which is far larger than a transaction's minimum.
constexpr std::size_t kBlocksReserveCap = 256;
// No transaction encodes shorter than its version, two list counts, lock time and proof flag, and no
// block record shorter than its header length, header (with an empty certificate) and count.
constexpr std::size_t kMinTxEncoding = 4 + 4 + 4 + 8 + 1;
// 4 + 284 + 84 + 4 = 376 bytes: the header's length prefix, the fixed header, a certificate with
// no signatures (kQcFixedLen) and the transaction count; kMinTxEncoding works out to 21.
constexpr std::size_t kMinBlockRecord = 4 + 284 + 84 + 4;

// Fixed parts of the record encodings, for encoded_size.
constexpr std::size_t kQcFixedLen = 84;        // block_hash, view, height, count
// Each certificate signature adds a 64-byte validator_id and a 4-byte length, then the signature
// bytes themselves; the 84 fixed bytes are a 64-byte hash, two 8-byte fields and a 4-byte count.
constexpr std::size_t kQcEntryFixedLen = 68;   // validator_id, signature length
constexpr std::size_t kHeaderFixedLen = 284;   // fixed fields and the certificate's length

// 4 (version) + 2 (port) + 64 (genesis hash) + 8 (height), matching the decoder's offsets 0, 4, 6
// and 70.
constexpr std::size_t kHandshakeLen = 78;
// 64 (block hash) + 8 (view) + 8 (height) + 64 (validator) + 4 (signature length); the signature
// length is read at offset 144.
constexpr std::size_t kVoteFixedLen = 148;
// 8 (view) + 64 (validator) + 8 (high_qc_view) + 4 (signature length at offset 80).
constexpr std::size_t kTimeoutVoteFixedLen = 84;
// 8 (view) + 4 (entry count at offset 8).
constexpr std::size_t kTimeoutCertFixedLen = 12;
// Per entry: 64 (validator) + 8 (high_qc_view) + 4 (signature length at entry offset 72).
constexpr std::size_t kTimeoutEntryFixedLen = 76;
// 64 (block hash) + 4 (count at offset 64), shared by GetBlockTxs and BlockTxsResponse.
constexpr std::size_t kBlockTxsFixedLen = 68;
// 8 (height) + 64 (state root) + 4 (snapshot length at offset 72).
constexpr std::size_t kSnapshotFixedLen = 76;

std::unexpected<NetworkError> fail(std::string text) { return std::unexpected(NetworkError::serialization(std::move(text))); }

// An embedded record refused by its own decoder: the storage error's display text, unchanged.
std::unexpected<NetworkError> record_error(const RecordDecodeError& e) {
  // Routing the text through StorageError::serialization gives record-level and message-level
  // failures one NetworkError kind, so callers need to handle only one.
  return std::unexpected(NetworkError::serialization(StorageError::serialization(e.text()).message()));
}

// a + b, or nothing when the sum does not fit.
std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  std::size_t out;
  // The GCC/Clang builtin stores the wrapped sum and returns true when the result does not fit,
  // which is turned into nullopt here.
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Fixed-offset reads over a payload whose length the caller has already checked.
class Payload {
 public:
  // Holds only a view, so the decoded buffer must outlive the Payload; none of the accessors check
  // bounds, so every decoder checks a field fits before reading it.
  explicit Payload(ByteSpan bytes) : b_(bytes) {}
  std::size_t size() const { return b_.size(); }
  // Little-endian: the low byte comes first, and the second byte is promoted to int before the
  // shift, so no bits are lost before the narrowing cast.
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(b_[at] | b_[at + 1] << 8); }
  std::uint32_t u32(std::size_t at) const { return load_le32(b_.data() + at); }
  std::uint64_t u64(std::size_t at) const { return load_le64(b_.data() + at); }
  // Copies exactly Hash512::kSize bytes starting at `at`; the caller must already have checked
  // that many remain.
  Hash512 hash(std::size_t at) const {
    Hash512 h;
    std::memcpy(h.bytes.data(), b_.data() + at, Hash512::kSize);
    return h;
  }
  ByteSpan span(std::size_t at, std::size_t n) const { return b_.subspan(at, n); }
  // Unlike span, this copies the bytes into a buffer the decoded message owns, so the message can
  // outlive the received frame.
  Bytes bytes(std::size_t at, std::size_t n) const {
    ByteSpan s = span(at, n);
    return Bytes(s.begin(), s.end());
  }
  // A view into the payload, not checked for UTF-8; decoders that need valid text check it
  // themselves.
  std::string_view text(std::size_t at, std::size_t n) const {
    return {reinterpret_cast<const char*>(b_.data() + at), n};
  }

 private:
  ByteSpan b_;
};

// ---------------------------------------------------------------------------------------------
// Record sizes (the same layouts as consensus-types' encoders).

std::size_t qc_size(const QuorumCertificate& qc) {
  // Example: two 64-byte signatures give 84 + 2 × (68 + 64) = 348 bytes.
  std::size_t n = kQcFixedLen;
  for (const QcSignature& s : qc.signatures) n += kQcEntryFixedLen + s.signature.size();
  return n;
}

// The embedded justify certificate is variable, so a header with an empty certificate is 284 + 84
// = 368 bytes.
std::size_t header_size(const BlockHeader& h) { return kHeaderFixedLen + qc_size(h.justify_qc); }

// ---------------------------------------------------------------------------------------------
// Encoders, one per message.

void put(ByteWriter& w, const Msg::Handshake& m) {
  // Field order here fixes the wire layout; the decoder reads the same fields at fixed offsets, so
  // the two must change together.
  w.u32(m.version).u16(m.listen_port).raw(m.genesis_hash).u64(m.height);
}
void put(ByteWriter& w, const Msg::HandshakeAck& m) {
  // var_bytes writes a 4-byte length before the bytes, hence size_of's 1 + 4 + reason length.
  w.u8(m.accepted ? 1 : 0).var_bytes(as_bytes(m.reason));
}
void put(ByteWriter& w, const Msg::Ping& m) { w.u64(m.sequence); }
void put(ByteWriter& w, const Msg::Pong& m) { w.u64(m.sequence); }
// A transaction is written without a length prefix: the payload is the transaction, and the
// decoder demands that it consume every byte.
void put(ByteWriter& w, const Msg::GossipTx& m) { w.raw(m.tx.to_bytes()); }
// The block encoding goes in unprefixed, taking up the whole payload.
void put(ByteWriter& w, const Msg::GossipBlock& m) { w.raw(encode_block(*m.block)); }
void put(ByteWriter& w, const Msg::GossipVote& m) {
  const Vote& v = m.vote;
  w.raw(v.block_hash).u64(v.view).u64(v.height).raw(v.validator_id).var_bytes(v.signature);
}
void put(ByteWriter& w, const Msg::GossipQc& m) { w.raw(encode_qc(m.qc)); }
void put(ByteWriter& w, const Msg::GossipCrList& m) {
  // Count first, then each transaction length-prefixed; gossip_id hashes this same layout piece by
  // piece instead of building the buffer.
  w.u32(static_cast<std::uint32_t>(m.transactions.size()));
  for (const Transaction& tx : m.transactions) w.var_bytes(tx.to_bytes());
}
void put(ByteWriter& w, const Msg::GossipCompactBlock& m) {
  // Header and coinbase are length-prefixed; the short ids follow the count as bare 16-byte
  // values, which lets the decoder require an exact remaining length.
  w.var_bytes(encode_block_header(*m.header)).var_bytes(m.coinbase->to_bytes());
  w.u32(static_cast<std::uint32_t>(m.short_tx_ids.size()));
  for (const ShortTxId& id : m.short_tx_ids) w.raw(id);
}
void put(ByteWriter& w, const Msg::GetBlocks& m) { w.u64(m.from_height).u32(m.count); }
void put(ByteWriter& w, const Msg::BlocksResponse& m) {
  w.u32(static_cast<std::uint32_t>(m.blocks.size()));
  for (const Block& b : m.blocks) w.var_bytes(encode_block(b));
}
void put(ByteWriter&, const Msg::GetPeers&) {}
void put(ByteWriter& w, const Msg::PeersList& m) {
  // The list is clamped to the decoder's maximum, so an oversized list is silently truncated
  // rather than producing a message peers refuse; size_of applies the same clamp.
  const std::size_t n = std::min<std::size_t>(m.endpoints.size(), kMaxPeersListEntries);
  w.u32(static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) w.var_bytes(as_bytes(m.endpoints[i]));
}
void put(ByteWriter& w, const Msg::GetBlockTxs& m) {
  w.raw(m.block_hash).u32(static_cast<std::uint32_t>(m.indexes.size()));
  for (std::uint32_t i : m.indexes) w.u32(i);
}
void put(ByteWriter& w, const Msg::BlockTxsResponse& m) {
  w.raw(m.block_hash).u32(static_cast<std::uint32_t>(m.txs.size()));
  // Each entry is a 4-byte index, then a length-prefixed transaction: 8 bytes of overhead per
  // entry.
  for (const Msg::IndexedTx& e : m.txs) w.u32(e.index).var_bytes(e.tx->to_bytes());
}
void put(ByteWriter& w, const Msg::GossipTimeoutVote& m) {
  const TimeoutVote& v = m.vote;
  w.u64(v.view).raw(v.validator_id).u64(v.high_qc_view).var_bytes(v.signature);
}
void put(ByteWriter& w, const Msg::GossipTimeoutCert& m) {
  w.u64(m.cert.view).u32(static_cast<std::uint32_t>(m.cert.entries.size()));
  for (const TimeoutEntry& e : m.cert.entries) w.raw(e.validator_id).u64(e.high_qc_view).var_bytes(e.signature);
}
void put(ByteWriter&, const Msg::GetStateSnapshot&) {}
void put(ByteWriter& w, const Msg::StateSnapshotResponse& m) {
  w.u64(m.height).raw(m.state_root).var_bytes(m.snapshot);
}
void put(ByteWriter& w, const Msg::HandshakeChallenge& m) { w.var_bytes(m.nonce); }
void put(ByteWriter& w, const Msg::HandshakeChallengeResponse& m) {
  w.var_bytes(m.signature).var_bytes(m.public_key).var_bytes(m.validator_id);
}

// ---------------------------------------------------------------------------------------------
// Sizes, one per message, mirroring the encoders.

std::size_t size_of(const Msg::Handshake&) { return kHandshakeLen; }
// A mismatch between any size_of and its encoder would make EncodedMessage judge the frame limit
// on a wrong length.
std::size_t size_of(const Msg::HandshakeAck& m) { return 5 + m.reason.size(); }
std::size_t size_of(const Msg::Ping&) { return 8; }
std::size_t size_of(const Msg::Pong&) { return 8; }
std::size_t size_of(const Msg::GossipTx& m) { return m.tx.encoded_len(); }
std::size_t size_of(const Msg::GossipBlock& m) { return encoded_block_size(*m.block); }
std::size_t size_of(const Msg::GossipVote& m) { return kVoteFixedLen + m.vote.signature.size(); }
std::size_t size_of(const Msg::GossipQc& m) { return qc_size(m.qc); }
std::size_t size_of(const Msg::GossipCrList& m) {
  std::size_t n = 4;
  for (const Transaction& tx : m.transactions) n += 4 + tx.encoded_len();
  return n;
}
std::size_t size_of(const Msg::GossipCompactBlock& m) {
  // Example: a header with an empty certificate (368 bytes), a 100-byte coinbase and 3 short ids
  // give 4 + 368 + 4 + 100 + 4 + 48 = 528.
  return 4 + header_size(*m.header) + 4 + m.coinbase->encoded_len() + 4 + 16 * m.short_tx_ids.size();
}
std::size_t size_of(const Msg::GetBlocks&) { return 12; }
std::size_t size_of(const Msg::BlocksResponse& m) {
  std::size_t n = 4;
  for (const Block& b : m.blocks) n += 4 + encoded_block_size(b);
  return n;
}
std::size_t size_of(const Msg::GetPeers&) { return 0; }
std::size_t size_of(const Msg::PeersList& m) {
  // Same clamp as the encoder, so only the endpoints actually written are counted.
  const std::size_t count = std::min<std::size_t>(m.endpoints.size(), kMaxPeersListEntries);
  std::size_t n = 4;
  for (std::size_t i = 0; i < count; ++i) n += 4 + m.endpoints[i].size();
  return n;
}
std::size_t size_of(const Msg::GetBlockTxs& m) { return kBlockTxsFixedLen + 4 * m.indexes.size(); }
std::size_t size_of(const Msg::BlockTxsResponse& m) {
  std::size_t n = kBlockTxsFixedLen;
  // 8 bytes per entry are the index and the transaction's length prefix.
  for (const Msg::IndexedTx& e : m.txs) n += 8 + e.tx->encoded_len();
  return n;
}
std::size_t size_of(const Msg::GossipTimeoutVote& m) { return kTimeoutVoteFixedLen + m.vote.signature.size(); }
std::size_t size_of(const Msg::GossipTimeoutCert& m) {
  std::size_t n = kTimeoutCertFixedLen;
  for (const TimeoutEntry& e : m.cert.entries) n += kTimeoutEntryFixedLen + e.signature.size();
  return n;
}
std::size_t size_of(const Msg::GetStateSnapshot&) { return 0; }
std::size_t size_of(const Msg::StateSnapshotResponse& m) { return kSnapshotFixedLen + m.snapshot.size(); }
std::size_t size_of(const Msg::HandshakeChallenge& m) { return 4 + m.nonce.size(); }
std::size_t size_of(const Msg::HandshakeChallengeResponse& m) {
  // Three length prefixes of 4 bytes each.
  return 12 + m.signature.size() + m.public_key.size() + m.validator_id.size();
}

// ---------------------------------------------------------------------------------------------
// Decoders, one per message, each check in its layout's order. Unless a layout says otherwise,
// bytes after the last field are ignored.

using Result = std::expected<NetworkMessage, NetworkError>;

Result decode_handshake(Payload p) {
  if (p.size() < kHandshakeLen) return fail("Handshake truncado");
  return Msg::Handshake{p.u32(0), p.u16(4), p.hash(6), p.u64(70)};
}

Result decode_handshake_ack(Payload p) {
  if (p.size() < 5) return fail("HandshakeAck truncado");
  // The size check above guarantees p.size() - 5 cannot wrap, and comparing the remainder avoids
  // computing 5 + len, which a huge declared length could overflow.
  const std::size_t len = p.u32(1);
  if (p.size() - 5 < len) return fail("Mensaje de HandshakeAck truncado");
  std::string_view reason = p.text(5, len);
  // The reported offset is the length of the valid prefix, counted from the start of the reason,
  // not of the payload.
  if (std::size_t valid = utf8_valid_prefix(reason); valid != reason.size()) {
    return fail(fmt::format("UTF-8 inválido en razón de HandshakeAck en el byte {}", valid));
  }
  // Only the byte value 1 means accepted; 0 and every other value decode as refused.
  return Msg::HandshakeAck{p.span(0, 1)[0] == 1, std::string(reason)};
}

Result decode_ping(Payload p) {
  if (p.size() < 8) return fail("Ping truncado");
  return Msg::Ping{p.u64(0)};
}

Result decode_pong(Payload p) {
  if (p.size() < 8) return fail("Pong truncado");
  return Msg::Pong{p.u64(0)};
}

Result decode_challenge(Payload p) {
  if (p.size() < 4) return fail("HandshakeChallenge truncado");
  const std::size_t len = p.u32(0);
  // Remainder comparison instead of 4 + len, for the same overflow reason as in HandshakeAck.
  if (p.size() - 4 < len) return fail("Nonce de HandshakeChallenge incompleto");
  return Msg::HandshakeChallenge{p.bytes(4, len)};
}

// Three length-prefixed fields in a row: `at` advances past each prefix and body, and every check
// compares against p.size() - at, which earlier checks keep from going negative.
Result decode_challenge_response(Payload p) {
  if (p.size() < 4) return fail("HandshakeChallengeResponse truncado");
  const std::size_t sig_len = p.u32(0);
  if (p.size() - 4 < sig_len) return fail("Firma de HandshakeChallengeResponse truncada");
  std::size_t at = 4 + sig_len;
  if (p.size() - at < 4) return fail("Clave pública de HandshakeChallengeResponse truncada");
  const std::size_t key_len = p.u32(at);
  if (p.size() - at - 4 < key_len) return fail("Clave pública de HandshakeChallengeResponse incompleta");
  const std::size_t key_at = at + 4;
  at = key_at + key_len;
  if (p.size() - at < 4) return fail("ValidatorId de HandshakeChallengeResponse truncado");
  const std::size_t id_len = p.u32(at);
  if (p.size() - at - 4 < id_len) return fail("ValidatorId de HandshakeChallengeResponse incompleto");
  return Msg::HandshakeChallengeResponse{p.bytes(4, sig_len), p.bytes(key_at, key_len), p.bytes(at + 4, id_len)};
}

Result decode_gossip_tx(ByteSpan payload) {
  auto tx = decode_transaction(payload);
  if (!tx) return record_error(tx.error());
  // decode_transaction returns the transaction with the bytes it consumed; since a GossipTx
  // payload has no length prefix, any surplus is refused here.
  if (tx->second != payload.size()) return fail("Bytes excedentes en GossipTx");
  return Msg::GossipTx{std::move(tx->first)};
}

Result decode_gossip_block(ByteSpan payload) {
  auto block = decode_block(payload);
  if (!block) return record_error(block.error());
  return Msg::GossipBlock{std::make_shared<const Block>(std::move(*block))};
}

Result decode_gossip_vote(Payload p) {
  if (p.size() < kVoteFixedLen) return fail("GossipVote truncado");
  // The signature may be empty; the decoder then copies zero bytes.
  const std::size_t len = p.u32(144);
  if (p.size() - kVoteFixedLen < len) return fail("Firma de GossipVote truncada");
  return Msg::GossipVote{Vote{p.hash(0), p.u64(64), p.u64(72), p.hash(80), p.bytes(kVoteFixedLen, len)}};
}

Result decode_gossip_qc(ByteSpan payload) {
  auto qc = decode_qc(payload);
  if (!qc) return record_error(qc.error());
  return Msg::GossipQc{std::move(*qc)};
}

Result decode_cr_list(ByteSpan payload) {
  Payload p(payload);
  if (p.size() < 4) return fail("GossipCrList truncado");
  const std::uint32_t count = p.u32(0);
  // Every entry takes at least its 4-byte length.
  if (count > kMaxCrListTransactions || count > (p.size() - 4) / 4) {
    return fail("Conteo inválido de transacciones en GossipCrList excede tamaño físico");
  }
  std::vector<Transaction> txs;
  // Example: count 200 in a 1000-byte payload reserves min(200, 512, 996 / 25 = 39) = 39 entries,
  // and the vector grows only as transactions actually decode.
  txs.reserve(std::min({std::size_t{count}, kCrListReserveCap, (p.size() - 4) / (4 + kMinTxEncoding)}));
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Positions are computed with checked_add so a declared length can never wrap the running
    // offset before it is compared with the payload size.
    auto body_at = checked_add(at, 4);
    if (!body_at) return fail("Desbordamiento en GossipCrList");
    if (*body_at > p.size()) return fail("Longitud de transacción en crList truncada");
    const std::size_t len = p.u32(at);
    auto end = checked_add(*body_at, len);
    if (!end) return fail("Desbordamiento en GossipCrList");
    if (*end > p.size()) return fail("Cuerpo de transacción en crList truncado");
    auto tx = decode_transaction(p.span(*body_at, len));
    if (!tx) return record_error(tx.error());
    // The declared length must equal what the transaction decoder consumed, so no bytes can hide
    // inside an entry and be dropped on re-encoding.
    if (tx->second != len) return fail("Longitud declarada de transacción en crList no coincide con bytes consumidos");
    txs.push_back(std::move(tx->first));
    at = *end;
  }
  return Msg::GossipCrList{std::move(txs)};
}

Result decode_compact_block(ByteSpan payload) {
  Payload p(payload);
  if (p.size() < 4) return fail("GossipCompactBlock truncado");
  const std::size_t header_len = p.u32(0);
  if (p.size() - 4 < header_len) return fail("Header de GossipCompactBlock incompleto");
  auto header = decode_block_header(p.span(4, header_len));
  if (!header) return record_error(header.error());
  // As with each entry of the list, the declared header length must be exactly the bytes the
  // header decoder used.
  if (header->second != header_len) return fail("Longitud de header inconsistente en GossipCompactBlock");
  std::size_t at = 4 + header_len;
  if (p.size() - at < 4) return fail("Coinbase len truncada en GossipCompactBlock");
  const std::size_t coinbase_len = p.u32(at);
  at += 4;
  if (p.size() - at < coinbase_len) return fail("Coinbase truncada en GossipCompactBlock");
  auto coinbase = decode_transaction(p.span(at, coinbase_len));
  if (!coinbase) return record_error(coinbase.error());
  if (coinbase->second != coinbase_len) return fail("Longitud de coinbase inconsistente en GossipCompactBlock");
  at += coinbase_len;
  if (p.size() - at < 4) return fail("Conteo short_tx_ids truncado");
  const std::uint32_t count = p.u32(at);
  at += 4;
  // The cap check comes before the exact-length check, so 16 × count is computed only for a count
  // already within kMaxShortTxIds.
  if (count > kMaxShortTxIds) return fail("Demasiados short_tx_ids en GossipCompactBlock");
  // Exact length, so trailing bytes are refused too; only then is anything reserved.
  if (p.size() - at != std::size_t{16} * count) return fail("Longitud inválida en short_tx_ids de GossipCompactBlock");
  std::vector<ShortTxId> ids(count);
  // Ids are copied straight from the payload at at + 16 i; the exact-length check above makes
  // every such read in bounds.
  for (std::uint32_t i = 0; i < count; ++i) std::memcpy(ids[i].data(), payload.data() + at + 16 * i, 16);
  return Msg::GossipCompactBlock{std::make_shared<const BlockHeader>(std::move(header->first)),
                                 std::make_shared<const Transaction>(std::move(coinbase->first)), std::move(ids)};
}

// 12 bytes: an 8-byte starting height and a 4-byte count; extra bytes are ignored.
Result decode_get_blocks(Payload p) {
  if (p.size() < 12) return fail("GetBlocks truncado");
  return Msg::GetBlocks{p.u64(0), p.u32(8)};
}

Result decode_blocks_response(ByteSpan payload) {
  Payload p(payload);
  if (p.size() < 4) return fail("BlocksResponse truncado");
  const std::uint32_t count = p.u32(0);
  // Same two bounds as GossipCrList: the protocol maximum, and at least 4 bytes per declared
  // block.
  if (count > kMaxBlocksPerResponse || count > (p.size() - 4) / 4) {
    return fail("Conteo inválido de bloques en BlocksResponse excede tamaño físico");
  }
  std::vector<Block> blocks;
  // Reserving by kMinBlockRecord keeps a small payload with a large declared count from allocating
  // many Block objects up front.
  blocks.reserve(std::min({std::size_t{count}, kBlocksReserveCap, (p.size() - 4) / (4 + kMinBlockRecord)}));
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto body_at = checked_add(at, 4);
    if (!body_at) return fail("Desbordamiento en BlocksResponse");
    if (*body_at > p.size()) return fail("Longitud de bloque truncada en BlocksResponse");
    const std::size_t len = p.u32(at);
    auto end = checked_add(*body_at, len);
    if (!end) return fail("Desbordamiento en BlocksResponse");
    if (*end > p.size()) return fail("Cuerpo de bloque truncado en BlocksResponse");
    auto block = decode_block(p.span(*body_at, len));
    if (!block) return record_error(block.error());
    blocks.push_back(std::move(*block));
    at = *end;
  }
  return Msg::BlocksResponse{std::move(blocks)};
}

Result decode_peers_list(Payload p) {
  if (p.size() < 4) return fail("PeersList truncada");
  const std::uint32_t count = p.u32(0);
  if (count > kMaxPeersListEntries) return fail("Demasiados peers en PeersList");
  std::vector<std::string> endpoints;
  // Each endpoint needs at least its 4-byte length, which bounds the reservation by the payload's
  // bytes.
  endpoints.reserve(std::min<std::size_t>(count, (p.size() - 4) / 4));
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto text_at = checked_add(at, 4);
    if (!text_at) return fail("Desbordamiento en PeersList");
    if (*text_at > p.size()) return fail("Entrada de PeersList truncada");
    const std::size_t len = p.u32(at);
    // The per-endpoint cap is checked before the text is located, so an oversized entry is refused
    // even when the bytes are present.
    if (len > kMaxEndpointLen) return fail("Endpoint demasiado largo en PeersList");
    auto end = checked_add(*text_at, len);
    if (!end) return fail("Desbordamiento en PeersList");
    if (*end > p.size()) return fail("Endpoint truncado en PeersList");
    std::string_view text = p.text(*text_at, len);
    if (!is_valid_utf8(text)) return fail("UTF-8 inválido en PeersList");
    endpoints.emplace_back(text);
    at = *end;
  }
  return Msg::PeersList{std::move(endpoints)};
}

Result decode_get_block_txs(Payload p) {
  if (p.size() < kBlockTxsFixedLen) return fail("GetBlockTxs truncado");
  const std::uint32_t count = p.u32(64);
  if (count > kMaxBlockTxIndexes) return fail("Demasiados índices en GetBlockTxs");
  // Exact length, so both a short payload and trailing bytes are refused; the count is capped
  // first.
  if (p.size() != kBlockTxsFixedLen + std::size_t{4} * count) return fail("Longitud inválida en GetBlockTxs");
  std::vector<std::uint32_t> indexes(count);
  for (std::uint32_t i = 0; i < count; ++i) indexes[i] = p.u32(kBlockTxsFixedLen + 4 * std::size_t{i});
  return Msg::GetBlockTxs{p.hash(0), std::move(indexes)};
}

Result decode_block_txs_response(Payload p) {
  if (p.size() < kBlockTxsFixedLen) return fail("BlockTxsResponse truncado");
  const std::uint32_t count = p.u32(64);
  if (count > kMaxBlockTxsEntries) return fail("Demasiadas transacciones en BlockTxsResponse");
  std::vector<Msg::IndexedTx> txs;
  // No more entries than the bytes left could hold, however large the declared count.
  txs.reserve(std::min<std::size_t>(count, (p.size() - kBlockTxsFixedLen) / (8 + kMinTxEncoding)));
  std::size_t at = kBlockTxsFixedLen;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto body_at = checked_add(at, 8);
    if (!body_at) return fail("Desbordamiento en cabecera BlockTxsResponse");
    if (*body_at > p.size()) return fail("Cabecera de tx truncada en BlockTxsResponse");
    // Indexes are taken as sent; nothing here compares them with any block's transaction count.
    const std::uint32_t index = p.u32(at);
    const std::size_t len = p.u32(at + 4);
    auto end = checked_add(*body_at, len);
    if (!end) return fail("Desbordamiento en cabecera BlockTxsResponse");
    if (*end > p.size()) return fail("Tx truncada en BlockTxsResponse");
    auto tx = decode_transaction(p.span(*body_at, len));
    if (!tx) return record_error(tx.error());
    if (tx->second != len) return fail("Longitud de tx inconsistente en BlockTxsResponse");
    txs.push_back(Msg::IndexedTx{index, std::make_shared<const Transaction>(std::move(tx->first))});
    at = *end;
  }
  return Msg::BlockTxsResponse{p.hash(0), std::move(txs)};
}

Result decode_timeout_vote(Payload p) {
  if (p.size() < kTimeoutVoteFixedLen) return fail("GossipTimeoutVote truncado");
  const std::size_t len = p.u32(80);
  if (p.size() - kTimeoutVoteFixedLen < len) return fail("Firma de GossipTimeoutVote truncada");
  return Msg::GossipTimeoutVote{TimeoutVote{p.u64(0), p.hash(8), p.u64(72), p.bytes(kTimeoutVoteFixedLen, len)}};
}

Result decode_timeout_cert(Payload p) {
  if (p.size() < kTimeoutCertFixedLen) return fail("GossipTimeoutCert truncado");
  const std::uint32_t count = p.u32(8);
  if (count > kMaxTimeoutCertEntries) return fail("Demasiadas firmas en GossipTimeoutCert");
  TimeoutCertificate cert;
  cert.view = p.u64(0);
  // Every entry needs at least its 76 fixed bytes, which bounds the reservation.
  cert.entries.reserve(std::min<std::size_t>(count, (p.size() - kTimeoutCertFixedLen) / kTimeoutEntryFixedLen));
  std::size_t at = kTimeoutCertFixedLen;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto sig_at = checked_add(at, kTimeoutEntryFixedLen);
    if (!sig_at) return fail("Desbordamiento en GossipTimeoutCert");
    if (*sig_at > p.size()) return fail("Entrada de GossipTimeoutCert truncada");
    // The signature length sits after the 64-byte validator id and the 8-byte high view.
    const std::size_t len = p.u32(at + 72);
    auto end = checked_add(*sig_at, len);
    if (!end) return fail("Desbordamiento en GossipTimeoutCert");
    if (*end > p.size()) return fail("Firma truncada en GossipTimeoutCert");
    // Entries keep their wire order, and gossip_id covers that order, so reordered certificates
    // count as different items.
    cert.entries.push_back(TimeoutEntry{p.hash(at), p.u64(at + 64), p.bytes(*sig_at, len)});
    at = *end;
  }
  return Msg::GossipTimeoutCert{std::move(cert)};
}

Result decode_snapshot_response(Payload p) {
  if (p.size() < kSnapshotFixedLen) return fail("StateSnapshotResponse truncado");
  const std::size_t len = p.u32(72);
  if (p.size() - kSnapshotFixedLen < len) return fail("Snapshot truncado en StateSnapshotResponse");
  return Msg::StateSnapshotResponse{p.u64(0), p.hash(8), p.bytes(kSnapshotFixedLen, len)};
}

}  // namespace

// The static_assert on kTypeTable ensures the entry at the variant's index is that alternative's
// kType.
std::uint8_t message_type(const NetworkMessage& message) { return kTypeTable[message.index()]; }

Bytes network_message_encode(const NetworkMessage& message) {
  // Sized first: a long message is written into one buffer of its exact length, not grown into one
  // up to twice as large.
  ByteWriter w(encoded_size(message));
  // Overload resolution picks the `put` for the active alternative.
  std::visit([&](const auto& m) { put(w, m); }, message.value);
  return w.take();
}

// The size is computed before any encoding; a message over kMaxFramePayload keeps its computed
// size in size_ and is never encoded, so bytes_ stays default-constructed.
EncodedMessage::EncodedMessage(const NetworkMessage& message)
    : type_(message_type(message)), size_(encoded_size(message)) {
  if (size_ > kMaxFramePayload) return;
  bytes_ = SharedBytes(network_message_encode(message));
  // size_ is reset from the bytes actually written.
  size_ = bytes_.size();
}

std::size_t encoded_size(const NetworkMessage& message) {
  return std::visit([](const auto& m) { return size_of(m); }, message.value);
}

// Decoders that call a record decoder (transaction, block, certificate) take the raw span; the
// rest read fixed offsets through Payload. GetPeers and GetStateSnapshot ignore any payload bytes.
std::expected<NetworkMessage, NetworkError> network_message_decode(std::uint8_t type, ByteSpan payload) {
  const Payload p(payload);
  switch (type) {
    case Msg::Handshake::kType:
      return decode_handshake(p);
    case Msg::HandshakeAck::kType:
      return decode_handshake_ack(p);
    case Msg::Ping::kType:
      return decode_ping(p);
    case Msg::Pong::kType:
      return decode_pong(p);
    case Msg::HandshakeChallenge::kType:
      return decode_challenge(p);
    case Msg::HandshakeChallengeResponse::kType:
      return decode_challenge_response(p);
    case Msg::GossipTx::kType:
      return decode_gossip_tx(payload);
    case Msg::GossipBlock::kType:
      return decode_gossip_block(payload);
    case Msg::GossipVote::kType:
      return decode_gossip_vote(p);
    case Msg::GossipQc::kType:
      return decode_gossip_qc(payload);
    case Msg::GossipCrList::kType:
      return decode_cr_list(payload);
    case Msg::GossipCompactBlock::kType:
      return decode_compact_block(payload);
    case Msg::GossipTimeoutVote::kType:
      return decode_timeout_vote(p);
    case Msg::GossipTimeoutCert::kType:
      return decode_timeout_cert(p);
    case Msg::GetBlocks::kType:
      return decode_get_blocks(p);
    case Msg::BlocksResponse::kType:
      return decode_blocks_response(payload);
    case Msg::GetPeers::kType:
      return Msg::GetPeers{};
    case Msg::PeersList::kType:
      return decode_peers_list(p);
    case Msg::GetBlockTxs::kType:
      return decode_get_block_txs(p);
    case Msg::BlockTxsResponse::kType:
      return decode_block_txs_response(p);
    case Msg::GetStateSnapshot::kType:
      return Msg::GetStateSnapshot{};
    case Msg::StateSnapshotResponse::kType:
      return decode_snapshot_response(p);
    default:
      // A type byte missing from the table is a distinct error kind, not a serialization failure.
      return std::unexpected(NetworkError::unknown_message_type(type));
  }
}

}  // namespace veko
