#pragma once
// The system's digest: the first 64 bytes of BLAKE3's extendable output, plain or domain-tagged.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/le_codec.hpp"
#include "crypto-hash/blake3.hpp"

namespace veko {

class HashError {
 public:
  enum class Kind : std::uint8_t { kInvalidLength, kInvalidHex, kEmptyTree, kLeafIndexOutOfRange, kProofMismatch };
  static HashError invalid_length(std::uint64_t expected, std::uint64_t found) {
    return HashError(Kind::kInvalidLength, expected, found);
  }
  static HashError invalid_hex() { return HashError(Kind::kInvalidHex); }
  static HashError empty_tree() { return HashError(Kind::kEmptyTree); }
  static HashError leaf_index_out_of_range(std::uint64_t index, std::uint64_t leaves) {
    return HashError(Kind::kLeafIndexOutOfRange, index, leaves);
  }
  static HashError proof_mismatch() { return HashError(Kind::kProofMismatch); }

  Kind kind() const { return kind_; }
  std::uint64_t expected() const { return a_; }  // InvalidLength
  std::uint64_t found() const { return b_; }     // InvalidLength
  std::uint64_t index() const { return a_; }     // LeafIndexOutOfRange
  std::uint64_t leaves() const { return b_; }    // LeafIndexOutOfRange
  std::string message() const;
  bool operator==(const HashError&) const = default;

 private:
  explicit HashError(Kind k, std::uint64_t a = 0, std::uint64_t b = 0) : kind_(k), a_(a), b_(b) {}
  Kind kind_;
  std::uint64_t a_, b_;
};

struct Hash512 {
  static constexpr std::size_t kSize = 64;
  ByteArray<kSize> bytes{};

  static Hash512 zero() { return {}; }
  [[nodiscard]] static std::expected<Hash512, HashError> from_slice(ByteSpan data);
  // 128 hexadecimal digits (either case) after trimming Unicode white space; no prefix.
  [[nodiscard]] static std::expected<Hash512, HashError> from_hex(std::string_view text);
  std::string to_hex() const;
  std::string debug() const { return "Hash512(" + to_hex() + ")"; }

  bool is_zero() const;
  const std::uint8_t* data() const { return bytes.data(); }
  ByteSpan span() const { return bytes; }
  operator ByteSpan() const { return bytes; }

  auto operator<=>(const Hash512&) const = default;
  bool operator==(const Hash512&) const = default;
};

// The next 64 bytes of a record as a Hash512; a truncation names `what` and its offset.
[[nodiscard]] inline std::expected<Hash512, CodecError> read_hash512(ByteReader& r, std::string_view what = "Hash512") {
  auto a = r.array<Hash512::kSize>(what);
  if (!a) return std::unexpected(a.error());
  return Hash512{*a};
}

Hash512 hash512(ByteSpan data);
inline Hash512 hash512(std::string_view data) { return hash512(as_bytes(data)); }

// Plain hash of: tag length (u64 little-endian) || tag || data.
Hash512 hash512_tagged(std::string_view tag, ByteSpan data);

// Incremental tagged hash: equals hash512_tagged(tag, p1 || p2 || ...). Default-constructed, it is the
// plain hash: equals hash512(p1 || p2 || ...), however the bytes are cut.
class Hash512Hasher {
 public:
  Hash512Hasher& update(ByteSpan data) {
    inner_.update(data);
    return *this;
  }
  Hash512Hasher& update(std::string_view data) {
    inner_.update(data);
    return *this;
  }
  Hash512Hasher& update_u64(std::uint64_t v);
  Hash512 finalize() const;

 private:
  friend Hash512Hasher hash512_begin_tagged(std::string_view tag);
  Blake3 inner_;
};

Hash512Hasher hash512_begin_tagged(std::string_view tag);
inline Hash512 hash512_finalize(const Hash512Hasher& h) { return h.finalize(); }

}  // namespace veko

template <>
struct fmt::formatter<veko::Hash512, char> : fmt::formatter<std::string_view, char> {
  template <typename Ctx>
  auto format(const veko::Hash512& h, Ctx& ctx) const {
    std::string text = h.to_hex();
    return fmt::formatter<std::string_view, char>::format(std::string_view(text), ctx);
  }
};
