#pragma once
// The error of every store in the data directory. One type for the whole storage component so that
// the consensus engine, the daemon and the wallet can carry its text into their own errors.

#include <cstdint>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

class StorageError {
 public:
  enum class Kind : std::uint8_t {
    kIo,
    kBlockNotFound,
    kBlockPruned,
    kAccountNotFound,
    kQcNotFound,
    kChecksumMismatch,
    kSerializationError,
  };

  // `description` is the operating system's own wording of the failure; `code` keeps the errno so
  // that callers can tell "does not exist" from every other failure.
  static StorageError io(std::error_code code, std::string description = {});
  static StorageError block_not_found(const Hash512& hash) { return StorageError(Kind::kBlockNotFound, hash); }
  static StorageError block_pruned(std::uint64_t height) {
    StorageError e(Kind::kBlockPruned);
    e.height_ = height;
    return e;
  }
  static StorageError account_not_found(const Hash512& address) { return StorageError(Kind::kAccountNotFound, address); }
  static StorageError qc_not_found(const Hash512& hash) { return StorageError(Kind::kQcNotFound, hash); }
  static StorageError checksum_mismatch(const Hash512& expected, const Hash512& actual) {
    StorageError e(Kind::kChecksumMismatch, expected);
    e.actual_ = actual;
    return e;
  }
  static StorageError serialization(std::string text) {
    StorageError e(Kind::kSerializationError);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  std::error_code io_code() const { return code_; }        // Io
  const Hash512& hash() const { return hash_; }            // BlockNotFound, AccountNotFound, QcNotFound
  std::uint64_t height() const { return height_; }         // BlockPruned
  const Hash512& expected() const { return hash_; }        // ChecksumMismatch
  const Hash512& actual() const { return actual_; }        // ChecksumMismatch
  const std::string& text() const { return text_; }        // Io (description), SerializationError

  bool is_not_found() const { return kind_ == Kind::kIo && code_ == std::errc::no_such_file_or_directory; }

  // "Fallo de integridad en almacenamiento: esperado …, encontrado …" and the other display texts.
  std::string message() const;
  // Variant name with its fields, for a command that aborts on the error:
  // "BlockPruned(7)", "ChecksumMismatch { expected: …, actual: … }".
  std::string debug() const;

  bool operator==(const StorageError&) const = default;

 private:
  explicit StorageError(Kind k, const Hash512& h = {}) : kind_(k), hash_(h) {}
  Kind kind_;
  Hash512 hash_{};
  Hash512 actual_{};
  std::uint64_t height_ = 0;
  std::error_code code_{};
  std::string text_;
};

// The errno of the calling thread as an Io error.
StorageError io_error_from_errno(int err);

}  // namespace veko
