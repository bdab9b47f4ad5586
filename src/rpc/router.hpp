#pragma once
// Routing one request text to one complete reply text, and the fixed replies the server writes
// itself. Every reply ends the connection ("Connection: close"); there is no keep-alive.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/cell.hpp"
#include "rpc/context.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/http_request.hpp"

namespace veko {

// Written without reading anything first; no Content-Length.
inline constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nRetry-After: 5\r\nConnection: close\r\n\r\n"
    "Service Unavailable: Max concurrent connections reached";
inline constexpr std::string_view kRateLimitedReply =
    "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\nRetry-After: 60\r\nConnection: close\r\n\r\n"
    "Too Many Requests: Rate limit exceeded (120 req/min)";

// The connection task's own replies; no Access-Control headers.
inline constexpr std::string_view kTimeoutReply =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 15\r\nConnection: close\r\n\r\n"
    "Request Timeout";
inline constexpr std::string_view kHeaderTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 31\r\n"
    "Connection: close\r\n\r\nRequest Header Fields Too Large";
inline constexpr std::string_view kPayloadTooLargeReply =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
    "Payload Too Large";
inline constexpr std::string_view kInvalidContentLengthReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
    "Invalid Content-Length";
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "Bad Request";

// The GET bodies.
inline constexpr std::string_view kHealthBody = R"({"status":"healthy","protocol":"Veko"})";
inline constexpr std::string_view kServiceBody =
    R"({"service":"Veko JSON-RPC 2.0 Server","docs":"Use POST with JSON-RPC body"})";

// The reply for a failed read; none for a client that closed before sending anything.
std::optional<std::string_view> reply_for_read_error(const RequestReadError& error);

// Status line, content type, length, the three Access-Control headers, "Connection: close", the
// body.
std::string build_http_reply(std::string_view status, std::string_view content_type, std::string_view body);

// OPTIONS: 200 with an empty body. GET: the health text for exactly /ping and /health, else the
// service text. Anything else is a JSON-RPC call whatever its method or path: a blank body is 400
// with the -32700 body; every other answer, JSON-RPC errors included, is 200. The one failure is a
// poisoned cell met by a method, which ends the connection without a reply.
[[nodiscard]] std::expected<std::string, CellPoisoned> handle_http_request(std::string_view request,
                                                                           const RpcContext& ctx);

// As handle_http_request, but a submission that joined the batched admission comes back as its
// pending call (the server awaits it off the thread), to be finished by finish_http_reply.
using RoutedReply = std::variant<std::string, PendingResponse>;
[[nodiscard]] std::expected<RoutedReply, CellPoisoned> route_http_request(std::string_view request,
                                                                          const RpcContext& ctx);
[[nodiscard]] std::expected<std::string, CellPoisoned> finish_http_reply(std::uint64_t id,
                                                                         std::optional<MethodResult> outcome);

}  // namespace veko
