#pragma once
// The method table: exact matching of the twenty method names and the handler each one runs.
//
// A handler is synchronous. It takes the cells it needs (blocking mutexes shared with the consensus
// worker), reads, builds its result text and releases the cells before it returns; it never holds a
// cell across a suspension point, so it runs on the blocking pool, not on a reactor thread. Its
// outcome is the result (a complete JSON text), an RpcError, or a poisoned cell, which ends the
// connection without a reply.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <optional>

#include "common/async/oneshot.hpp"

#include "common/cell.hpp"
#include "rpc/context.hpp"
#include "rpc/envelope.hpp"

namespace veko {

// Parameter texts as the envelope produced them; handlers read only the positions they use.
using RpcParams = std::span<const std::string>;

// Why a handler gave no result. Converts from both kinds, so a handler can pass a cell's lock
// failure straight on (VEKO_TRY(auto utxo, ctx.utxo->lock())) and return its RpcError alike.
class MethodFailure {
 public:
  MethodFailure(RpcError error) : what_(std::move(error)) {}  // NOLINT: implicit on purpose
  MethodFailure(CellPoisoned poisoned) : what_(poisoned) {}   // NOLINT: implicit on purpose
  bool poisoned() const { return std::holds_alternative<CellPoisoned>(what_); }
  const RpcError& error() const { return std::get<RpcError>(what_); }

 private:
  std::variant<RpcError, CellPoisoned> what_;
};

using MethodResult = std::expected<std::string, MethodFailure>;
using RpcMethodHandler = MethodResult (*)(RpcParams params, const RpcContext& ctx);

struct RpcMethod {
  std::string_view name;
  RpcMethodHandler handler;
};

// The twenty methods, in the order they are documented.
std::span<const RpcMethod> rpc_method_table();

// Exact match: same bytes, case-sensitive, no trimming. Null for any other name.
const RpcMethod* find_rpc_method(std::string_view name);

// Runs the handler the name selects and answers with the request's id; an unknown name is -32601
// "Method not found: {name}". The only other outcome is a poisoned cell.
[[nodiscard]] std::expected<RpcResponse, CellPoisoned> dispatch_rpc_method(RpcRequest request,
                                                                           const RpcContext& ctx);

// A call whose answer comes later: a submission waiting for its admission batch.
struct PendingResponse {
  std::uint64_t id = 0;
  OneShotReceiver<MethodResult> outcome;
};

// As dispatch_rpc_method, but a submission that joined the batched admission comes back pending, so
// the caller waits for it without holding a thread.
[[nodiscard]] std::expected<std::variant<RpcResponse, PendingResponse>, CellPoisoned> dispatch_rpc_call(
    RpcRequest request, const RpcContext& ctx);

// The answer of a pending call once its outcome arrived (nothing: the sender went away, taken as a
// poisoned cell).
[[nodiscard]] std::expected<RpcResponse, CellPoisoned> finish_rpc_call(std::uint64_t id,
                                                                       std::optional<MethodResult> outcome);

}  // namespace veko
