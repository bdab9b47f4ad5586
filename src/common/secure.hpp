#pragma once
// Secrets: a wipe the compiler cannot drop, and containers that zero their whole capacity when they
// release memory (on growth, on destruction, on every error path that unwinds them).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace veko {

void secure_wipe(void* data, std::size_t size);

template <typename T>
inline void secure_wipe_span(std::span<T> s) {
  secure_wipe(s.data(), s.size_bytes());
}

// Allocator that zeroes every block before handing it back to the heap.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Byte buffer for keys, seeds and key streams.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::size_t size) : v_(size) {}
  explicit SecureBuffer(ByteSpan bytes) : v_(bytes.begin(), bytes.end()) {}
  SecureBuffer(const SecureBuffer&) = default;
  SecureBuffer(SecureBuffer&&) noexcept = default;
  SecureBuffer& operator=(const SecureBuffer& o) {
    if (this != &o) {
      secure_wipe(v_.data(), v_.capacity());
      v_ = o.v_;
    }
    return *this;
  }
  SecureBuffer& operator=(SecureBuffer&& o) noexcept {
    if (this != &o) {
      secure_wipe(v_.data(), v_.capacity());
      v_ = std::move(o.v_);
    }
    return *this;
  }
  ~SecureBuffer() = default;  // the allocator wipes the block

  std::uint8_t* data() { return v_.data(); }
  const std::uint8_t* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  void resize(std::size_t n) { v_.resize(n); }
  void clear() {
    secure_wipe(v_.data(), v_.capacity());
    v_.clear();
  }
  void append(ByteSpan more) { v_.insert(v_.end(), more.begin(), more.end()); }
  std::uint8_t& operator[](std::size_t i) { return v_[i]; }
  std::uint8_t operator[](std::size_t i) const { return v_[i]; }
  ByteSpan span() const { return {v_.data(), v_.size()}; }
  MutableByteSpan mutable_span() { return {v_.data(), v_.size()}; }
  operator ByteSpan() const { return span(); }

 private:
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> v_;
};

// Text for passwords and recovery phrases; the short-string buffer is wiped too.
class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string_view s) : s_(s) {}
  SecureString(const SecureString&) = default;
  SecureString(SecureString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecureString& operator=(const SecureString& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  SecureString& operator=(SecureString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecureString() { wipe(); }

  std::string_view view() const { return s_; }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  void push_back(char c) { s_.push_back(c); }
  void pop_back() { s_.pop_back(); }
  void append(std::string_view more) { s_.append(more); }
  void clear() { wipe(); }
  ByteSpan bytes() const { return as_bytes(s_); }

 private:
  void wipe() {
    secure_wipe(s_.data(), s_.capacity());
    s_.clear();
  }
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> s_;
};

// A fixed-size secret that is wiped when it goes out of scope.
template <std::size_t N>
struct SecretArray {
  ByteArray<N> bytes{};
  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_wipe(bytes.data(), N); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  ByteSpan span() const { return bytes; }
  MutableByteSpan mutable_span() { return bytes; }
};

}  // namespace veko
