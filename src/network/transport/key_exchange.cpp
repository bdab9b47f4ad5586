#include "network/transport/key_exchange.hpp"

#include <string>
#include <string_view>

#include "common/async/deadline.hpp"

namespace veko {

namespace {

// What a key-exchange frame must declare in its header, and how a header that declares otherwise is
// refused.
struct BareFrameRule {
  std::uint8_t type;
  std::size_t length;
  std::string_view wrong_type;    // HandshakeFailed
  std::string_view wrong_length;  // Serialization
};

constexpr BareFrameRule kInitFrame{kKeyExchangeInitType, kMlKemEncapsKeySize, "Se esperaba inicio ML-KEM (0x07)",
                                   "Longitud inválida de clave ML-KEM-1024"};
constexpr BareFrameRule kReplyFrame{kKeyExchangeReplyType, kMlKemCiphertextSize, "Se esperaba respuesta ML-KEM (0x08)",
                                    "Longitud inválida de ciphertext ML-KEM-1024"};

// The frame checks, then the rule, all on the header: a peer that has proved nothing yet gets no
// payload read for a frame that cannot be the one expected, whatever length it declares.
Task<std::expected<Frame, NetworkError>> read_ruled_frame(TcpSocket& socket, BareFrameRule rule) {
  auto header = co_await read_frame_header(socket);
  if (!header) co_return std::unexpected(header.error());
  if (header->type != rule.type) {
    co_return std::unexpected(NetworkError::handshake_failed(std::string(rule.wrong_type)));
  }
  if (header->length != rule.length) {
    co_return std::unexpected(NetworkError::serialization(std::string(rule.wrong_length)));
  }
  co_return co_await read_frame_payload(socket, *header);
}

// One bare frame, header and payload, within `limit`.
Task<std::expected<Frame, NetworkError>> read_bare_frame(Connection& conn, TimeScale::Duration limit,
                                                         BareFrameRule rule) {
  auto frame = co_await with_deadline(read_ruled_frame(conn.socket(), rule), limit);
  if (!frame) co_return std::unexpected(NetworkError::timeout());
  co_return std::move(*frame);
}

Task<std::expected<void, NetworkError>> send_bare_frame(Connection& conn, std::uint8_t type, ByteSpan payload) {
  auto frame = Frame::create(type, to_bytes(payload));
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await write_frame(conn.socket(), *frame);
}

}  // namespace

Hash512 session_binding(const SecretArray<kMlKemSharedSecretSize>& shared_secret) {
  // Through a hasher whose state (which holds the secret) is wiped as it goes.
  return hash512_begin_tagged(kSessionBindingTag).update(shared_secret.span()).finalize();
}

Hash512 challenge_prefix(const Hash512& binding, CipherRole challenger) {
  const std::uint8_t role = challenger == CipherRole::kInitiator ? 0 : 1;
  return hash512_begin_tagged(kChallengeBindingTag).update(binding.span()).update(ByteSpan(&role, 1)).finalize();
}

Task<std::expected<void, NetworkError>> key_exchange_initiator(Connection& conn) {
  auto keys = ChannelKem::mlkem_keygen();  // the decapsulation key is a SecureBuffer: wiped on every path
  if (!keys) co_return std::unexpected(keys.error());
  if (auto sent = co_await send_bare_frame(conn, kKeyExchangeInitType, keys->encaps_key); !sent)
    co_return std::unexpected(sent.error());
  auto reply = co_await read_bare_frame(conn, conn.time_scale().seconds(kKeyExchangeTimeoutSecs), kReplyFrame);
  if (!reply) co_return std::unexpected(reply.error());
  auto secret = ChannelKem::mlkem_decapsulate(keys->decaps_key, reply->payload());
  if (!secret) co_return std::unexpected(secret.error());
  conn.set_binding(session_binding(*secret));
  conn.install(SessionCipher::create(*secret, CipherRole::kInitiator));
  co_return std::expected<void, NetworkError>{};
}

Task<std::expected<void, NetworkError>> key_exchange_responder(Connection& conn,
                                                               std::chrono::steady_clock::time_point task_started) {
  const auto deadline = task_started + conn.time_scale().seconds(kKeyExchangeTimeoutSecs);
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto first = co_await read_bare_frame(conn, left, kInitFrame);
  if (!first) co_return std::unexpected(first.error());
  auto enc = ChannelKem::mlkem_encapsulate(first->payload());
  if (!enc) co_return std::unexpected(enc.error());
  if (auto sent = co_await send_bare_frame(conn, kKeyExchangeReplyType, enc->ciphertext); !sent)
    co_return std::unexpected(sent.error());
  conn.set_binding(session_binding(enc->shared_secret));
  conn.install(SessionCipher::create(enc->shared_secret, CipherRole::kResponder));
  co_return std::expected<void, NetworkError>{};
}

}  // namespace veko
