#include "network/transport/key_exchange.hpp"

#include "common/async/deadline.hpp"

namespace veko {

namespace {

// One bare frame within `limit`.
Task<std::expected<Frame, NetworkError>> read_bare_frame(Connection& conn, TimeScale::Duration limit) {
  auto frame = co_await with_deadline(read_frame(conn.socket()), limit);
  if (!frame) co_return std::unexpected(NetworkError::timeout());
  co_return std::move(*frame);
}

Task<std::expected<void, NetworkError>> send_bare_frame(Connection& conn, std::uint8_t type, ByteSpan payload) {
  auto frame = Frame::create(type, to_bytes(payload));
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await write_frame(conn.socket(), *frame);
}

}  // namespace

Task<std::expected<void, NetworkError>> key_exchange_initiator(Connection& conn) {
  auto keys = ChannelKem::mlkem_keygen();  // the decapsulation key is a SecureBuffer: wiped on every path
  if (!keys) co_return std::unexpected(keys.error());
  if (auto sent = co_await send_bare_frame(conn, kKeyExchangeInitType, keys->encaps_key); !sent)
    co_return std::unexpected(sent.error());
  auto reply = co_await read_bare_frame(conn, conn.time_scale().seconds(kKeyExchangeTimeoutSecs));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->type() != kKeyExchangeReplyType)
    co_return std::unexpected(NetworkError::handshake_failed("Se esperaba respuesta ML-KEM (0x08)"));
  auto secret = ChannelKem::mlkem_decapsulate(keys->decaps_key, reply->payload());
  if (!secret) co_return std::unexpected(secret.error());
  conn.install(SessionCipher::create(*secret, CipherRole::kInitiator));
  co_return std::expected<void, NetworkError>{};
}

Task<std::expected<void, NetworkError>> key_exchange_responder(Connection& conn,
                                                               std::chrono::steady_clock::time_point task_started) {
  const auto deadline = task_started + conn.time_scale().seconds(kKeyExchangeTimeoutSecs);
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  auto first = co_await read_bare_frame(conn, left);
  if (!first) co_return std::unexpected(first.error());
  if (first->type() != kKeyExchangeInitType)
    co_return std::unexpected(NetworkError::handshake_failed("Se esperaba inicio ML-KEM (0x07)"));
  auto enc = ChannelKem::mlkem_encapsulate(first->payload());
  if (!enc) co_return std::unexpected(enc.error());
  if (auto sent = co_await send_bare_frame(conn, kKeyExchangeReplyType, enc->ciphertext); !sent)
    co_return std::unexpected(sent.error());
  conn.install(SessionCipher::create(enc->shared_secret, CipherRole::kResponder));
  co_return std::expected<void, NetworkError>{};
}

}  // namespace veko
