#include "network/message/gossip_id.hpp"

namespace veko {

namespace {

using Msg = NetworkMessage;

template <typename T>
constexpr bool kIsGossip = std::is_same_v<T, Msg::GossipTx> || std::is_same_v<T, Msg::GossipBlock> ||
                           std::is_same_v<T, Msg::GossipVote> || std::is_same_v<T, Msg::GossipQc> ||
                           std::is_same_v<T, Msg::GossipCrList> || std::is_same_v<T, Msg::GossipCompactBlock> ||
                           std::is_same_v<T, Msg::GossipTimeoutVote> || std::is_same_v<T, Msg::GossipTimeoutCert>;

}  // namespace

std::optional<Hash512> gossip_id(const NetworkMessage& message) {
  const bool gossip = std::visit([](const auto& m) { return kIsGossip<std::decay_t<decltype(m)>>; }, message.value);
  if (!gossip) return std::nullopt;
  const std::uint8_t type = message_type(message);
  const Bytes encoding = network_message_encode(message);
  return hash512_begin_tagged(kGossipIdTag).update(ByteSpan(&type, 1)).update(encoding).finalize();
}

}  // namespace veko
