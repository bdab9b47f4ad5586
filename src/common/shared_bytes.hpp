#pragma once
// An immutable byte string whose copies share one buffer. It behaves as a value: equality compares
// the bytes, and a copy can never change what another copy sees, because nobody can write into
// the buffer once it is made. Copying costs a reference count, not the bytes, which is what lets
// many records name one long string (every input of a transaction that spends outputs of one key)
// without paying for it once per record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/bytes.hpp"

namespace veko {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes over (no copy of their content).
  SharedBytes(Bytes bytes)  // NOLINT: implicit, so that a fresh Bytes can be assigned directly
      : buf_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}
  // Copies the bytes into a new buffer.
  explicit SharedBytes(ByteSpan bytes)
      : buf_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(bytes.begin(), bytes.end())) {}

  std::size_t size() const { return buf_ ? buf_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
  ByteSpan span() const { return buf_ ? ByteSpan(*buf_) : ByteSpan(); }
  operator ByteSpan() const { return span(); }  // NOLINT: read wherever bytes are read
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return (*buf_)[i]; }
  Bytes to_bytes() const { return buf_ ? *buf_ : Bytes(); }

  // Whether both name the same buffer (two empty strings do); equal bytes in two buffers do not.
  bool shares_buffer_with(const SharedBytes& other) const { return buf_ == other.buf_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.buf_ == b.buf_ || std::ranges::equal(a.span(), b.span());
  }
  friend bool operator==(const SharedBytes& a, ByteSpan b) { return std::ranges::equal(a.span(), b); }
  friend bool operator==(const SharedBytes& a, const Bytes& b) { return std::ranges::equal(a.span(), ByteSpan(b)); }

 private:
  std::shared_ptr<const Bytes> buf_;  // null for the empty string
};

}  // namespace veko
