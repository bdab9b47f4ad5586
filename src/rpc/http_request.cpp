/*
 * Turns the bytes of one HTTP request, arriving in arbitrary pieces, into its text.
 * HttpRequestAssembler buffers until the blank line ending the header part, then fixes the
 * request's total size from the request line and Content-Length, refusing oversize or conflicting
 * values, and then takes only body bytes up to that total. Callers alternate next_read_size and
 * append until append returns true.
 */
#include "rpc/http_request.hpp"

#include <algorithm>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "common/int_parse.hpp"
#include "common/text.hpp"

namespace veko {
namespace {

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // With two ranges, ranges::equal also compares lengths, so a longer name never matches; only A
  // to Z are folded.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Requests that never have a body read for them.
bool is_bodiless(std::string_view header_text) {
  const std::string_view line = first_line(header_text);
  // Matched case-sensitively with its space, so a lowercase "get " request goes through the
  // Content-Length path.
  return line.starts_with("OPTIONS ") || line.starts_with("GET ");
}

}  // namespace

std::string RequestReadError::message() const {
  switch (kind_) {
    case Kind::kHeaderTooLarge:
      return "Cabeceras HTTP demasiado grandes";
    case Kind::kPayloadTooLarge:
      return "Cuerpo HTTP demasiado grande";
    case Kind::kInvalidContentLength:
      return "Content-Length inválido";
    case Kind::kClosedBeforeRequest:
      return "Conexión cerrada antes de la petición";
    case Kind::kIncomplete:
      return "Petición HTTP incompleta";
    case Kind::kIo:
      return fmt::format("Error de lectura: {}", std::system_category().message(os_error_));
    case Kind::kBodyStalled:
      return "El cuerpo HTTP dejó de llegar";
  }
  return {};
}

std::expected<std::uint64_t, RequestReadError> parse_content_length(std::string_view header_text) {
  std::optional<std::uint64_t> length;
  while (!header_text.empty()) {
    const std::size_t lf = header_text.find('\n');
    std::string_view line = header_text.substr(0, lf);
    header_text = lf == std::string_view::npos ? std::string_view{} : header_text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim_unicode_whitespace(line.substr(0, colon)), "content-length")) continue;
    const auto value = parse_unsigned(trim_unicode_whitespace(line.substr(colon + 1)));
    if (!value) return std::unexpected(RequestReadError::invalid_content_length());
    // Repeats must agree: 5 and 5 pass, while 5 and 6 refuse the request, as does any unparsable
    // value.
    if (length && *length != *value) return std::unexpected(RequestReadError::invalid_content_length());
    length = *value;
  }
  return length.value_or(0);
}

HttpRequestAssembler::HttpRequestAssembler() { buffer_.reserve(kHttpInitialBuffer); }

std::expected<std::size_t, RequestReadError> HttpRequestAssembler::next_read_size() const {
  if (!body_start_) {
    if (buffer_.size() > kHttpMaxHeaderBuffer) return std::unexpected(RequestReadError::header_too_large());
    return kHttpReadChunk;
  }
  // The inner min keeps the difference from wrapping; with total 1,000 and 900 buffered the next
  // read asks for 100.
  return std::min(kHttpReadChunk, total_ - std::min(total_, buffer_.size()));
}

std::expected<bool, RequestReadError> HttpRequestAssembler::append(ByteSpan bytes) {
  if (complete_) return true;
  if (body_start_) {
    // Body phase: reads never ask past the total, but a caller may hand more; keep only the request.
    const std::size_t room = total_ - buffer_.size();
    const std::size_t take = std::min(room, bytes.size());
    buffer_.append(reinterpret_cast<const char*>(bytes.data()), take);
    complete_ = buffer_.size() == total_;
    return complete_;
  }

  buffer_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only the new bytes (with the few before them that a terminator could start in) are searched:
  // the rest held neither terminator, so this finds what a search of the whole buffer would, and a
  // client trickling single bytes costs linear time, not quadratic. CR LF CR LF anywhere wins over
  // an earlier LF LF.
  const std::string_view all(buffer_);
  std::size_t header_end = std::string_view::npos;
  std::size_t terminator = 0;
  // Starting 3 bytes back finds a terminator split across reads: with 10 bytes searched ending in
  // \r\n\r, a new \n gives a match at 7.
  if (std::size_t p = all.find("\r\n\r\n", searched_ >= 3 ? searched_ - 3 : 0); p != std::string_view::npos) {
    header_end = p;
    terminator = 4;
  } else if (p = all.find("\n\n", searched_ >= 1 ? searched_ - 1 : 0); p != std::string_view::npos) {
    header_end = p;
    terminator = 2;
  }
  searched_ = buffer_.size();
  if (header_end == std::string_view::npos) return false;

  body_start_ = header_end + terminator;
  const std::string header_text = utf8_lossy(all.substr(0, header_end));
  if (is_bodiless(header_text)) {
    total_ = *body_start_;
    // Anything after the blank line, body or pipelined request, is cut off, and the request is
    // complete at once.
    buffer_.resize(total_);
    complete_ = true;
    return true;
  }
  auto length = parse_content_length(header_text);
  if (!length) return std::unexpected(length.error());
  // Both limits are checked before any body byte is read; a header part over 65,536 bytes leaves
  // less room for the body within 16 MiB + 64 KiB.
  if (*length > kHttpMaxContentLength) return std::unexpected(RequestReadError::payload_too_large());
  const std::uint64_t total = *body_start_ + *length;
  if (total > kHttpMaxRequestBytes) return std::unexpected(RequestReadError::payload_too_large());
  total_ = static_cast<std::size_t>(total);
  // A short request may arrive with its whole body in the same read; bytes past the total are cut
  // here.
  if (buffer_.size() >= total_) {
    buffer_.resize(total_);
    complete_ = true;
  }
  return complete_;
}

RequestReadError HttpRequestAssembler::end_of_stream() const {
  // An end of stream before any byte means a closed connection with no reply; any partial request
  // is incomplete.
  return buffer_.empty() ? RequestReadError::closed_before_request() : RequestReadError::incomplete();
}

std::string HttpRequestAssembler::request_text() const { return utf8_lossy(buffer_); }

std::expected<std::string, RequestReadError> assemble_http_request(std::span<const std::string_view> reads) {
  HttpRequestAssembler assembler;
  for (std::string_view read : reads) {
    auto want = assembler.next_read_size();
    if (!want) return std::unexpected(want.error());
    // A real read brings at most what was asked for; the rest of this piece comes next time.
    while (!read.empty()) {
      // Pieces never exceed what the assembler asked for, so a large read is fed in several
      // appends.
      const std::string_view piece = read.substr(0, *want);
      read.remove_prefix(piece.size());
      auto done = assembler.append(as_bytes(piece));
      if (!done) return std::unexpected(done.error());
      if (*done) return assembler.request_text();
      want = assembler.next_read_size();
      if (!want) return std::unexpected(want.error());
    }
  }
  return std::unexpected(assembler.end_of_stream());
}

}  // namespace veko
