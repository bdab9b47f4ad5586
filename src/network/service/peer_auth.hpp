#pragma once
// Peer authentication by challenge: a node sends HandshakeChallenge{nonce}; the peer answers with an
// ML-DSA-87 signature over
//
//   hash512("veko_peer_auth:" || nonce || validator_id),   validator_id = hash512(public key)
//
// together with its public key and identifier. The answer names no connection or session: it proves
// that the key holder saw the nonce, which is what peers of this protocol speak.

#include <optional>
#include <string_view>

#include "common/bytes.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "network/message/message.hpp"

namespace veko {

inline constexpr std::string_view kPeerAuthPrefix = "veko_peer_auth:";

// hash512 of the prefix, the nonce and the identifier bytes.
Hash512 peer_auth_digest(ByteSpan nonce, ByteSpan validator_id);

// The answer to a challenge with the validator's key; nothing when signing fails (only a failure of
// the random source).
std::optional<NetworkMessage::HandshakeChallengeResponse> sign_peer_auth(const MlDsa87KeyPair& key, ByteSpan challenge);

}  // namespace veko
