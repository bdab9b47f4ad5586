#pragma once
// Reading one HTTP/1.1 request from a client that may be hostile: the header part is bounded
// before its terminator is seen, the declared body length before a byte of it is read, and the
// bytes become text with every ill-formed UTF-8 sequence replaced.
//
// HttpRequestAssembler is the whole reader without the socket: the connection task asks it how
// much to read, hands it what arrived and stops at its verdict. Being pure, it is what the tests
// and the fuzz entry drive.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace veko {

// Fixed limits of one request.
inline constexpr std::size_t kHttpMaxHeaderBuffer = 65'536;       // buffered with no terminator yet
inline constexpr std::uint64_t kHttpMaxContentLength = 16'777'216;  // 16 MiB
inline constexpr std::uint64_t kHttpMaxRequestBytes = 16'842'752;   // header part and body: 16 MiB + 64 KiB
inline constexpr std::size_t kHttpReadChunk = 8'192;
inline constexpr std::size_t kHttpInitialBuffer = 16'384;

class RequestReadError {
 public:
  // In the order the reader's failures are listed; each maps to one fixed reply.
  enum class Kind : std::uint8_t {
    kHeaderTooLarge,        // 431
    kPayloadTooLarge,       // 413
    kInvalidContentLength,  // 400 "Invalid Content-Length"
    kClosedBeforeRequest,   // no reply
    kIncomplete,            // 400 "Bad Request"
    kIo,                    // 400 "Bad Request"
    kBodyStalled,           // 408: no byte of the body for the stall limit
  };
  static RequestReadError header_too_large() { return RequestReadError(Kind::kHeaderTooLarge); }
  static RequestReadError payload_too_large() { return RequestReadError(Kind::kPayloadTooLarge); }
  static RequestReadError invalid_content_length() { return RequestReadError(Kind::kInvalidContentLength); }
  static RequestReadError closed_before_request() { return RequestReadError(Kind::kClosedBeforeRequest); }
  static RequestReadError incomplete() { return RequestReadError(Kind::kIncomplete); }
  // The operating system's error number.
  static RequestReadError io(int os_error) { return RequestReadError(Kind::kIo, os_error); }
  static RequestReadError body_stalled() { return RequestReadError(Kind::kBodyStalled); }

  Kind kind() const { return kind_; }
  std::string message() const;
  bool operator==(const RequestReadError&) const = default;

 private:
  explicit RequestReadError(Kind kind, int os_error = 0) : kind_(kind), os_error_(os_error) {}
  Kind kind_;
  int os_error_;
};

// The Content-Length of a header text (request line and headers, terminator excluded): 0 without
// such a header. Lines split at LF; the name is matched ignoring ASCII case after trimming; the
// value is an optional "+" and decimal digits that fit in 64 bits. Repeated headers must agree.
[[nodiscard]] std::expected<std::uint64_t, RequestReadError> parse_content_length(std::string_view header_text);

class HttpRequestAssembler {
 public:
  HttpRequestAssembler();

  // How many bytes the next read may ask for: 8,192 while the header is read, then no more than
  // the body still lacks. HeaderTooLarge once more than 65,536 bytes wait for a terminator (checked
  // before each read, so the read that finds the terminator may bring up to 8,191 more).
  [[nodiscard]] std::expected<std::size_t, RequestReadError> next_read_size() const;

  // The bytes of one read. True once the request is complete; InvalidContentLength or
  // PayloadTooLarge when the header part refuses it.
  [[nodiscard]] std::expected<bool, RequestReadError> append(ByteSpan bytes);

  // The failure that an end of stream means now.
  RequestReadError end_of_stream() const;

  // Once the header part is read: the bytes the whole request takes (header part and body).
  std::optional<std::size_t> declared_total() const {
    return body_start_ ? std::optional<std::size_t>(total_) : std::nullopt;
  }

  // The request text once append returned true: up to the body start for OPTIONS and GET (a body
  // is never read for them), else the header part and exactly Content-Length more bytes. Bytes
  // past it (a pipelined request) are dropped.
  std::string request_text() const;

 private:
  std::string buffer_;
  std::size_t searched_ = 0;                // bytes of buffer_ known to hold no terminator
  std::optional<std::size_t> body_start_;   // set once the terminator is found
  std::size_t total_ = 0;                   // bytes of the request once the header part is read
  bool complete_ = false;
};

// Drives an assembler over the given reads, as the connection task would, ending with an end of
// stream when the reads run out. For tests and the fuzz entry.
[[nodiscard]] std::expected<std::string, RequestReadError> assemble_http_request(
    std::span<const std::string_view> reads);

}  // namespace veko
