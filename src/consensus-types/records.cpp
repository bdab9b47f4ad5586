/*
 * Writes and reads the byte form of a quorum certificate: a fixed header of block hash, view,
 * height and signature count, then each entry's validator identifier and length-prefixed
 * signature. decode_qc bounds the count before allocating and refuses any byte after the last
 * entry.
 */
#include "consensus-types/records.hpp"

#include <algorithm>

#include "common/le_codec.hpp"

namespace veko {

namespace {

// 64 + 8 + 8 + 4 bytes.
constexpr std::size_t kQcFixedLen = 84;
// A 64-byte identifier plus a 4-byte length, with an empty signature.
constexpr std::size_t kQcMinEntryLen = 68;
constexpr std::size_t kQcReserveCap = 256;

RecordDecodeError fail(std::string text) { return RecordDecodeError(std::move(text)); }

}  // namespace

Bytes encode_qc(const QuorumCertificate& qc) {
  ByteWriter w(kQcFixedLen);
  w.raw(qc.block_hash).u64(qc.view).u64(qc.height).u32(static_cast<std::uint32_t>(qc.signatures.size()));
  for (const QcSignature& s : qc.signatures) w.raw(s.validator_id).var_bytes(s.signature);
  return w.take();
}

std::expected<QuorumCertificate, RecordDecodeError> decode_qc(ByteSpan bytes) {
  ByteReader r(bytes);
  QuorumCertificate qc;
  VEKO_TRY_MAP(qc.block_hash, read_hash512(r), RecordDecodeError::codec);
  VEKO_TRY_MAP(qc.view, r.u64(), RecordDecodeError::codec);
  VEKO_TRY_MAP(qc.height, r.u64(), RecordDecodeError::codec);
  VEKO_TRY_MAP(std::uint32_t count, r.u32(), RecordDecodeError::codec);
  // Each entry needs at least 68 bytes, so 135 remaining bytes allow one entry and a count of 2
  // fails.
  if (count > kMaxQcSignatures || count > r.remaining() / kQcMinEntryLen) {
    return std::unexpected(fail("Conteo de firmas en QC excede el tamaño físico restante del payload"));
  }
  // Capped, so a large declared count reserves only 256 slots; further growth follows the entries
  // actually read.
  qc.signatures.reserve(std::min<std::size_t>(count, kQcReserveCap));
  for (std::uint32_t i = 0; i < count; ++i) {
    QcSignature s;
    VEKO_TRY_MAP(s.validator_id, read_hash512(r), RecordDecodeError::codec);
    VEKO_TRY_MAP(std::uint32_t len, r.u32(), RecordDecodeError::codec);
    // Checked first, so the take below is never short.
    if (r.remaining() < len) return std::unexpected(fail("Cuerpo de firma de QC truncado"));
    ByteSpan sig = *r.take(len);
    s.signature.assign(sig.begin(), sig.end());
    qc.signatures.push_back(std::move(s));
  }
  if (!r.at_end()) return std::unexpected(fail("Bytes excedentes inesperados al final de QuorumCertificate"));
  return qc;
}

}  // namespace veko
