#include "crypto-zk/range/proof.hpp"

#include <cstring>

namespace veko {

namespace {

void write_u32(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_le32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

ZkError truncated(std::string_view text) { return ZkError::serialization(std::string(text)); }
ZkError fail(std::string_view text) { return ZkError::range_proof(std::string(text)); }

}  // namespace

// ---- RangeProof ----

Bytes RangeProof::encode() const {
  const Bytes inner = proof.encode();
  Bytes out;
  out.reserve(72 + inner.size());
  write_u32(out, bits);
  out.insert(out.end(), binding.bytes.begin(), binding.bytes.end());
  write_u32(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

std::expected<RangeProof, ZkError> RangeProof::decode(ByteSpan bytes) {
  if (bytes.size() < 72) return std::unexpected(truncated("Longitud insuficiente para RangeProof STARK"));
  RangeProof p;
  p.bits = get_le32(bytes.data());
  std::memcpy(p.binding.bytes.data(), bytes.data() + 4, 64);
  const std::uint64_t n = get_le32(bytes.data() + 68);
  if (bytes.size() - 72 < n) return std::unexpected(truncated("AirQuotientProof truncado en RangeProof"));
  VEKO_TRY(p.proof, AirQuotientProof::decode(bytes.subspan(72, n)));
  return p;
}

// ---- ExcessSignature ----

Bytes ExcessSignature::encode() const {
  const Bytes inner = proof.encode();
  Bytes out;
  out.reserve(68 + inner.size());
  out.insert(out.end(), binding.bytes.begin(), binding.bytes.end());
  write_u32(out, inner.size());
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

std::expected<ExcessSignature, ZkError> ExcessSignature::decode(ByteSpan bytes) {
  if (bytes.size() < 68) return std::unexpected(truncated("ExcessSignature STARK truncado"));
  ExcessSignature s;
  std::memcpy(s.binding.bytes.data(), bytes.data(), 64);
  const std::uint64_t n = get_le32(bytes.data() + 64);
  if (bytes.size() - 68 < n) return std::unexpected(truncated("AirQuotientProof truncado en ExcessSignature"));
  VEKO_TRY(s.proof, AirQuotientProof::decode(bytes.subspan(68, n)));
  return s;
}

}  // namespace veko
