#pragma once
// BLAKE3 in its three modes (plain, keyed, derive-key) with extendable output.

#include <blake3.h>

#include <cstdint>
#include <string_view>

#include "common/bytes.hpp"
#include "common/secure.hpp"

namespace veko {

class Blake3 {
 public:
  // Plain, unkeyed hashing.
  Blake3() { blake3_hasher_init(&h_); }
  static Blake3 keyed(const ByteArray<32>& key) {
    Blake3 b(Uninit{});
    blake3_hasher_init_keyed(&b.h_, key.data());
    return b;
  }
  static Blake3 keyed(ByteSpan key32);  // key32 must be 32 bytes
  static Blake3 derive_key(std::string_view context) {
    Blake3 b(Uninit{});
    blake3_hasher_init_derive_key_raw(&b.h_, context.data(), context.size());
    return b;
  }

  Blake3(const Blake3&) = default;
  Blake3& operator=(const Blake3&) = default;
  // The state of a keyed or derive-key hasher is secret; wipe it always.
  ~Blake3() { secure_wipe(&h_, sizeof(h_)); }

  Blake3& update(ByteSpan data) {
    blake3_hasher_update(&h_, data.data(), data.size());
    return *this;
  }
  Blake3& update(std::string_view data) {
    blake3_hasher_update(&h_, data.data(), data.size());
    return *this;
  }
  // Extendable output from position 0 (or `seek`); the hasher itself is unchanged.
  void finalize(MutableByteSpan out) const { blake3_hasher_finalize(&h_, out.data(), out.size()); }
  void finalize_seek(std::uint64_t seek, MutableByteSpan out) const {
    blake3_hasher_finalize_seek(&h_, seek, out.data(), out.size());
  }

 private:
  struct Uninit {};
  explicit Blake3(Uninit) {}
  blake3_hasher h_;
};

// The standard 32-byte digest.
ByteArray<32> blake3_256(ByteSpan data);

// BLAKE3 derive-key mode: `out.size()` bytes of key material for `context` from `material`.
void blake3_derive_key(std::string_view context, ByteSpan material, MutableByteSpan out);

// BLAKE3 keyed mode with extendable output.
void blake3_keyed(const ByteArray<32>& key, ByteSpan data, MutableByteSpan out);

}  // namespace veko
