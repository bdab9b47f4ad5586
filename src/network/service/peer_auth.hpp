#pragma once
// Peer authentication by challenge: a node sends HandshakeChallenge{nonce}; the peer answers with an
// ML-DSA-87 signature over
//
//   hash512("veko_peer_auth:" || nonce || validator_id),   validator_id = hash512(public key)
//
// together with its public key and identifier. The signed text names no connection, so the nonce
// does: it starts with the prefix of the connection's binding and of the challenger's role
// (transport/key_exchange.hpp), which only the two ends of that connection can compute. A node
// signs only a nonce bound to the session it arrived on and to the other end (inbound.cpp), so an
// answer proves that the key holder is the other end of the session it was asked on: it can be
// neither handed back to the challenger nor fetched from a third node over another connection.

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
