/*
 * Builds the truncation text from the value's name and its offset.
 */
#include "common/le_codec.hpp"

namespace veko {

std::string CodecError::message() const {
  return fmt::format("Bytes insuficientes para leer {} en offset {}", what_, offset_);
}

}  // namespace veko
