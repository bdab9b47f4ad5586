/*
 * Encodes the safety record payload and stores it through the checksummed file helpers at the
 * safety path. Reading tells a missing file apart from one that cannot be read or decoded.
 */
#include "storage/safety_file.hpp"

#include "common/le_codec.hpp"
#include "storage/atomic_file.hpp"
#include "storage/records.hpp"

namespace veko {

Bytes encode_safety_state(const SafetyState& state) {
  Bytes qc = encode_qc(state.locked_qc);
  // The capacity is 13 fixed bytes (flag, view and q) plus the certificate. With no vote, the flag
  // is 0 and the view is written as 8 zero bytes.
  ByteWriter w(13 + qc.size());
  w.u8(state.last_voted_view ? 1 : 0).u64(state.last_voted_view.value_or(0)).var_bytes(qc);
  return w.take();
}

std::expected<SafetyState, StorageError> decode_safety_state(ByteSpan payload) {
  // This check is what makes the three fixed reads and their value() calls succeed.
  if (payload.size() < 13)
    return std::unexpected(StorageError::serialization("Datos de SafetyState incompletos o truncados"));
  ByteReader r(payload);
  SafetyState state;
  std::uint8_t flag = r.u8().value();
  std::uint64_t view = r.u64().value();
  // A flag of 0 leaves last_voted_view empty, whatever the view bytes hold.
  if (flag == 1) {
    state.last_voted_view = view;
  } else if (flag != 0) {
    return std::unexpected(StorageError::serialization(fmt::format("Tag de vista inválido ({}) en SafetyState", flag)));
  }
  std::uint32_t q = r.u32().value();
  // q is checked against the bytes left before take; bytes after the certificate are never read.
  if (r.remaining() < q) return std::unexpected(StorageError::serialization("QC truncado en el archivo de SafetyState"));
  VEKO_TRY_MAP(state.locked_qc, decode_qc(r.take(q).value()), storage_error_from_record);
  return state;
}

std::expected<void, StorageError> write_safety_state(const DataDir& dir, const SafetyState& state) {
  return write_checked_file(safety_file_path(dir), encode_safety_state(state));
}

std::expected<std::optional<SafetyState>, StorageError> read_safety_state(const DataDir& dir) {
  auto path = safety_file_path(dir);
  VEKO_TRY(bool exists, path_status(path));
  if (!exists) return std::optional<SafetyState>();
  VEKO_TRY(Bytes payload, read_checked_file(path));
  VEKO_TRY(SafetyState state, decode_safety_state(payload));
  return std::optional<SafetyState>(std::move(state));
}

}  // namespace veko
