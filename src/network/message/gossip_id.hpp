#pragma once
// Gossip identifiers: the 64-byte name under which the seen-cache remembers a relayed message, so a
// node handles and relays each gossip item once however many peers send it.

#include <optional>
#include <string_view>

#include "crypto-hash/hash512.hpp"
#include "network/message/message.hpp"

namespace veko {

inline constexpr std::string_view kVoteGossipIdTag = "VEKO-VOTE-GOSSIP-ID-V1";
inline constexpr std::string_view kQcGossipIdTag = "VEKO-QC-ID-V1";
inline constexpr std::string_view kCrListGossipIdTag = "VEKO-CRLIST-ID-V1";
inline constexpr std::string_view kCompactBlockGossipIdTag = "VEKO-COMPACT-BLOCK-V1";
inline constexpr std::string_view kTimeoutVoteGossipIdTag = "VEKO-TIMEOUT-VOTE-V1";
inline constexpr std::string_view kTimeoutCertGossipIdTag = "VEKO-TIMEOUT-CERT-V1";

// The identifier of a gossip message, computed from its decoded fields (so payloads that differ only
// in bytes the decoder ignores share one identifier); nothing for every other message, which is
// then never deduplicated.
//   GossipTx            tx_id, unchanged (signatures and keys are not covered)
//   GossipBlock         the block hash, unchanged
//   GossipVote          tagged(vote tag, vote_digest || validator_id || signature)
//   GossipQc            tagged(qc tag, encode_qc), signatures included
//   GossipCrList        tagged(crlist tag, tx_id of each transaction in order)
//   GossipCompactBlock  tagged(compact tag, block hash): distinct from the full block's
//   GossipTimeoutVote   tagged(timeout-vote tag, validator_id || view || signature)
//   GossipTimeoutCert   tagged(timeout-cert tag, the certificate's encoding), signatures included
std::optional<Hash512> gossip_id(const NetworkMessage& message);

}  // namespace veko
