#include "network/service/peer_auth.hpp"

namespace veko {

Hash512 peer_auth_digest(ByteSpan nonce, ByteSpan validator_id) {
  Bytes input;
  input.reserve(kPeerAuthPrefix.size() + nonce.size() + validator_id.size());
  const ByteSpan prefix = as_bytes(kPeerAuthPrefix);
  input.insert(input.end(), prefix.begin(), prefix.end());
  input.insert(input.end(), nonce.begin(), nonce.end());
  input.insert(input.end(), validator_id.begin(), validator_id.end());
  return hash512(input);
}

std::optional<NetworkMessage::HandshakeChallengeResponse> sign_peer_auth(const MlDsa87KeyPair& key,
                                                                         ByteSpan challenge) {
  const Hash512 id = hash512(key.public_key().bytes());
  const Hash512 digest = peer_auth_digest(challenge, id.span());
  auto signature = key.sign(digest.span());
  if (!signature) return std::nullopt;
  return NetworkMessage::HandshakeChallengeResponse{
      .signature = std::move(*signature),
      .public_key = key.public_key().to_bytes(),
      .validator_id = Bytes(id.bytes.begin(), id.bytes.end()),
  };
}

}  // namespace veko
