/*
 * Encodes the chain metadata as a fixed 84-byte prefix (genesis hash, height, view and certificate
 * length) followed by the encoded certificate, and stores it through the checksummed file helpers.
 * Loading tells a missing file apart from a read or decode failure. carried_genesis_hash builds on
 * that distinction to choose which genesis hash a commit records.
 */
#include "storage/chain_meta.hpp"

#include "common/le_codec.hpp"
#include "storage/atomic_file.hpp"

namespace veko {

Bytes encode_chain_meta(const ChainMeta& meta) {
  Bytes qc = encode_qc(meta.highest_qc);
  // 84 is 64 + 8 + 8 + 4: the hash, two u64 values and the u32 length prefix that var_bytes
  // writes.
  ByteWriter w(84 + qc.size());
  w.raw(meta.genesis_hash.span()).u64(meta.height).u64(meta.view).var_bytes(qc);
  return w.take();
}

std::expected<ChainMeta, StorageError> decode_chain_meta(ByteSpan payload) {
  // Passing this size check means the four fixed reads below all succeed, so their .value() calls
  // do not throw.
  if (payload.size() < 84) return std::unexpected(StorageError::serialization("Archivo chain.meta corrupto o truncado"));
  ByteReader r(payload);
  ChainMeta meta;
  meta.genesis_hash = Hash512::from_slice(r.take(64).value()).value();
  meta.height = r.u64().value();
  meta.view = r.u64().value();
  std::uint32_t q = r.u32().value();
  // Guards the certificate take against a length prefix larger than the bytes left.
  if (r.remaining() < q) return std::unexpected(StorageError::serialization("QC en metadatos truncado"));
  VEKO_TRY_MAP(meta.highest_qc, decode_qc(r.take(q).value()), storage_error_from_record);
  return meta;
}

std::expected<void, StorageError> save_chain_meta(const DataDir& dir, const ChainMeta& meta) {
  return write_checked_file(chain_meta_path(dir), encode_chain_meta(meta));
}

std::expected<std::optional<ChainMeta>, StorageError> load_chain_meta(const DataDir& dir) {
  auto path = chain_meta_path(dir);
  VEKO_TRY(bool exists, path_status(path));
  if (!exists) return std::optional<ChainMeta>();
  VEKO_TRY(Bytes payload, read_checked_file(path));
  VEKO_TRY(ChainMeta meta, decode_chain_meta(payload));
  return std::optional<ChainMeta>(std::move(meta));
}

std::expected<Hash512, StorageError> carried_genesis_hash(const DataDir& dir, const std::optional<Hash512>& node_genesis) {
  auto loaded = load_chain_meta(dir);
  // A readable file wins over node_genesis. A read error falls through to node_genesis and
  // surfaces only when there is none.
  if (loaded && *loaded) return (*loaded)->genesis_hash;
  if (node_genesis) return *node_genesis;
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return Hash512::zero();
}

}  // namespace veko
