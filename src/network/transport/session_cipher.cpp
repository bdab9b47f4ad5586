/*
 * Implements the connection cipher described with its declarations. create derives both
 * directional keys from the ML-KEM shared secret and hands them out by role. seal and the two open
 * forms use each half's counter, together with the frame type, as the nonce. PieceSeal splits seal
 * into a keystream that can be made at any offset and a tag hasher fed in order. ChannelKem only
 * checks lengths and maps the ML-KEM results into serialization errors.
 */
#include "network/transport/session_cipher.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/le_codec.hpp"
#include "crypto-hash/blake3.hpp"

namespace veko {

namespace {

// Keystream is produced and used in pieces of this size, so a 16 MiB payload needs no 16 MiB secret
// buffer and each piece is wiped right after use.
constexpr std::size_t kKeystreamPiece = 4096;

// Nine bytes: the counter in little-endian order, then the type; counter 1 with type 0x03 gives 01
// 00 00 00 00 00 00 00 03.
ByteArray<9> nonce_of(std::uint64_t counter, std::uint8_t type) {
  ByteArray<9> n{};
  store_le64(n.data(), counter);
  n[8] = type;
  return n;
}

// ciphertext (or plaintext) = input XOR keystream(key, counter, type), written to out; `start` is
// where `in` begins in the message. `in` and `out` may be the same bytes.
void apply_keystream(const ByteArray<32>& key, std::uint64_t counter, std::uint8_t type, std::size_t start,
                     ByteSpan in, MutableByteSpan out) {
  const auto nonce = nonce_of(counter, type);
  Blake3 xof = Blake3::keyed(key);
  xof.update(ByteSpan(nonce));
  SecretArray<kKeystreamPiece> piece;
  for (std::size_t off = 0; off < in.size(); off += kKeystreamPiece) {
    const std::size_t n = std::min(kKeystreamPiece, in.size() - off);
    // Output is read at the absolute message offset, so a byte's keystream depends only on its
    // position. A 100003-byte payload takes 24 full 4096-byte pieces and one of 1699, and any
    // piece can be made on its own.
    xof.finalize_seek(start + off, MutableByteSpan(piece.data(), n));
    // Each byte is read before the same index is written, which is why `in` and `out` may be the
    // same bytes.
    for (std::size_t i = 0; i < n; ++i) out[off + i] = static_cast<std::uint8_t>(in[off + i] ^ piece.bytes[i]);
  }
  // `piece` is wiped by its destructor
}

// Returns the keyed hasher already fed the tag prefix and nonce but no ciphertext. PieceSeal keeps
// it and feeds ciphertext piece by piece, while tag_of feeds it all at once.
Blake3 tag_mac(const ByteArray<32>& key, std::uint64_t counter, std::uint8_t type) {
  const auto nonce = nonce_of(counter, type);
  Blake3 mac = Blake3::keyed(key);
  mac.update(kAeadTagPrefix).update(ByteSpan(nonce));
  return mac;
}

ByteArray<kCipherTagLen> tag_from(const Blake3& mac) {
  ByteArray<kCipherTagLen> tag{};
  mac.finalize(tag);
  return tag;
}

ByteArray<kCipherTagLen> tag_of(const ByteArray<32>& key, std::uint64_t counter, std::uint8_t type,
                                ByteSpan ciphertext) {
  Blake3 mac = tag_mac(key, counter, type);
  mac.update(ciphertext);
  return tag_from(mac);
}

}  // namespace

SessionCipher SessionCipher::create(const SecretArray<kMlKemSharedSecretSize>& shared_secret, CipherRole role) {
  SecretArray<32> k_ir, k_ri;
  blake3_derive_key(kInitToRespContext, shared_secret.span(), k_ir.mutable_span());
  blake3_derive_key(kRespToInitContext, shared_secret.span(), k_ri.mutable_span());
  if (role == CipherRole::kInitiator) return SessionCipher(CipherHalf(k_ir), CipherHalf(k_ri));
  return SessionCipher(CipherHalf(k_ri), CipherHalf(k_ir));
}

Bytes SessionCipher::seal(CipherHalf& half, std::uint8_t type, ByteSpan plaintext) {
  const std::uint64_t c = half.counter_;
  // The counter value is taken before any work, so every call uses one up, even for an empty
  // plaintext.
  half.counter_ = c + 1;  // wraps at 2^64
  Bytes out(plaintext.size() + kCipherTagLen);
  apply_keystream(half.key_.bytes, c, type, 0, plaintext, MutableByteSpan(out.data(), plaintext.size()));
  const auto tag = tag_of(half.key_.bytes, c, type, ByteSpan(out.data(), plaintext.size()));
  std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
  return out;
}

std::expected<Bytes, NetworkError> SessionCipher::open(CipherHalf& half, std::uint8_t type, ByteSpan sealed) {
  if (sealed.size() < kCipherTagLen) return std::unexpected(NetworkError::checksum_mismatch());
  const std::uint64_t c = half.counter_;
  const std::size_t n = sealed.size() - kCipherTagLen;
  const ByteSpan ciphertext = sealed.first(n);
  const auto want = tag_of(half.key_.bytes, c, type, ciphertext);
  // The tag is checked before anything is decrypted or counted. A refused payload leaves the
  // counter where it was, so the right frame can still open afterwards.
  if (!ct_equal(want, sealed.subspan(n))) return std::unexpected(NetworkError::checksum_mismatch());
  half.counter_ = c + 1;
  Bytes plain(n);
  apply_keystream(half.key_.bytes, c, type, 0, ciphertext, plain);
  return plain;
}

std::expected<void, NetworkError> SessionCipher::open_in_place(CipherHalf& half, std::uint8_t type, Bytes& payload) {
  if (payload.size() < kCipherTagLen) return std::unexpected(NetworkError::checksum_mismatch());
  const std::uint64_t c = half.counter_;
  const std::size_t n = payload.size() - kCipherTagLen;
  const MutableByteSpan ciphertext(payload.data(), n);
  const auto want = tag_of(half.key_.bytes, c, type, ciphertext);
  if (!ct_equal(want, ByteSpan(payload).subspan(n))) return std::unexpected(NetworkError::checksum_mismatch());
  half.counter_ = c + 1;
  // The ciphertext span is both input and output. This runs only after the tag matched, so on
  // failure the payload is untouched.
  apply_keystream(half.key_.bytes, c, type, 0, ciphertext, ciphertext);
  // Drops the 16 tag bytes that now trail the plaintext.
  payload.resize(n);
  return {};
}

PieceSeal::PieceSeal(CipherHalf& half, std::uint8_t type)
    : key_(half.key_), counter_(half.counter_), type_(type), mac_(tag_mac(half.key_.bytes, half.counter_, type)) {
  // The counter value is used up when the seal is made, whether or not its tag is ever taken, so
  // the next seal on this half gets the next value.
  half.counter_ = counter_ + 1;  // wraps at 2^64
}

void PieceSeal::encrypt(std::size_t offset, ByteSpan plain, MutableByteSpan out) const {
  apply_keystream(key_.bytes, counter_, type_, offset, plain, out);
}

ByteArray<kCipherTagLen> PieceSeal::tag() const { return tag_from(mac_); }

std::expected<MlKemKeyPair, NetworkError> ChannelKem::mlkem_keygen() {
  auto kp = veko::mlkem_keygen();
  if (!kp) return std::unexpected(NetworkError::serialization(fmt::format("Error ML-KEM keygen: {}", kp.error())));
  return std::move(*kp);
}

std::expected<MlKemEncapsulation, NetworkError> ChannelKem::mlkem_encapsulate(ByteSpan peer_encaps_key) {
  if (peer_encaps_key.size() != kMlKemEncapsKeySize)
    return std::unexpected(NetworkError::serialization("Longitud inválida de clave ML-KEM-1024"));
  if (auto ok = mlkem_check_encaps_key(peer_encaps_key); !ok)
    return std::unexpected(NetworkError::serialization(fmt::format("Clave ML-KEM-1024 corrupta: {}", ok.error())));
  auto enc = mlkem_encaps(peer_encaps_key);
  if (!enc)
    return std::unexpected(NetworkError::serialization(fmt::format("Error encapsulando ML-KEM-1024: {}", enc.error())));
  return std::move(*enc);
}

std::expected<SecretArray<kMlKemSharedSecretSize>, NetworkError> ChannelKem::mlkem_decapsulate(ByteSpan decaps_key,
                                                                                              ByteSpan ciphertext) {
  // Only the ciphertext length is checked here; a decapsulation key of the wrong size is reported
  // by mlkem_decaps, inside the desencapsulando text.
  if (ciphertext.size() != kMlKemCiphertextSize)
    return std::unexpected(NetworkError::serialization("Longitud inválida de ciphertext ML-KEM-1024"));
  auto ss = mlkem_decaps(decaps_key, ciphertext);
  if (!ss)
    return std::unexpected(
        NetworkError::serialization(fmt::format("Error desencapsulando ML-KEM-1024: {}", ss.error())));
  return *ss;
}

}  // namespace veko
