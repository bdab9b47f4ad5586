/*
 * Handles the socket-free half of the seed-directory HTTP/1.1 client: parse_seed_url splits a URL
 * into its parts, build_seed_request turns those parts into the request text, and read_seed_reply
 * turns the bytes read until the connection closed into body text. read_seed_reply splits off the
 * headers, accepts only a 2xx status, and uses is_chunked_response to choose between the raw body
 * and decode_chunked_body. Text conversion with utf8_lossy happens only after de-chunking. No
 * state is shared between calls.
 */
#include "node/cluster/discovery/discovery_http.hpp"

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/int_parse.hpp"
#include "common/text.hpp"

namespace veko {
namespace {

// Lower-cases ASCII only and ignores the locale, so header names compare byte for byte.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Hexadecimal with an optional leading "+", at most 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view s) {
  // After the optional "+" is dropped, nothing left, as with "" or "+", means no value.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit_value(c);
    // Once v exceeds UINT64_MAX >> 4, the next shift would lose high bits. Sixteen hex digits fit;
    // a 17th significant digit fails.
    if (d < 0 || v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace

std::expected<SeedUrl, std::string> parse_seed_url(std::string_view url) {
  // Only the trimmed text is parsed; error messages quote the URL as the caller gave it.
  std::string_view rest = trim_unicode_whitespace(url);
  SeedUrl out;
  if (rest.starts_with("https://")) {
    out.tls = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::unexpected(fmt::format("Esquema HTTP inválido en URL '{}'", url));
  }
  // The authority ends at the first "/"; the path keeps everything after it, query included.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  const std::uint16_t default_port = out.tls ? 443 : 80;
  out.port = default_port;
  std::string_view host = authority;
  // Splits at the first colon, so "x.onion:8080" gives port 8080, and a port above 65535 fails.
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    auto port = parse_unsigned(authority.substr(colon + 1), UINT16_MAX);
    if (!port) return std::unexpected(fmt::format("Puerto inválido en URL '{}': {}", url, port.error().message()));
    out.port = static_cast<std::uint16_t>(*port);
  }
  if (host.empty()) return std::unexpected(fmt::format("Host vacío en URL '{}'", url));
  out.host = std::string(host);
  out.host_header = out.port == default_port ? out.host : fmt::format("{}:{}", out.host, out.port);
  return out;
}

std::string build_seed_request(std::string_view method, const SeedUrl& url, const std::optional<std::string>& body) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", method, url.path, url.host_header,
                                kSeedUserAgent);
  // Content-Length counts the body's bytes, not its characters.
  if (body) req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  // Identity rules out a compressed body. Connection: close makes the reply end when the
  // connection ends, which is how read_seed_reply receives it.
  req += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
  if (body) req += *body;
  return req;
}

bool is_chunked_response(std::string_view headers) {
  // The last line, which may have no newline, is checked before the loop returns false.
  while (true) {
    const std::size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string lower(line);
    for (char& c : lower) c = ascii_lower(c);
    if (lower.find("transfer-encoding:") != std::string::npos && lower.find("chunked") != std::string::npos) return true;
    if (nl == std::string_view::npos) return false;
    headers.remove_prefix(nl + 1);
  }
}

// For example, "4\r\nabcd\r\n0\r\n\r\n" gives "abcd", and "a\r\nxyz" gives "xyz", the cut-short
// chunk as it arrived.
std::string decode_chunked_body(std::string_view body) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::string_view size_line = body.substr(pos, eol - pos);
    // Chunk extensions after ";" are dropped before the hex size is read.
    size_line = trim_unicode_whitespace(size_line.substr(0, size_line.find(';')));
    const auto size = parse_hex_u64(size_line);
    if (!size || *size == 0) break;
    pos = eol + 2;
    // The declared size is the peer's word; only bytes that arrived are ever copied.
    if (body.size() - pos < *size) {
      out.append(body.substr(pos));
      break;
    }
    out.append(body.substr(pos, static_cast<std::size_t>(*size)));
    pos += static_cast<std::size_t>(*size);
    // The CR LF after the chunk data is skipped only when present; otherwise the next size line is
    // searched for right after the data.
    if (body.substr(pos, 2) == "\r\n") pos += 2;
  }
  return out;
}

std::expected<std::string, std::string> read_seed_reply(std::string_view raw, std::string_view url) {
  // CR LF CR LF is plain ASCII, which no replacement of an invalid sequence can create or hide, so
  // the split can be made on the raw bytes and each side converted on its own.
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(fmt::format("Respuesta HTTP incompleta desde {} vía Tor", url));
  const std::string headers = utf8_lossy(raw.substr(0, end));
  const std::string_view raw_body = raw.substr(end + 4);

  // Only the status line's second word is read, as in "HTTP/1.1 204 No Content" giving 204; a
  // missing or non-numeric word counts as 0 and fails.
  std::string_view status_line = std::string_view(headers).substr(0, headers.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  const auto words = split_unicode_whitespace(status_line);
  std::uint64_t status = 0;
  if (words.size() >= 2) status = parse_unsigned(words[1], UINT16_MAX).value_or(0);
  if (status < 200 || status > 299) return std::unexpected(fmt::format("Error HTTP {} vía Tor desde {}", status, url));

  // The chunked check reads the converted headers, but de-chunking runs on the raw bytes so that
  // chunk sizes match what was sent.
  if (is_chunked_response(headers)) return utf8_lossy(decode_chunked_body(raw_body));
  return utf8_lossy(raw_body);
}

}  // namespace veko
