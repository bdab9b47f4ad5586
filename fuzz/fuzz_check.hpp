#pragma once
// Shared by the fuzz targets. A target's entry point is `LLVMFuzzerTestOneInput`; it must never
// crash or leak on any input, and every property it checks ends the process through FUZZ_CHECK, so
// that the fuzzer (or the corpus replay) reports the input that broke it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/bytes.hpp"
#include "common/le_codec.hpp"

#define FUZZ_CHECK(cond)                                                  \
  do {                                                                    \
    if (!(cond)) ::veko::fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace veko::fuzz {

[[noreturn]] inline void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

inline ByteSpan input(const std::uint8_t* data, std::size_t size) { return ByteSpan(data, size); }

inline std::string_view as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Splits a target's input into the parts it needs: fixed-size values from the front (zero when the
// input has run out) and length-prefixed pieces, so that one flat input can feed a key, a signature
// and a message. The seed corpora are written in the same layout (Splitter's writer twin below).
class Splitter {
 public:
  explicit Splitter(ByteSpan in) : in_(in) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
  std::uint64_t u64() { return fixed(8); }
  // A u32 length, then up to that many bytes (fewer when the input ends first).
  ByteSpan piece() {
    const std::size_t n = u32();
    return take(n);
  }
  ByteSpan take(std::size_t n) {
    n = n < in_.size() ? n : in_.size();
    ByteSpan s = in_.first(n);
    in_ = in_.subspan(n);
    return s;
  }
  ByteSpan rest() { return take(in_.size()); }

 private:
  std::uint64_t fixed(std::size_t n) {
    std::uint64_t v = 0;
    ByteSpan s = take(n);
    for (std::size_t i = 0; i < s.size(); ++i) v |= static_cast<std::uint64_t>(s[i]) << (8 * i);
    return v;
  }
  ByteSpan in_;
};

// The layout Splitter reads, for the corpus generator.
inline void put_piece(ByteWriter& w, ByteSpan bytes) { w.var_bytes(bytes); }

}  // namespace veko::fuzz
