#pragma once
// The operating system's random source.

#include <cstdint>
#include <expected>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace veko {

class RandomError {
 public:
  explicit RandomError(int err) : errno_(err) {}
  int error_number() const { return errno_; }
  std::string message() const;  // "Fallo de la fuente aleatoria del sistema: {}"

 private:
  int errno_;
};

// Fills `out` from getrandom(2), retrying on interruption; any other failure is reported.
[[nodiscard]] std::expected<void, RandomError> os_random(MutableByteSpan out);

}  // namespace veko
