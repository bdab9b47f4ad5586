#pragma once
// Loopback JSON-RPC for the cluster load tool: every connection leaves from a loopback source address
// of its own, so the node's admission limit per client address (120 connections a minute) never
// decides what the benchmark measures. The whole of 127.0.0.0/8 is local on Linux, so binding a
// client socket to 127.1.2.3 needs no set-up.
//
// The request bytes are those of `wallet send` (rpc_request_text): one POST per connection, the
// server answers and closes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veko::load {

using Clock = std::chrono::steady_clock;

// Source addresses 127.<second>.a.b (a 0-255, b 1-254) handed out in turn, wrapping after 65,024.
// Safe to share between threads.
class SourceAddresses {
 public:
  explicit SourceAddresses(std::uint8_t second_octet) : second_(second_octet) {}
  std::uint32_t next();  // IPv4 address in host order

 private:
  std::uint8_t second_;
  std::atomic<std::uint64_t> n_{0};
};

// A non-blocking TCP socket bound to `source` (port left to connect) and connecting to
// 127.0.0.1:`port`; connect may still be in progress. The descriptor, or the failing call's text.
[[nodiscard]] std::expected<int, std::string> open_connection(std::uint32_t source, std::uint16_t port);

// The request text for `method` with `params_json` to the node at 127.0.0.1:`port`.
std::string request_text(std::uint16_t port, std::string_view method, std::string_view params_json);

// One call from `source` to 127.0.0.1:`port`, blocking for at most `limit`: the reply body when the
// status is 200, else a text naming the status or the failure.
[[nodiscard]] std::expected<std::string, std::string> call(std::uint32_t source, std::uint16_t port, std::string_view method,
                                                           std::string_view params_json, std::chrono::milliseconds limit);

// What a reply (status line, headers, body) says: the body when the status is 200, else "HTTP <code>".
[[nodiscard]] std::expected<std::string, std::string> reply_body(std::string_view raw);

}  // namespace veko::load
