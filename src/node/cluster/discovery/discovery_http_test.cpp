/*
 * Checks the seed-directory HTTP helpers case by case against fixed expectations: URL parsing and
 * its refusal messages, the exact request bytes, chunked-reply detection and decoding, status and
 * body extraction from a raw reply, peer endpoint normalisation, the cap on listed peers, and
 * which seed URLs may authenticate a committee. Each table-driven test runs every case under
 * SCOPED_TRACE, so a failure names its input. Going by the cases, a SeedUrl holds an HTTPS flag,
 * host, port, path and Host header value.
 */
#include "node/cluster/discovery/discovery_http.hpp"

#include <gtest/gtest.h>

#include "node/cluster/discovery/discovery.hpp"
#include "node/cluster/discovery/discovery_committee.hpp"

namespace veko {
namespace {

TEST(SeedUrl, ReadsSchemeHostPortAndPath) {
  struct Case {
    std::string_view url;
    SeedUrl want;
  };
  // The port defaults by scheme (443 or 80), and the Host value carries the port only when it
  // differs from that default: 8443 gives "seed.example:8443", and 443 over http gives
  // "abc.onion:443". A "+81" port reads as 81, and outer blanks are trimmed. Text before the first
  // slash stays in the host, so "u@h" and "h?q=1" are hosts with path "/".
  const Case kCases[] = {
      {"https://seed.example", {true, "seed.example", 443, "/", "seed.example"}},
      {"https://seed.example:443/api/peers", {true, "seed.example", 443, "/api/peers", "seed.example"}},
      {"https://seed.example:8443/x?a=1", {true, "seed.example", 8443, "/x?a=1", "seed.example:8443"}},
      {"http://abc.onion/api/peers", {false, "abc.onion", 80, "/api/peers", "abc.onion"}},
      {"http://abc.onion:443/", {false, "abc.onion", 443, "/", "abc.onion:443"}},
      {"http://h:+81", {false, "h", 81, "/", "h:81"}},
      {"  http://h/p  ", {false, "h", 80, "/p", "h"}},
      {"http://u@h/p", {false, "u@h", 80, "/p", "u@h"}},
      {"http://h?q=1", {false, "h?q=1", 80, "/", "h?q=1"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = parse_seed_url(c.url);
    // ASSERT stops the case before *got is dereferenced on failure, and the streamed error shows
    // why parsing failed.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SeedUrl, RefusalsQuoteTheUrlAsGiven) {
  struct Case {
    std::string_view url, error;
  };
  constexpr Case kCases[] = {
      {"HTTPS://seed.example/", "Esquema HTTP inválido en URL 'HTTPS://seed.example/'"},
      {"ftp://seed.example/", "Esquema HTTP inválido en URL 'ftp://seed.example/'"},
      {"seed.example", "Esquema HTTP inválido en URL 'seed.example'"},
      {" https://h:/ ", "Puerto inválido en URL ' https://h:/ ': cannot parse integer from empty string"},
      {"https://h:x1/", "Puerto inválido en URL 'https://h:x1/': invalid digit found in string"},
      {"https://h:65536/", "Puerto inválido en URL 'https://h:65536/': number too large to fit in target type"},
      {"http://[::1]:80/", "Puerto inválido en URL 'http://[::1]:80/': invalid digit found in string"},
      {"https:///api", "Host vacío en URL 'https:///api'"},
      {"http://:80/", "Host vacío en URL 'http://:80/'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto got = parse_seed_url(c.url);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
  // The port is read before the host is looked at.
  EXPECT_EQ(parse_seed_url("http://:x/").error(), "Puerto inválido en URL 'http://:x/': invalid digit found in string");
}

TEST(SeedRequest, ExactBytes) {
  const SeedUrl url = *parse_seed_url("https://seed.example:8443/api/peers?x=1");
  // A GET with no body sends no Content-Type or Content-Length. Header order is fixed, and the
  // Host line uses the SeedUrl's Host value.
  EXPECT_EQ(build_seed_request("GET", url, std::nullopt),
            "GET /api/peers?x=1 HTTP/1.1\r\n"
            "Host: seed.example:8443\r\n"
            "User-Agent: Veko-Node-Discovery/1.0\r\n"
            "Accept-Encoding: identity\r\n"
            "Connection: close\r\n"
            "\r\n");
  // Content-Length counts bytes, not characters: {"a":"ñ"} has 9 characters, but ñ takes two bytes
  // in UTF-8, so the length is 10.
  EXPECT_EQ(build_seed_request("POST", url, std::string(R"({"a":"ñ"})")),
            "POST /api/peers?x=1 HTTP/1.1\r\n"
            "Host: seed.example:8443\r\n"
            "User-Agent: Veko-Node-Discovery/1.0\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 10\r\n"
            "Accept-Encoding: identity\r\n"
            "Connection: close\r\n"
            "\r\n"
            R"({"a":"ñ"})");
}

// The header name matches in any case, and "chunked" may sit anywhere in a comma list. A space
// before the colon means no match. "chunked" counts only on the Transfer-Encoding line.
TEST(ChunkedResponse, RecognisedByAnyLineInAnyCase) {
  EXPECT_TRUE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked"));
  EXPECT_TRUE(is_chunked_response("HTTP/1.1 200 OK\r\ntransfer-encoding:gzip, chunked\r\nX: y"));
  EXPECT_FALSE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked"));
  EXPECT_FALSE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nX-Note: chunked"));
  EXPECT_FALSE(is_chunked_response(""));
}

TEST(ChunkedBody, DecodesWhatCanBeReadAndStops) {
  struct Case {
    std::string_view name;
    std::string body, want;
  };
  // Sizes are hexadecimal. Text after ';' is ignored, and blanks and a '+' around a size are
  // allowed. Decoding ends at a zero size, a bad or overflowing size line, or the end of input,
  // and keeps what it has read. Trace of the CR LF case: size 2 takes "ab", then "1\r\n" is read
  // as the next size, so 1 takes "c", giving "abc".
  const Case kCases[] = {
      {"chunks, an extension and the last chunk", "4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"upper-case size, plus sign, blanks", "A\r\n0123456789\r\n +2 \r\nab\r\n0\r\n", "0123456789ab"},
      {"trailer after the last chunk ignored", "1\r\nx\r\n0\r\nX-T: 1\r\n\r\n", "x"},
      {"declared 10, 3 arrived", "a\r\nabc", "abc"},
      {"size line not hexadecimal", "2\r\nab\r\nzz\r\ncd\r\n", "ab"},
      {"size above 64 bits", "2\r\nab\r\n10000000000000000\r\ncd\r\n", "ab"},
      {"no CR LF at all", "4Wiki", ""},
      {"empty", "", ""},
      {"data not followed by CR LF: read as the next size line", "2\r\nab1\r\nc\r\n", "abc"},
      {"raw 0xFF bytes kept as bytes", "3\r\n\xFF\xFE\xFF\r\n0\r\n", "\xFF\xFE\xFF"},
      {"a chunk ends inside a character", "1\r\n\xC3\r\n1\r\n\xB1\r\n0\r\n", "\xC3\xB1"},
      {"huge declared size", "ffffffffffffffff\r\nabc", "abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_chunked_body(c.body), c.want);
  }
}

TEST(SeedReply, StatusBodyAndChunking) {
  const std::string_view url = "http://x/api";
  struct Case {
    std::string_view name;
    std::string raw;
    bool ok;
    std::string want;  // body or error
  };
  // Any 2xx status passes (299 too). Other statuses fail and report their number, and a
  // non-numeric status reports 0. A reply without a blank line is incomplete. The body is
  // everything after the headers, whatever Content-Length says. Chunk sizes count raw bytes, and
  // bytes are checked only after the chunks are joined. So a sequence split across two chunks
  // comes out whole, while a stray byte is replaced.
  const Case kCases[] = {
      {"200 with body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, "hi"},
      {"Content-Length is not used", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nhello", true, "hello"},
      {"204 empty", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
      {"status line only, LF ends", "HTTP/1.0 299 X\n\r\n\r\nb", true, "b"},
      {"301 not followed", "HTTP/1.1 301 Moved\r\nLocation: /y\r\n\r\n", false, "Error HTTP 301 vía Tor desde http://x/api"},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\nno", false, "Error HTTP 404 vía Tor desde http://x/api"},
      {"status word not a number", "HTTP/1.1 OK\r\n\r\nx", false, "Error HTTP 0 vía Tor desde http://x/api"},
      {"no blank line", "HTTP/1.1 200 OK\r\nX: y\r\n", false, "Respuesta HTTP incompleta desde http://x/api vía Tor"},
      {"nothing", "", false, "Respuesta HTTP incompleta desde http://x/api vía Tor"},
      {"chunked, sizes count raw bytes",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n\xC3\xB1" "a\r\n2\r\n\xFF\xC3\r\n1\r\n\xB1\r\n0\r\n\r\n",
       true, "\xC3\xB1" "a\xEF\xBF\xBD\xC3\xB1"},
      {"invalid bytes replaced", "HTTP/1.1 200 OK\r\n\r\na\xE2\x82z\xF0\x9F\x98", true,
       "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = read_seed_reply(c.raw, url);
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

TEST(NormalizePeerEndpoint, EdgeCases) {
  struct Case {
    std::string_view in, want;
  };
  constexpr Case kCases[] = {
      {"1.2.3.4", "1.2.3.4:9001"},
      {"http://abc.onion/", "abc.onion:9001"},
      {"https://abc.onion:9150", "abc.onion:9150"},
      {"http://http://host", "host:9001"},
      {"https://https://host/", "host:9001"},
      {"http://https://host", "https://host"},
      {"HTTP://host", "HTTP://host"},
      {"/", ""},
      {"   ", ""},
      {"http://", ""},
      {"http:///", ""},
      {"host//", "host/:9001"},
      {"  [::1]:7000 ", "[::1]:7000"},
      {"{}", "{}:9001"},
      {"\xFF", "\xFF:9001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_peer_endpoint(c.in), c.want);
  }
}

TEST(SeedPeerLines, AtMost50000EndpointsOfAnyLength) {
  // 50,001 distinct lines, fed through a recording client; a quadratic repeat test would take minutes.
  class Lines : public SeedClient {
   public:
    std::expected<std::string, std::string> get(std::string_view, bool) const override {
      std::string text;
      // The "<=" bound yields one line past the cap: h0:1 through h50000:1, 50,001 in all.
      for (std::size_t i = 0; i <= kSeedMaxListEntries; ++i) text += fmt::format("h{}:1\n", i);
      return text;
    }
  };
  const Lines client{};
  auto got = fetch_seed_peers(client, "http://x/", false);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), kSeedMaxListEntries);
  // The last kept entry is h49999:1, so the cap drops entries from the end of the list and keeps
  // its head.
  EXPECT_EQ(got->back(), fmt::format("h{}:1", kSeedMaxListEntries - 1));
}

TEST(CommitteeSeedUrl, OnlyAuthenticatedTransports) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  constexpr Case kCases[] = {
      {"https://seed.example/api/peers", true},
      {"HTTPS://seed.example/api/peers", true},
      {" https://seed.example ", true},
      {"http://abcdef.onion/api/peers", true},
      {"http://ABCDEF.ONION:80/api/peers", true},
      {"http://127.0.0.1:8080/api/peers", true},
      {"http://127.9.9.9/api/peers", true},
      {"http://[::1]:8080/api/peers", true},
      {"http://seed.example/api/peers", false},
      {"http://seed.example/x.onion", false},
      {"http://seed.example?.onion", false},
      {"http://abc.onion@seed.example/", false},
      {"http://abc.onion.seed.example/", false},
      {"http://.onion/", false},
      {"http://localhost:8080/", false},
      {"http://10.0.0.1/", false},
      {"http://127.0.0.1.example/", false},
      {"ftp://seed.example/", false},
      {"seed.example", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(seed_url_authenticates_committee(c.url), c.ok);
  }
}

}  // namespace
}  // namespace veko
