/*
 * Turns one raw HTTP request text into one reply text. read_http_request answers OPTIONS, GET, a
 * blank body or an unparsable JSON-RPC body with a finished reply; otherwise it yields the parsed
 * call. handle_http_request runs that call through dispatch_rpc_method. route_http_request uses
 * dispatch_rpc_call instead, which may hand back a pending call that finish_http_reply later turns
 * into the reply. The only error returned is a CellPoisoned coming from dispatch or from
 * finish_rpc_call.
 */
#include "rpc/router.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/envelope.hpp"

namespace veko {
namespace {

constexpr std::string_view kJson = "application/json";

std::string_view first_line(std::string_view text) {
  // With no newline, find gives npos and substr keeps the whole text.
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view body_of(std::string_view request) {
  // The CRLF blank line is looked for first, and a bare LF blank line is accepted too. A request
  // with neither has an empty body, which then gets the 400 parse-error reply.
  if (auto p = request.find("\r\n\r\n"); p != std::string_view::npos) return request.substr(p + 4);
  if (auto p = request.find("\n\n"); p != std::string_view::npos) return request.substr(p + 2);
  return {};
}

}  // namespace

std::optional<std::string_view> reply_for_read_error(const RequestReadError& error) {
  switch (error.kind()) {
    case RequestReadError::Kind::kHeaderTooLarge:
      return kHeaderTooLargeReply;
    case RequestReadError::Kind::kPayloadTooLarge:
      return kPayloadTooLargeReply;
    case RequestReadError::Kind::kInvalidContentLength:
      return kInvalidContentLengthReply;
    case RequestReadError::Kind::kClosedBeforeRequest:
      // Nothing is written back to a client that sent nothing.
      return std::nullopt;
    case RequestReadError::Kind::kIncomplete:
    case RequestReadError::Kind::kIo:
      return kBadRequestReply;
    case RequestReadError::Kind::kBodyStalled:
      return kTimeoutReply;
  }
  // Reached only for a kind value outside the listed enumerators.
  return kBadRequestReply;
}

std::string build_http_reply(std::string_view status, std::string_view content_type, std::string_view body) {
  // Content-Length is the body's size in bytes, as written.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccess-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type, Authorization\r\nConnection: close\r\n\r\n{}",
      status, content_type, body.size(), body);
}

namespace {

// The reply that needs no method, or the call the request makes.
std::variant<std::string, RpcRequest> read_http_request(std::string_view request) {
  // Only the exact uppercase method followed by a space matches, so "GET" alone on its line falls
  // through to the JSON-RPC path.
  if (request.starts_with("OPTIONS ")) return build_http_reply("200 OK", "text/plain", "");
  if (request.starts_with("GET ")) {
    // Query strings are not stripped: /ping?x=1 is not /ping.
    const auto words = split_unicode_whitespace(first_line(request));
    // The path is the second whitespace-separated word, so blanks and tabs between method and path
    // are skipped. A request line with no path gets the service text.
    const bool health = words.size() >= 2 && (words[1] == "/ping" || words[1] == "/health");
    return build_http_reply("200 OK", kJson, health ? kHealthBody : kServiceBody);
  }

  const std::string_view body = body_of(request);
  if (trim_unicode_whitespace(body).empty()) {
    // The id is 0 because no request was read to take one from.
    return build_http_reply("400 Bad Request", kJson, serialize_rpc_response(rpc_error_response(0, parse_error())));
  }
  auto call = parse_jsonrpc_request(body);
  // A parse failure is still answered with 200, with the JSON-RPC error as the body.
  if (!call) return build_http_reply("200 OK", kJson, serialize_rpc_response(rpc_error_response(0, call.error())));
  return std::move(*call);
}

}  // namespace

std::expected<std::string, CellPoisoned> handle_http_request(std::string_view request, const RpcContext& ctx) {
  auto read = read_http_request(request);
  if (auto* fixed = std::get_if<std::string>(&read)) return std::move(*fixed);
  auto response = dispatch_rpc_method(std::move(std::get<RpcRequest>(read)), ctx);
  if (!response) return std::unexpected(response.error());
  return build_http_reply("200 OK", kJson, serialize_rpc_response(*response));
}

std::expected<RoutedReply, CellPoisoned> route_http_request(std::string_view request, const RpcContext& ctx) {
  auto read = read_http_request(request);
  if (auto* fixed = std::get_if<std::string>(&read)) return std::move(*fixed);
  auto response = dispatch_rpc_call(std::move(std::get<RpcRequest>(read)), ctx);
  if (!response) return std::unexpected(response.error());
  // A pending call carries no reply text yet; the caller finishes it with finish_http_reply.
  if (auto* pending = std::get_if<PendingResponse>(&*response)) return std::move(*pending);
  return build_http_reply("200 OK", kJson, serialize_rpc_response(std::get<RpcResponse>(*response)));
}

std::expected<std::string, CellPoisoned> finish_http_reply(std::uint64_t id, std::optional<MethodResult> outcome) {
  auto response = finish_rpc_call(id, std::move(outcome));
  if (!response) return std::unexpected(response.error());
  return build_http_reply("200 OK", kJson, serialize_rpc_response(*response));
}

}  // namespace veko
