#pragma once
// The secure channel of a peer connection: one ML-KEM-1024 exchange when the connection opens, two
// directional keys derived from its shared secret, and per-message sealing.
//
//   k_ir = BLAKE3-derive-key("VEKO-P2P-MLKEM1024-INIT-TO-RESP-V1", shared secret)   initiator -> responder
//   k_ri = BLAKE3-derive-key("VEKO-P2P-MLKEM1024-RESP-TO-INIT-V1", shared secret)   responder -> initiator
//
//   seal(half, type t, plaintext p), c = the half's counter (then c + 1):
//     keystream  = BLAKE3-keyed(key, u64le(c) || t), |p| bytes of extendable output
//     ciphertext = p XOR keystream
//     tag        = BLAKE3-keyed(key, "VEKO-AEAD-TAG" || u64le(c) || t || ciphertext)[0..16]
//     sealed     = ciphertext || tag
//
// The counter is the nonce: it is never sent, both ends count the payloads of their direction, and
// frames arrive in order over one TCP stream. So a replayed, dropped, reordered or altered frame
// fails to open, and every later one too: an open failure ends the connection. The type byte of the
// frame header is bound into keystream and tag, so it cannot be changed in transit either.
//
// A `CipherHalf` is move-only (a copy would seal two messages under one counter value) and wipes its
// key when released or replaced; keystreams are wiped as soon as they have been used.

#include <cstdint>
#include <expected>

#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "crypto-hash/blake3.hpp"
#include "crypto-pqc/mlkem/mlkem.hpp"
#include "network/message/network_error.hpp"

namespace veko {

inline constexpr std::string_view kInitToRespContext = "VEKO-P2P-MLKEM1024-INIT-TO-RESP-V1";
inline constexpr std::string_view kRespToInitContext = "VEKO-P2P-MLKEM1024-RESP-TO-INIT-V1";
inline constexpr std::string_view kAeadTagPrefix = "VEKO-AEAD-TAG";
inline constexpr std::size_t kCipherTagLen = 16;

// The two plain key-exchange frames that open every connection.
inline constexpr std::uint8_t kKeyExchangeInitType = 0x07;   // initiator: the encapsulation key
inline constexpr std::uint8_t kKeyExchangeReplyType = 0x08;  // responder: the ciphertext

enum class CipherRole : std::uint8_t { kInitiator, kResponder };

// One direction's state: the key and the number of payloads sealed (or opened) with it so far.
class CipherHalf {
 public:
  explicit CipherHalf(const SecretArray<32>& key) : key_(key) {}
  CipherHalf(CipherHalf&& o) noexcept : key_(o.key_), counter_(o.counter_) { o.wipe(); }
  CipherHalf& operator=(CipherHalf&& o) noexcept {
    if (this != &o) {
      key_ = o.key_;
      counter_ = o.counter_;
      o.wipe();
    }
    return *this;
  }
  CipherHalf(const CipherHalf&) = delete;
  CipherHalf& operator=(const CipherHalf&) = delete;
  ~CipherHalf() = default;  // SecretArray wipes the key

  std::uint64_t counter() const { return counter_; }
  // For tests that compare the two ends' keys.
  const ByteArray<32>& key_bytes() const { return key_.bytes; }

 private:
  friend class SessionCipher;
  friend class PieceSeal;
  void wipe() {
    secure_wipe(key_.data(), key_.size());
    counter_ = 0;
  }
  SecretArray<32> key_;
  std::uint64_t counter_ = 0;
};

class SessionCipher {
 public:
  // Both halves from the shared secret; both counters 0. The intermediate key copies are wiped.
  static SessionCipher create(const SecretArray<kMlKemSharedSecretSize>& shared_secret, CipherRole role);

  // Ciphertext followed by the 16-byte tag; always advances the half's counter.
  static Bytes seal(CipherHalf& half, std::uint8_t type, ByteSpan plaintext);

  // The plaintext, or ChecksumMismatch when the payload is shorter than the tag or the tag does not
  // match (compared in constant time). The counter advances only on success.
  [[nodiscard]] static std::expected<Bytes, NetworkError> open(CipherHalf& half, std::uint8_t type, ByteSpan sealed);
  // open without a second buffer: on success `payload` holds the plaintext (16 bytes shorter); on
  // failure it is left as it was. Same checks and counter rule.
  [[nodiscard]] static std::expected<void, NetworkError> open_in_place(CipherHalf& half, std::uint8_t type,
                                                                       Bytes& payload);

  CipherHalf send;
  CipherHalf recv;

 private:
  SessionCipher(CipherHalf s, CipherHalf r) : send(std::move(s)), recv(std::move(r)) {}
};

// seal, piece by piece, for a writer that streams a long payload and never holds its sealed copy.
// Taking one uses up the half's counter value as seal does. The ciphertext of any piece can be made
// again at will (the keystream is seekable); the tag is taken over the ciphertext handed to
// `absorb`, which must be the whole of it, in order. So a writer can make the ciphertext once for
// the tag and the frame checksum, which the header needs first, and once more to send it.
class PieceSeal {
 public:
  PieceSeal(CipherHalf& half, std::uint8_t type);

  // The ciphertext of `plain`, which starts `offset` bytes into the message, into `out` (as long).
  void encrypt(std::size_t offset, ByteSpan plain, MutableByteSpan out) const;
  // The next ciphertext bytes, for the tag.
  void absorb(ByteSpan ciphertext) { mac_.update(ciphertext); }
  ByteArray<kCipherTagLen> tag() const;

 private:
  SecretArray<32> key_;
  std::uint64_t counter_;
  std::uint8_t type_;
  Blake3 mac_;
};

// The ML-KEM-1024 steps of the exchange with the network's error texts; randomness from the
// operating system.
struct ChannelKem {
  // Serialization "Error ML-KEM keygen: {}".
  [[nodiscard]] static std::expected<MlKemKeyPair, NetworkError> mlkem_keygen();
  // Serialization "Longitud inválida de clave ML-KEM-1024" (not 1568 bytes), "Clave ML-KEM-1024
  // corrupta: {}" (a coefficient not reduced), "Error encapsulando ML-KEM-1024: {}".
  [[nodiscard]] static std::expected<MlKemEncapsulation, NetworkError> mlkem_encapsulate(ByteSpan peer_encaps_key);
  // Serialization "Longitud inválida de ciphertext ML-KEM-1024" (not 1568 bytes), "Error
  // desencapsulando ML-KEM-1024: {}". An altered ciphertext of the right length is not an error
  // (implicit rejection): it gives a secret the peer does not share, and the first sealed message
  // fails to open.
  [[nodiscard]] static std::expected<SecretArray<kMlKemSharedSecretSize>, NetworkError> mlkem_decapsulate(
      ByteSpan decaps_key, ByteSpan ciphertext);
};

}  // namespace veko
