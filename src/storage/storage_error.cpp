/*
 * Builds storage errors and renders them two ways. message() gives the Spanish display text, where
 * each kind shows its own field: hash, height, the expected and found hashes, or text. debug()
 * gives the variant name with its fields. I/O errors keep both a std::error_code and readable
 * text, and when no text is given it comes from the code.
 */
#include "storage/storage_error.hpp"

#include <cerrno>
#include <cstring>

namespace veko {

StorageError StorageError::io(std::error_code code, std::string description) {
  StorageError e(Kind::kIo);
  e.code_ = code;
  // An empty description falls back to the error code's own message, so Io text is never blank.
  e.text_ = description.empty() ? code.message() : std::move(description);
  return e;
}

// The generic category makes the code compare equal to std::errc values, which is_not_found relies
// on to spot no_such_file_or_directory.
StorageError io_error_from_errno(int err) { return StorageError::io(std::error_code(err, std::generic_category())); }

std::string StorageError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return fmt::format("Error de E/S en almacenamiento: {}", text_);
    case Kind::kBlockNotFound:
      return fmt::format("Bloque no encontrado en disco: {}", hash_);
    case Kind::kBlockPruned:
      return fmt::format("Bloque en altura #{} fue podado por política de retención de 31 días", height_);
    case Kind::kAccountNotFound:
      return fmt::format("Cuenta no encontrada en el estado consolidado: {}", hash_);
    case Kind::kQcNotFound:
      return fmt::format("Certificado QC no encontrado en disco: {}", hash_);
    case Kind::kChecksumMismatch:
      return fmt::format("Fallo de integridad en almacenamiento: esperado {}, encontrado {}", hash_, actual_);
    case Kind::kSerializationError:
      return fmt::format("Fallo de codec en almacenamiento: {}", text_);
  }
  // Only reached for a kind value outside the enumerators; it gives an empty string.
  return {};
}

std::string StorageError::debug() const {
  switch (kind_) {
    case Kind::kIo:
      // Shows both the stored text and the raw errno value.
      return fmt::format("Io({} (os error {}))", text_, code_.value());
    case Kind::kBlockNotFound:
      return fmt::format("BlockNotFound({})", hash_.debug());
    case Kind::kBlockPruned:
      return fmt::format("BlockPruned({})", height_);
    case Kind::kAccountNotFound:
      return fmt::format("AccountNotFound({})", hash_);
    case Kind::kQcNotFound:
      return fmt::format("QcNotFound({})", hash_.debug());
    case Kind::kChecksumMismatch:
      return fmt::format("ChecksumMismatch {{ expected: {}, actual: {} }}", hash_.debug(), actual_.debug());
    case Kind::kSerializationError:
      return fmt::format("SerializationError(\"{}\")", text_);
  }
  return {};
}

}  // namespace veko
