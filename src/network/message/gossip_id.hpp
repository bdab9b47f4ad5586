#pragma once
// Gossip identifiers: the 64-byte name under which the seen-cache remembers a gossip message, so a
// node handles each gossip item once however many peers send it.
//
// Every gossip kind's identifier covers the message's whole canonical encoding (the re-encoding of
// its decoded value, so bytes the decoder ignores change nothing):
//
//   gossip_id = hash512_tagged("VEKO-GOSSIP-ID-V2", type byte || network_message_encode(message))
//
// for GossipTx, GossipBlock, GossipVote, GossipQc, GossipCrList, GossipCompactBlock,
// GossipTimeoutVote and GossipTimeoutCert; every other message has none and is never deduplicated.
// Two messages are one item only when every field is equal, signatures and keys included: a copy
// that differs anywhere from the real item (a junk signature on a transaction of the real tx_id,
// made-up short ids under a leader's header, a block whose transactions are the real ones but for a
// signature, a forged certificate or timeout vote) is an item of its own, so a node that takes in
// or refuses such a copy first still takes the real one as new. The type byte keeps kinds apart (a
// block and the compact block of its header are two items).
//
// Identifiers are local to a node: nothing on the wire carries them, and nothing but the seen-cache
// relies on them (a transaction's identifier in the mempool and in blocks is tx_id).

#include <optional>
#include <string_view>

#include "crypto-hash/hash512.hpp"
#include "network/message/message.hpp"

namespace veko {

inline constexpr std::string_view kGossipIdTag = "VEKO-GOSSIP-ID-V2";

// The identifier above, or nothing for a message that is not gossip.
std::optional<Hash512> gossip_id(const NetworkMessage& message);

}  // namespace veko
