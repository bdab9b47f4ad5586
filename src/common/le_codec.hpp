#pragma once
// Little-endian record codecs. The reader never reads past its input and reports a truncation with
// the kind of value and the offset where it was wanted; the writer appends to a growing buffer.

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/u128.hpp"

namespace veko {

// Fixed-width little-endian loads and stores on raw buffers whose bounds the caller has already
// checked: transcript and hash inputs, fixed-layout records, the sponge lanes.
inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
VEKO_BEGIN_VECTOR_GROWTH  // see common/bytes.hpp
// Appends to a byte form under construction; a count wider than 32 bits keeps its low 32 bits.
inline void append_le32(Bytes& out, std::uint32_t v) {
  std::uint8_t b[4];
  store_le32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void append_le64(Bytes& out, std::uint64_t v) {
  std::uint8_t b[8];
  store_le64(b, v);
  out.insert(out.end(), b, b + 8);
}
VEKO_END_VECTOR_GROWTH

class CodecError {
 public:
  // `what` names the value ("u32", "Hash512", or a field); `offset` is where it was to start.
  CodecError(std::string_view what, std::size_t offset) : what_(what), offset_(offset) {}
  std::string_view what() const { return what_; }
  std::size_t offset() const { return offset_; }
  std::string message() const;  // "Bytes insuficientes para leer u32 en offset 12"

 private:
  std::string_view what_;
  std::size_t offset_;
};

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  ByteSpan rest() const { return data_.subspan(pos_); }

  [[nodiscard]] std::expected<std::uint8_t, CodecError> u8(std::string_view what = "u8") {
    if (remaining() < 1) return std::unexpected(CodecError(what, pos_));
    return data_[pos_++];
  }
  [[nodiscard]] std::expected<std::uint16_t, CodecError> u16(std::string_view what = "u16") { return read_le<std::uint16_t>(what); }
  [[nodiscard]] std::expected<std::uint32_t, CodecError> u32(std::string_view what = "u32") { return read_le<std::uint32_t>(what); }
  [[nodiscard]] std::expected<std::uint64_t, CodecError> u64(std::string_view what = "u64") { return read_le<std::uint64_t>(what); }
  [[nodiscard]] std::expected<u128, CodecError> u128v(std::string_view what = "u128") {
    if (remaining() < 16) return std::unexpected(CodecError(what, pos_));
    u128 lo = load64(pos_), hi = load64(pos_ + 8);
    pos_ += 16;
    return lo | hi << 64;
  }

  // The next n bytes, as a view into the input.
  [[nodiscard]] std::expected<ByteSpan, CodecError> take(std::size_t n, std::string_view what = "bytes") {
    if (remaining() < n) return std::unexpected(CodecError(what, pos_));
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  template <std::size_t N>
  [[nodiscard]] std::expected<ByteArray<N>, CodecError> array(std::string_view what) {
    if (remaining() < N) return std::unexpected(CodecError(what, pos_));
    ByteArray<N> a;
    std::memcpy(a.data(), data_.data() + pos_, N);
    pos_ += N;
    return a;
  }

  // A u32 length followed by that many bytes. The length is checked against the bytes left, so a
  // hostile length never sizes an allocation.
  [[nodiscard]] std::expected<ByteSpan, CodecError> var_bytes(std::string_view what = "bytes") {
    std::size_t start = pos_;
    auto len = u32("u32");
    if (!len) return std::unexpected(len.error());
    if (remaining() < *len) {
      pos_ = start;
      return std::unexpected(CodecError(what, start + 4));
    }
    return take(*len, what);
  }

 private:
  template <typename T>
  [[nodiscard]] std::expected<T, CodecError> read_le(std::string_view what) {
    if (remaining() < sizeof(T)) return std::unexpected(CodecError(what, pos_));
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(data_[pos_ + i]) << (8 * i));
    pos_ += sizeof(T);
    return v;
  }
  std::uint64_t load64(std::size_t at) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data_[at + i]) << (8 * i);
    return v;
  }

  ByteSpan data_;
  std::size_t pos_ = 0;
};

VEKO_BEGIN_VECTOR_GROWTH  // see common/bytes.hpp
class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

  ByteWriter& u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  ByteWriter& u16(std::uint16_t v) { return write_le(v); }
  ByteWriter& u32(std::uint32_t v) { return write_le(v); }
  ByteWriter& u64(std::uint64_t v) { return write_le(v); }
  ByteWriter& u128v(u128 v) {
    write_le(static_cast<std::uint64_t>(v));
    return write_le(static_cast<std::uint64_t>(v >> 64));
  }
  ByteWriter& raw(ByteSpan bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // u32 length, then the bytes. Callers keep lengths below 2^32.
  ByteWriter& var_bytes(ByteSpan bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    return raw(bytes);
  }
  // A record's u32 length, then the record written in place by its `encode_to(Bytes&)`, with no
  // copy of its own: for proofs of a hundred kilobytes and more.
  template <typename Record>
  ByteWriter& var_record(const Record& r) {
    u32(static_cast<std::uint32_t>(r.encoded_size()));
    r.encode_to(buf_);
    return *this;
  }

  std::size_t size() const { return buf_.size(); }
  const Bytes& bytes() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  // Empties the buffer and keeps its capacity, for a writer reused piece after piece.
  void clear() { buf_.clear(); }

 private:
  template <typename T>
  ByteWriter& write_le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes buf_;
};
VEKO_END_VECTOR_GROWTH

}  // namespace veko
