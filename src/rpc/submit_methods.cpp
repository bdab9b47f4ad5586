// Submission of a signed transaction: decode, then join the node's batched admission when there is
// one (rpc/admission.hpp), which does what follows for its whole batch at once; otherwise, or when
// its queue is full: verify the input signatures before any cell is taken, admit under the UTXO and
// mempool cells (in that order, as every admission), hand a copy to the broadcast callback while
// both are still held, answer with the id. Nothing is written to disk.

#include <chrono>
#include <span>

#include <fmt/format.h>

#include "consensus-types/block_records.hpp"
#include "ledger/utxo_state.hpp"
#include "rpc/admission.hpp"
#include "rpc/methods.hpp"
#include "rpc/params.hpp"
#include "storage/records.hpp"

namespace veko {
namespace {

// Whole Unix seconds; 0 when the clock reads before 1970.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace

MethodResult rpc_send_raw_transaction(RpcParams params, const RpcContext& ctx) {
  auto text = param_at(params, 0);
  if (!text) return invalid_params("Se requiere transacción serializada en hex");
  auto bytes = decode_hex_param(*text);
  if (!bytes) return invalid_params(fmt::format("Hex inválido: {}", bytes.error()));
  auto decoded = decode_transaction(*bytes);
  if (!decoded) return invalid_params(fmt::format("Transacción inválida: {}", storage_error_from_record(decoded.error())));
  auto& [tx, consumed] = *decoded;
  if (consumed < bytes->size()) return invalid_params("Transacción inválida: contiene bytes residuales no consumidos");
  Bytes().swap(*bytes);  // up to 2 MiB that the rest of the call does not need

  const Hash512 id = tx_id(tx);
  const std::uint64_t now = unix_now();
  if (ctx.admission) {
    if (auto outcome = ctx.admission->submit(tx, now)) {
      if (!*outcome) return std::unexpected(MethodFailure(CellPoisoned{}));
      if (!**outcome) return internal_failure(fmt::format("Mempool rechazada: {}", (**outcome).error()));
      return fmt::format("\"{}\"", id);
    }
  }
  // The signatures are most of an admission's work; checked here, the UTXO and mempool cells (which
  // the consensus worker needs for every block) are held only for the rest.
  const auto signatures =
      preverify_input_signatures(ctx.signature_cache.get(), std::span<const Transaction>(&tx, 1), true);
  std::uint64_t height = 0;
  {
    VEKO_TRY(auto storage, ctx.storage->lock());
    height = chain_height_or_zero(*storage);
  }

  // Declared in this order, released in the reverse: mempool first, then utxo.
  VEKO_TRY(auto utxo, ctx.utxo->lock());
  VEKO_TRY(auto mempool, ctx.mempool->lock());
  Transaction copy = tx;
  auto admitted = mempool->insert(std::move(tx), *utxo, height, now, signatures.front());
  if (!admitted) return internal_failure(fmt::format("Mempool rechazada: {}", admitted.error()));
  // Still under both cells, so the broadcast order is the admission order; the callback only
  // queues the transaction and takes neither cell.
  if (ctx.broadcast_tx && *ctx.broadcast_tx) (*ctx.broadcast_tx)(std::move(copy));
  return fmt::format("\"{}\"", id);
}

}  // namespace veko
