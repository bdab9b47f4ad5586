#include "network/message/gossip_id.hpp"

#include "common/le_codec.hpp"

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
  Hash512Hasher h = hash512_begin_tagged(kGossipIdTag);
  h.update(ByteSpan(&type, 1));
  // A commit-reveal list (up to 16 MiB, the one large gossip that goes on at once) is hashed
  // transaction by transaction in its encoding's layout (count, then each one's length and bytes),
  // so that no second copy of the list is made for its identifier.
  if (const auto* list = message.get_if<Msg::GossipCrList>()) {
    ByteArray<4> n;
    store_le32(n.data(), static_cast<std::uint32_t>(list->transactions.size()));
    h.update(ByteSpan(n));
    for (const Transaction& tx : list->transactions) {
      const Bytes bytes = tx.to_bytes();
      store_le32(n.data(), static_cast<std::uint32_t>(bytes.size()));
      h.update(ByteSpan(n)).update(bytes);
    }
    return h.finalize();
  }
  return h.update(network_message_encode(message)).finalize();
}

}  // namespace veko
