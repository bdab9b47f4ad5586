#pragma once
// The socket-free half of the seed-directory client's own HTTP/1.1 (the Tor way): reading the URL,
// the request text, and the reading of a reply that ends where the connection ends. The
// seed directory's replies are hostile bytes; nothing here trusts a length it declares.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace veko {

inline constexpr std::string_view kSeedUserAgent = "Veko-Node-Discovery/1.0";
// The largest reply body the seed directory may send; the Tor way, which reads the headers as well,
// allows kSeedMaxBodyBytes + kSeedMaxHeaderBytes bytes in all.
inline constexpr std::size_t kSeedMaxBodyBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kSeedMaxHeaderBytes = 64 * 1024;

// A URL as the Tor way reads it.
struct SeedUrl {
  bool tls = false;
  std::string host;         // the text between the scheme and the first ":" or "/"; may hold "@"
  std::uint16_t port = 0;   // 443 with TLS, 80 without, unless the URL names one
  std::string path;         // from the first "/" after the scheme (query included), else "/"
  std::string host_header;  // host alone on the default port, else "host:port"
  bool operator==(const SeedUrl&) const = default;
};

// White space around the URL is ignored. Errors (the caller's URL untrimmed): "Esquema HTTP
// inválido en URL '{}'" (scheme other than exactly "https://" or "http://"), "Puerto inválido en
// URL '{}': {reason}", "Host vacío en URL '{}'". A bracketed IPv6 host splits at its first colon
// and fails on the port: the Tor way reaches names, not addresses.
[[nodiscard]] std::expected<SeedUrl, std::string> parse_seed_url(std::string_view url);

// The request, every line ended by CR LF: request line, Host, User-Agent, then Content-Type and
// Content-Length when there is a body, Accept-Encoding: identity, Connection: close, an empty line
// and the body.
std::string build_seed_request(std::string_view method, const SeedUrl& url, const std::optional<std::string>& body);

// True when a line of the header section (lower-cased, trailing CR removed) holds both
// "transfer-encoding:" and "chunked".
bool is_chunked_response(std::string_view headers);

// Chunked transfer coding over the raw body bytes (before any conversion to text, so chunk sizes
// count the bytes the server sent). Never fails: it stops at the first size line it cannot read, a
// size of 0, or a missing CR LF, and returns what it gathered; a chunk cut short gives what arrived.
std::string decode_chunked_body(std::string_view body);

// The reply bytes read to the end of the connection, turned into the body text: "Respuesta HTTP
// incompleta desde {url} vía Tor" without a blank line after the headers, "Error HTTP {status} vía
// Tor desde {url}" for a status outside 200-299 (an unreadable status counts as 0), else the body,
// de-chunked when the headers say so, as text with each invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::expected<std::string, std::string> read_seed_reply(std::string_view raw, std::string_view url);

}  // namespace veko
