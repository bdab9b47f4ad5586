#pragma once
// The JSON-RPC 2.0 envelope: a POST body becomes an RpcRequest or an RpcError, and an RpcResponse
// becomes the exact reply body. Parameters reach the methods as plain texts, so every method reads
// its own arguments.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace veko {

// Nesting of arrays and objects the reader accepts: 127 containers inside one another pass, 128
// are a parse error. The writer recurses per level, so this also bounds its stack.
inline constexpr int kMaxJsonDepth = 128;
// Values in one body (every scalar, array and object, at any depth): more is a parse error. A
// 16 MiB body of empty arrays would otherwise become some eight million tree nodes, half a
// gigabyte, for each of the connections served at once.
inline constexpr std::size_t kMaxJsonValues = 262'144;
// Bytes of an unknown method name echoed in its error: the name is the caller's text, up to the
// whole body, and the reply must stay small.
inline constexpr std::size_t kMaxEchoedMethodBytes = 64;

struct RpcError {
  std::int32_t code = 0;
  std::string message;  // English frame, mostly Spanish detail
  bool operator==(const RpcError&) const = default;
};

// -32700 "Parse error"
RpcError parse_error();
// -32600 "Invalid Request"
RpcError invalid_request_error();
// -32601 "Method not found: {method}", the name cut to its first kMaxEchoedMethodBytes bytes (at a
// character boundary)
RpcError method_not_found_error(std::string_view method);
// -32602 "Invalid params: {detail}"
RpcError invalid_params_error(std::string_view detail);
// -32603 "Internal error: {detail}"
RpcError internal_error(std::string_view detail);

// One call. The protocol version is always "2.0" once the envelope is accepted, so it is not kept.
struct RpcRequest {
  std::string method;               // never empty, exactly as sent
  std::vector<std::string> params;  // one text per parameter, in order
  std::uint64_t id = 0;             // 0 when missing or unusable
};

// One answer: the result (a complete JSON text, written into the reply unchanged) or the error.
struct RpcResponse {
  std::uint64_t id = 0;
  std::expected<std::string, RpcError> outcome;
};

// Never fails otherwise: every defect of a call is an RpcError.
[[nodiscard]] std::expected<RpcRequest, RpcError> parse_jsonrpc_request(std::string_view body);

// Compact JSON of an array or object parameter: no white space, members in ascending name order,
// standard escapes for quotation mark, reverse solidus and control characters, everything else as
// UTF-8. The empty text stands in for a value that cannot be written.
std::string param_to_string(const nlohmann::json& value);

RpcResponse rpc_result_response(std::uint64_t id, std::string result);
RpcResponse rpc_error_response(std::uint64_t id, RpcError error);

// {"jsonrpc":"2.0","result":R,"id":N} or {"jsonrpc":"2.0","error":{"code":C,"message":M},"id":N}.
std::string serialize_rpc_response(const RpcResponse& response);

}  // namespace veko
