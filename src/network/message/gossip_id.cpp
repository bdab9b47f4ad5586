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
std::optional<Hash512> id_of(const Msg::GossipTimeoutCert& m) {
  ByteArray<8> view;
  store_le64(view.data(), m.cert.view);
  return hash512_tagged(kTimeoutCertGossipIdTag, view);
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
