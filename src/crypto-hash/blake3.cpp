/*
 * Out-of-line parts of the Blake3 wrapper: a span key is copied into a 32-byte secret array, and
 * each helper builds a hasher in one mode, feeds it once and finalizes.
 */
#include "crypto-hash/blake3.hpp"

#include <cstring>

namespace veko {

Blake3 Blake3::keyed(ByteSpan key32) {
  SecretArray<32> k;
  // At most 32 bytes are copied, so a longer key is cut off.
  std::memcpy(k.data(), key32.data(), key32.size() < 32 ? key32.size() : 32);
  return keyed(k.bytes);
}

ByteArray<32> blake3_256(ByteSpan data) {
  ByteArray<32> out;
  Blake3().update(data).finalize(out);
  return out;
}

void blake3_derive_key(std::string_view context, ByteSpan material, MutableByteSpan out) {
  Blake3::derive_key(context).update(material).finalize(out);
}

void blake3_keyed(const ByteArray<32>& key, ByteSpan data, MutableByteSpan out) {
  Blake3::keyed(key).update(data).finalize(out);
}

}  // namespace veko
