#pragma once
// Record encodings of certificates (block headers and blocks: block_records.hpp): one byte form each, shared by the
// data-directory files and the peer-to-peer messages. No magic, version or checksum: the files and
// the network frames add their own.

#include <cstddef>
#include <expected>
#include <string>
#include <utility>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/le_codec.hpp"
#include "consensus-types/error.hpp"
#include "consensus-types/qc.hpp"

namespace veko {

// A certificate of more signatures, or a block of more transactions, is outside the format.
inline constexpr std::uint32_t kMaxQcSignatures = 10000;
inline constexpr std::uint32_t kMaxBlockTransactions = 50000;

// Why a record could not be decoded. The text is the whole message; the storage component carries it
// as its serialisation error ("Fallo de codec en almacenamiento: {}").
class RecordDecodeError {
 public:
  explicit RecordDecodeError(std::string text) : text_(std::move(text)) {}
  // A truncation found by the byte reader keeps the reader's own text.
  static RecordDecodeError codec(const CodecError& e) { return RecordDecodeError(e.message()); }
  const std::string& text() const { return text_; }
  std::string message() const { return text_; }
  bool operator==(const RecordDecodeError&) const = default;

 private:
  std::string text_;
};

// block_hash, view, height, count, then (validator_id, u32 length, signature bytes) per entry.
Bytes encode_qc(const QuorumCertificate& qc);

// Exactly one certificate: bytes after it are refused.
[[nodiscard]] std::expected<QuorumCertificate, RecordDecodeError> decode_qc(ByteSpan bytes);

}  // namespace veko
