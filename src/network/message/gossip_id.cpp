#include "network/message/gossip_id.hpp"

#include "common/le_codec.hpp"
#include "consensus-types/records.hpp"

namespace veko {

namespace {

using Msg = NetworkMessage;

std::optional<Hash512> id_of(const Msg::GossipTx& m) { return tx_id(m.tx); }
std::optional<Hash512> id_of(const Msg::GossipBlock& m) { return m.block->hash(); }
std::optional<Hash512> id_of(const Msg::GossipVote& m) {
  const Vote& v = m.vote;
  return hash512_begin_tagged(kVoteGossipIdTag).update(v.digest()).update(v.validator_id).update(v.signature).finalize();
}
std::optional<Hash512> id_of(const Msg::GossipQc& m) { return hash512_tagged(kQcGossipIdTag, encode_qc(m.qc)); }
std::optional<Hash512> id_of(const Msg::GossipCrList& m) {
  Hash512Hasher h = hash512_begin_tagged(kCrListGossipIdTag);
  for (const Transaction& tx : m.transactions) h.update(tx_id(tx));
  return h.finalize();
}
std::optional<Hash512> id_of(const Msg::GossipCompactBlock& m) {
  return hash512_tagged(kCompactBlockGossipIdTag, m.header->hash());
}
std::optional<Hash512> id_of(const Msg::GossipTimeoutVote& m) {
  const TimeoutVote& v = m.vote;
  return hash512_begin_tagged(kTimeoutVoteGossipIdTag)
      .update(v.validator_id)
      .update_u64(v.view)
      .update(v.signature)
      .finalize();
}
// The certificate's bytes as the wire carries them, streamed into the hash (a certificate of a large
// committee is not copied for it). Every signature counts: a forged certificate for a view names
// another item than the real one, so relaying the forgery first cannot keep the real one out of any
// node's seen-cache.
std::optional<Hash512> id_of(const Msg::GossipTimeoutCert& m) {
  auto u32 = [](std::uint32_t v) {
    ByteArray<4> b;
    store_le32(b.data(), v);
    return b;
  };
  Hash512Hasher h = hash512_begin_tagged(kTimeoutCertGossipIdTag);
  h.update_u64(m.cert.view).update(u32(static_cast<std::uint32_t>(m.cert.entries.size())));
  for (const TimeoutEntry& e : m.cert.entries) {
    h.update(e.validator_id).update_u64(e.high_qc_view);
    h.update(u32(static_cast<std::uint32_t>(e.signature.size()))).update(e.signature);
  }
  return h.finalize();
}
template <typename T>
std::optional<Hash512> id_of(const T&) {
  return std::nullopt;
}

}  // namespace

std::optional<Hash512> gossip_id(const NetworkMessage& message) {
  return std::visit([](const auto& m) { return id_of(m); }, message.value);
}

}  // namespace veko
