// Submission of a signed transaction: decode, then join the node's batched admission when there is
// one (rpc/admission.hpp), which admits its whole batch at once (the server's form waits for that
// without a thread: the connection task awaits the outcome); otherwise, or when its queue is full,
// the same chain of checks admits it at once on this thread (admit_transactions), and an admitted
// one goes to the broadcast callback while both cells are still held. The answer is the id.
// Nothing is written to disk.

#include <chrono>
#include <span>

#include <fmt/format.h>

#include "consensus-types/block_records.hpp"
#include "ledger/utxo_state.hpp"
#include "mempool/mempool.hpp"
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

// The transaction of parameter 0, decoded whole.
std::expected<Transaction, MethodFailure> submitted_transaction(RpcParams params) {
  auto text = param_at(params, 0);
  if (!text) return std::unexpected(invalid_params_error("Se requiere transacción serializada en hex"));
  auto bytes = decode_hex_param(*text);
  if (!bytes) return std::unexpected(invalid_params_error(fmt::format("Hex inválido: {}", bytes.error())));
  auto decoded = decode_transaction(*bytes);
  if (!decoded)
    return std::unexpected(
        invalid_params_error(fmt::format("Transacción inválida: {}", storage_error_from_record(decoded.error()))));
  auto& [tx, consumed] = *decoded;
  if (consumed < bytes->size())
    return std::unexpected(invalid_params_error("Transacción inválida: contiene bytes residuales no consumidos"));
  return std::move(tx);
}

MethodResult outcome_result(const Hash512& id, SubmitOutcome outcome) {
  if (!outcome) return std::unexpected(MethodFailure(CellPoisoned{}));
  if (!*outcome) return internal_failure(fmt::format("Mempool rechazada: {}", (*outcome).error()));
  return fmt::format("\"{}\"", id);
}

// Without the batched admission, or when its queue is full: admitted at once on this thread,
// through the same chain (admit_transactions) and, when there is one, the admission's own cells,
// relay and ledger.
MethodResult admit_alone(Transaction tx, const Hash512& id, std::uint64_t now, const RpcContext& ctx) {
  if (ctx.admission) return outcome_result(id, ctx.admission->admit_now(std::move(tx), now));
  AdmissionCells cells{ctx.storage, ctx.utxo, ctx.mempool, ctx.signature_cache, relay_through(ctx.broadcast_tx)};
  cells.staking = ctx.staking;
  TxArrival arrival{std::move(tx), now};
  auto outcomes = admit_transactions(cells, std::span<TxArrival>(&arrival, 1));
  return outcome_result(id, std::move(outcomes.front()));
}

}  // namespace

MethodResult rpc_send_raw_transaction(RpcParams params, const RpcContext& ctx) {
  VEKO_TRY(Transaction tx, submitted_transaction(params));
  const Hash512 id = tx_id(tx);
  const std::uint64_t now = unix_now();
  if (ctx.admission) {
    if (auto outcome = ctx.admission->submit(tx, now)) return outcome_result(id, std::move(*outcome));
  }
  return admit_alone(std::move(tx), id, now, ctx);
}

std::variant<MethodResult, OneShotReceiver<MethodResult>> rpc_submit_raw_transaction(RpcParams params,
                                                                                    const RpcContext& ctx) {
  auto tx = submitted_transaction(params);
  if (!tx) return MethodResult(std::unexpected(std::move(tx.error())));
  const Hash512 id = tx_id(*tx);
  const std::uint64_t now = unix_now();
  if (ctx.admission) {
    auto [sender, receiver] = make_oneshot<MethodResult>();
    SubmitDone done = [id, sender = std::move(sender)](SubmitOutcome outcome) mutable {
      // A client gone before its answer: the transaction was admitted (or not) all the same.
      (void)sender.send(outcome_result(id, std::move(outcome)));
    };
    if (ctx.admission->submit_then(*tx, now, done)) return std::move(receiver);
  }
  return admit_alone(std::move(*tx), id, now, ctx);
}

}  // namespace veko
