/*
 * Derives the v3 onion service id from the private key text Tor's control port returns. It checks
 * the prefix, decodes the base64 body into a 64-byte secret buffer, and computes the public key
 * from the first 32 bytes. It then base32-encodes the 35-byte address. The two helpers in the
 * unnamed namespace are the only decoder and encoder it uses.
 */
#include "network/transport/onion_key.hpp"

#include <sodium.h>

#include "common/secure.hpp"
#include "crypto-pqc/keccak/keccak.hpp"

namespace veko {

namespace {

constexpr std::string_view kEd25519V3Prefix = "ED25519-V3:";
constexpr std::uint8_t kOnionVersion = 0x03;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, padding optional, into exactly `out.size()` bytes.
bool base64_decode_exact(std::string_view text, MutableByteSpan out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Each character carries 6 bits, so the length is fixed before decoding: 86 unpadded characters
  // give 86*6/8 = 64 bytes, while 85 give 63 and 88 give 66, and both of those are refused.
  if (text.size() * 6 / 8 != out.size()) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  secure_wipe(&acc, sizeof acc);
  return n == out.size();
}

std::string base32_lower(ByteSpan bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 0x1F]);
    }
  }
  // A trailing group shorter than 5 bits is padded on the right with zero bits; the 35-byte
  // address is 280 bits, exactly 56 groups, so it never takes this branch.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 0x1F]);
  return out;
}

}  // namespace

std::optional<std::string> onion_service_id_from_key(std::string_view key_text) {
  if (!key_text.starts_with(kEd25519V3Prefix)) return std::nullopt;
  SecretArray<64> expanded;
  if (!base64_decode_exact(key_text.substr(kEd25519V3Prefix.size()), expanded.mutable_span())) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  ByteArray<32> public_key{};
  if (crypto_scalarmult_ed25519_base_noclamp(public_key.data(), expanded.data()) != 0) return std::nullopt;

  Bytes checked = to_bytes(std::string_view(".onion checksum"));
  checked.insert(checked.end(), public_key.begin(), public_key.end());
  checked.push_back(kOnionVersion);
  const ByteArray<32> checksum = sha3_256(checked);

  Bytes address(public_key.begin(), public_key.end());
  address.push_back(checksum[0]);
  address.push_back(checksum[1]);
  address.push_back(kOnionVersion);
  return base32_lower(address);
}

}  // namespace veko
