#include "rpc/envelope.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/int_parse.hpp"
#include "common/text.hpp"

namespace veko {
namespace {

using nlohmann::json;

constexpr std::string_view kParamsTypeText = "El campo 'params' debe ser un array estructurado o un objeto";

std::uint64_t read_id(const json& call) {
  auto it = call.find("id");
  if (it == call.end()) return 0;
  // A string: an optional "+" and decimal digits within 64 bits.
  if (it->is_string()) return parse_unsigned(it->get_ref<const std::string&>()).value_or(0);
  // The reader keeps non-negative integers as unsigned, negative ones as signed, and anything with
  // a fraction, an exponent or above 2^64 - 1 as a float; only the first kind is an id.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;
}

std::string dump_compact(const json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

std::string param_text(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::array:
    case json::value_t::object:
      return param_to_string(value);
    default:  // numbers, as the writer prints them
      return dump_compact(value);
  }
}

std::expected<RpcRequest, RpcError> read_call(std::string_view body) {
  const std::string_view text = trim_unicode_whitespace(body);
  if (text.empty()) return std::unexpected(parse_error());

  bool too_deep = false;
  std::size_t values = 0;
  // The callback sees the number of containers around the one that starts.
  json::parser_callback_t limit_depth = [&too_deep, &values](int depth, json::parse_event_t event, json&) {
    const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens || event == json::parse_event_t::value) ++values;
    if (too_deep || values > kMaxJsonValues) {
      too_deep = true;
      return false;  // nothing more is kept: the rest of the body is only walked over
    }
    if (opens && depth >= kMaxJsonDepth - 1) {
      too_deep = true;
      return false;  // dropped, so nothing deeper is kept either
    }
    return true;
  };
  json call = json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
  if (too_deep || call.is_discarded()) return std::unexpected(parse_error());

  if (!call.is_object()) return std::unexpected(invalid_request_error());  // batches too
  auto version = call.find("jsonrpc");
  if (version == call.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return std::unexpected(invalid_request_error());
  }
  auto method = call.find("method");
  if (method == call.end() || !method->is_string() || method->get_ref<const std::string&>().empty()) {
    return std::unexpected(invalid_request_error());
  }

  RpcRequest request;
  request.method = method->get<std::string>();
  request.id = read_id(call);

  auto params = call.find("params");
  if (params != call.end() && !params->is_null()) {
    if (!params->is_array() && !params->is_object()) return std::unexpected(invalid_params_error(kParamsTypeText));
    // Objects are kept ordered by member name as byte strings; the names are dropped.
    request.params.reserve(params->size());
    for (const auto& element : *params) request.params.push_back(param_text(element));
  }
  return request;
}

}  // namespace

RpcError parse_error() { return {-32700, "Parse error"}; }
RpcError invalid_request_error() { return {-32600, "Invalid Request"}; }
RpcError method_not_found_error(std::string_view method) {
  if (method.size() > kMaxEchoedMethodBytes) {
    std::size_t cut = kMaxEchoedMethodBytes;
    while (cut > 0 && (static_cast<unsigned char>(method[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    method = method.substr(0, cut);
  }
  return {-32601, fmt::format("Method not found: {}", method)};
}
RpcError invalid_params_error(std::string_view detail) { return {-32602, fmt::format("Invalid params: {}", detail)}; }
RpcError internal_error(std::string_view detail) { return {-32603, fmt::format("Internal error: {}", detail)}; }

std::expected<RpcRequest, RpcError> parse_jsonrpc_request(std::string_view body) {
  try {
    return read_call(body);
  } catch (const nlohmann::json::exception&) {
    // Only reached through a reader fault; a call that cannot be read is a parse error.
    return std::unexpected(parse_error());
  }
}

std::string param_to_string(const json& value) {
  try {
    return dump_compact(value);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

RpcResponse rpc_result_response(std::uint64_t id, std::string result) { return {id, std::move(result)}; }

RpcResponse rpc_error_response(std::uint64_t id, RpcError error) { return {id, std::unexpected(std::move(error))}; }

std::string serialize_rpc_response(const RpcResponse& response) {
  if (response.outcome.has_value()) {
    return fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":{}}})", *response.outcome, response.id);
  }
  const RpcError& error = response.outcome.error();
  std::string message;
  try {
    message = dump_compact(json(error.message));
  } catch (const nlohmann::json::exception&) {
    message = "\"\"";
  }
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":{}}},"id":{}}})", error.code, message,
                     response.id);
}

}  // namespace veko
