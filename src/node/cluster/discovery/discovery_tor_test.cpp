// The Tor way: SOCKS5 against a scripted proxy, then the whole exchange through microsocks to the
// Python fake seed directory (plain and TLS), all inside the test's own network namespace.

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "node/cluster/discovery/discovery.hpp"
#include "node/cluster/discovery/discovery_records.hpp"
#include "node/cluster/discovery/discovery_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using namespace std::string_literals;
using testing::FakeSeed;
using testing::http_reply;
using testing::Microsocks;
using testing::ScriptedProxy;
using testing::SeedRoute;

// Builds a route that answers with fixed bytes and uses no fill, trickle or hold.
SeedRoute route(std::string path, std::string head) {
  SeedRoute r;
  r.path = std::move(path);
  r.head = std::move(head);
  return r;
}

// Builds a client that tries only the given proxy, with a 400 ms probe, instead of TOR_PROXY and
// the fixed local ports; trust_pem, when given, takes the place of the built-in roots for HTTPS.
SeedClient tor_client(const SocketAddr& proxy, std::optional<std::string> trust_pem = std::nullopt,
                      TimeScale scale = {}) {
  SeedTransportOptions o;
  o.proxy_candidates = std::vector<ProxyCandidate>{{proxy, std::chrono::milliseconds(400)}};
  o.trust_pem = std::move(trust_pem);
  o.scale = scale;
  return SeedClient(std::move(o));
}

TEST(SeedSocks5, ScriptedProxySeesGreetingAndConnectByName) {
  ScriptedProxy::Script script;
  script.http_reply = http_reply(200, "a:1");
  ScriptedProxy proxy(script);
  const SeedClient client = tor_client(proxy.address());
  // http_via_tor is called directly with the proxy, so no probe connection reaches this proxy,
  // which serves only one connection, before the real exchange.
  EXPECT_EQ(client.http_via_tor(proxy.address(), "GET", "http://127.0.0.1:8080/api/peers", std::nullopt), "a:1");
  EXPECT_EQ(proxy.greeting(), "\x05\x01\x00"s);
  // ATYP 3: the address goes as a name of 9 bytes, then port 8080 big-endian.
  EXPECT_EQ(proxy.connect_request(), "\x05\x01\x00\x03\x09" "127.0.0.1" "\x1f\x90"s);
  EXPECT_EQ(proxy.http_request(),
            "GET /api/peers HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: Veko-Node-Discovery/1.0\r\n"
            "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

// Each case scripts the proxy's replies up to the step under test and checks the exact error text,
// or, when want starts with "=", the body returned.
TEST(SeedSocks5, EachStepFailsWithItsText) {
  const std::string ok_body = http_reply(200, "ok");
  struct Case {
    std::string_view name;
    std::string method_reply, connect_reply, http;
    std::string url;
    std::string want;  // error text, or "=body"
  };
  // A short reply ends when the proxy closes its socket, which the client reads as early eof. A
  // version-4 reply head is reported with the same CONNECT text as a refusal, carrying the reply
  // code 0x00.
  const Case kCases[] = {
      {"method 05 02", "\x05\x02"s, "", "", "http://h/", "Proxy SOCKS5 rechazó autenticación anónima"},
      {"method cut short", "\x05"s, "", "", "http://h/", "Error leyendo saludo SOCKS5: early eof"},
      {"host of 256 bytes, after the greeting", "\x05\x00"s, "", "", "http://" + std::string(256, 'h') + "/",
       "Host excede límite SOCKS5 de 255 bytes"},
      {"reply code 4 for port 443", "\x05\x00"s, "\x05\x04\x00\x01"s, "", "https://h/", "Error SOCKS5 CONNECT hacia h:443 (0x04)"},
      {"reply version 4", "\x05\x00"s, "\x04\x00\x00\x01"s, "", "http://h:81/", "Error SOCKS5 CONNECT hacia h:81 (0x00)"},
      {"reply head cut short", "\x05\x00"s, "\x05\x00"s, "", "http://h/", "Error leyendo respuesta CONNECT SOCKS5: early eof"},
      {"address type 2", "\x05\x00"s, "\x05\x00\x00\x02"s, "", "http://h/", "Tipo BND.ADDR SOCKS5 desconocido: 0x02"},
      {"IPv4 address cut short", "\x05\x00"s, "\x05\x00\x00\x01\x7f\x00"s, "", "http://h/", "Error BND.ADDR IPv4: early eof"},
      {"domain length missing", "\x05\x00"s, "\x05\x00\x00\x03"s, "", "http://h/", "Error len BND.ADDR: early eof"},
      {"domain cut short", "\x05\x00"s, "\x05\x00\x00\x03\x05" "ab"s, "", "http://h/", "Error BND.ADDR dominio: early eof"},
      {"IPv6 address cut short", "\x05\x00"s, "\x05\x00\x00\x04"s + std::string(10, '\0'), "", "http://h/",
       "Error BND.ADDR IPv6: early eof"},
      {"empty domain, then the port", "\x05\x00"s, "\x05\x00\x00\x03\x00\x00\x50"s, ok_body, "http://h/", "=ok"},
      {"IPv6 address", "\x05\x00"s, "\x05\x00\x00\x04"s + std::string(18, '\0'), ok_body, "http://h/", "=ok"},
      {"host no TLS name can hold", "\x05\x00"s, "\x05\x00\x00\x01\x7f\x00\x00\x01\x01\xbb"s, "", "https://a!b/",
       "Nombre TLS inválido 'a!b'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh proxy, since a proxy serves only one connection.
    ScriptedProxy proxy({c.method_reply, c.connect_reply, c.http});
    auto got = tor_client(proxy.address()).http_via_tor(proxy.address(), "GET", c.url, std::nullopt);
    if (c.want.starts_with('=')) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want.substr(1));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
    // For the 256-byte host, encoding fails before anything is sent, so the proxy records a
    // greeting but no CONNECT bytes.
    if (c.name.starts_with("host of 256")) {
      EXPECT_EQ(proxy.connect_request(), "");
    }
  }
}

TEST(SeedSocks5, ProxyThatRefusesTheConnection) {
  // A port just reported free has no listener, so the connect gets a refusal rather than a
  // time-out.
  const SocketAddr nobody = SocketAddr::v4({127, 0, 0, 1}, testing::free_loopback_port());
  auto got = tor_client(nobody).http_via_tor(nobody, "GET", "http://h/", std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), fmt::format("Fallo conectando al proxy Tor SOCKS5 {}: Connection refused", nobody));
}

// Each test gets its own microsocks and a temporary folder for the fake seed.
class SeedThroughMicrosocks : public testing::TempDirTest {
 protected:
  Microsocks socks_;
};

// The node's own client, which finds microsocks through TOR_PROXY.
TEST_F(SeedThroughMicrosocks, SeedReceivesExactlyTheGetAndPostTexts) {
  FakeSeed seed(dir() / "seed", {route("/api/peers", http_reply(200, R"({"peers":["a:1"]})")),
                                 route("/register", http_reply(200, "ok"))});
  ::setenv("TOR_PROXY", socks_.address().to_string().c_str(), 1);
  // Clears TOR_PROXY even when an assertion returns early, so the variable does not leak into
  // later tests.
  struct Unset {
    ~Unset() { ::unsetenv("TOR_PROXY"); }
  } unset;
  // The free function goes through the default client, which reads TOR_PROXY on every probe and
  // tries it before 9050 and 9150.
  EXPECT_EQ(probe_tor_proxy(), socks_.address());
  // A proxy answered, so even a plain-http URL that is not an onion goes through it.
  EXPECT_EQ(fetch_seed_peers(seed.url("/api/peers"), false), std::vector<std::string>{"a:1"});

  // A real ML-DSA-87 public key from a fixed seed is 5184 hex characters (2592 bytes), so the body
  // is far longer than the short test key.
  auto keys = MlDsa87KeyPair::from_seed(Bytes(64, 7));
  ASSERT_TRUE(keys.has_value());
  const std::string real_key = hex_encode(keys->public_key().bytes());
  ASSERT_EQ(real_key.size(), 5184u);
  // Two registrations follow the GET, so the log must hold exactly three requests, in order.
  EXPECT_TRUE(register_with_seed(seed.url("/register"), "abc.onion:9001", "0a1b", 1, false).has_value());
  EXPECT_TRUE(register_with_seed(seed.url("/register"), "abc.onion:9001", real_key, 1, false).has_value());

  const std::vector<std::string> got = seed.requests();
  ASSERT_EQ(got.size(), 3u);
  const std::string host = fmt::format("127.0.0.1:{}", seed.port());
  EXPECT_EQ(got[0], "GET /api/peers HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: Veko-Node-Discovery/1.0\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
  const auto post = [&](std::string_view body) {
    return fmt::format(
        "POST /register HTTP/1.1\r\nHost: {}\r\nUser-Agent: Veko-Node-Discovery/1.0\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n{}",
        host, body.size(), body);
  };
  EXPECT_EQ(got[1], post(R"({"onion":"abc.onion:9001","validator_key":"0a1b","weight":1})"));
  const std::string real_body = R"({"onion":"abc.onion:9001","validator_key":")" + real_key + R"(","weight":1})";
  // 5184 key characters plus 56 characters of JSON around them give 5240, the Content-Length that
  // the second POST has to carry.
  EXPECT_EQ(real_body.size(), 5240u);
  EXPECT_EQ(got[2], post(real_body));
}

TEST_F(SeedThroughMicrosocks, StatusChunkingAndBodies) {
  const std::string chunked_payload = R"({"peers":["a:1","b:2"]})";
  // The 23-byte payload goes out as a 7-byte chunk with a lowercase hex size and a 16-byte chunk
  // sized "10" with an extension, then the zero chunk; the peers parse only if the client handles
  // both hex cases and skips the extension.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", 7) +
                              chunked_payload.substr(0, 7) + "\r\n" +
                              fmt::format("{:X};ext=1\r\n", chunked_payload.size() - 7) + chunked_payload.substr(7) +
                              "\r\n0\r\n\r\n";
  FakeSeed seed(dir() / "seed", {route("/moved", http_reply(301, "", "Location: /x\r\n")),
                                 route("/missing", http_reply(404, "no")), route("/chunked", chunked),
                                 route("/empty", "HTTP/1.1 204 No Content\r\n\r\n")});
  const SeedClient client = tor_client(socks_.address());
  const std::string moved = seed.url("/moved");
  // The redirect is not followed; the 301 becomes an error that names the URL.
  EXPECT_EQ(client.get(moved, false), std::unexpected("Error HTTP 301 vía Tor desde " + moved));
  const std::string missing = seed.url("/missing");
  EXPECT_EQ(register_with_seed(client, missing, "abc.onion:9001", "0a1b", 1, false),
            std::unexpected("Error HTTP 404 vía Tor desde " + missing));
  EXPECT_EQ(fetch_seed_peers(client, seed.url("/chunked"), false), (std::vector<std::string>{"a:1", "b:2"}));
  // A 204 with no body gives an empty string, not an error.
  EXPECT_EQ(client.get(seed.url("/empty"), false), "");
}

TEST_F(SeedThroughMicrosocks, HttpsTrustsOnlyItsRoots) {
  const testing::TestCa& ca = testing::test_ca();
  // The server uses the test CA's pair, and the "*" route answers every path.
  FakeSeed seed(dir() / "seed", {route("*", http_reply(200, R"(["x.onion:9001"])"))},
                std::make_pair(ca.server_cert, ca.server_key));
  const std::string url = seed.url("/api/peers");

  EXPECT_EQ(fetch_seed_peers(tor_client(socks_.address(), ca.ca_text), url, false),
            std::vector<std::string>{"x.onion:9001"});
  ASSERT_EQ(seed.requests().size(), 1u);
  EXPECT_TRUE(seed.requests()[0].starts_with("GET /api/peers HTTP/1.1\r\nHost: 127.0.0.1:"));

  // The built-in roots do not include the test authority.
  auto refused = tor_client(socks_.address()).get(url, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Error enviando HTTPS vía Tor a " + url + ": ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();
  // A plain server never answers the handshake; the read time-out (1 s here) ends the wait.
  FakeSeed plain(dir() / "plain", {route("*", http_reply(200, "x"))});
  // The same host and port form with only the scheme changed, so the client speaks TLS to a plain
  // HTTP server.
  const std::string pretend = fmt::format("https://127.0.0.1:{}/", plain.port());
  auto garbled = tor_client(socks_.address(), ca.ca_text, TimeScale::divided_by(20)).get(pretend, false);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_TRUE(garbled.error().starts_with("Error enviando HTTPS vía Tor a " + pretend + ": ")) << garbled.error();
}

// The process's peak resident size (VmHWM) in KiB, and its reset (writing 5 to clear_refs).
std::size_t peak_rss_kib() {
  // VmHWM is given in kB; stoul skips the leading spaces and stops at " kB".
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Time limits at 1/20: each read 1 s, the whole exchange 3 s.
constexpr std::uint32_t kScale = 20;

TEST_F(SeedThroughMicrosocks, ReplySizeAndTimeAreBounded) {
  constexpr std::int64_t k11MiB = 11 * 1024 * 1024;
  // The big reply declares its full length, while the endless one sends no length and never ends.
  SeedRoute big = route("/big", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", k11MiB));
  big.fill = k11MiB;
  SeedRoute endless = route("/endless", "HTTP/1.1 200 OK\r\n\r\n");
  endless.fill = -1;
  // A byte every 2 s (0.1 s here) and never the end.
  SeedRoute trickle = route("/trickle", "HTTP/1.1 200 OK\r\n\r\n");
  trickle.fill = -1;
  // 2000 / 20 gives 100 ms between bytes, far inside the 1 s read time-out, so only the
  // whole-exchange deadline can end this reply.
  trickle.trickle_ms = 2000 / kScale;
  // The whole reply, then the connection stays open: one read time-out, then the reply as usual.
  SeedRoute held = route("/held", http_reply(200, "a:1"));
  held.hold = true;
  FakeSeed seed(dir() / "seed", {big, endless, trickle, held});
  const SeedClient client = tor_client(socks_.address(), std::nullopt, TimeScale::divided_by(kScale));

  // Without the cap, the endless body would fill memory at loopback speed until the deadline.
  reset_peak_rss();
  const std::size_t before = peak_rss_kib();
  // Both replies must stop at the cap with the same error, whether or not a length was announced.
  for (std::string_view path : {"/big", "/endless"}) {
    const std::string url = seed.url(path);
    EXPECT_EQ(client.get(url, false), std::unexpected("Error al leer cuerpo de respuesta desde " + url + ": supera 10 MiB"));
  }
  // Peak growth has to stay under 48 MiB across both replies: each stops just past the cap, and
  // its buffer is freed before the next one starts.
  EXPECT_LT(peak_rss_kib() - before, 48u * 1024);

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto cut = client.get(seed.url("/trickle"), false);
  auto took = Clock::now() - start;
  // The exchange limit at this scale is 60 / 20 = 3 s, so the call has to end close to 3 s.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
  // What arrived before the deadline is the reply: the status line and some of the body.
  ASSERT_TRUE(cut.has_value()) << cut.error();
  // The reply is cut off by the deadline, not rejected: the plain read returns what it has on a
  // time-out, and the body then holds only fill bytes.
  EXPECT_EQ(cut->find_first_not_of('a'), std::string::npos);

  start = Clock::now();
  EXPECT_EQ(client.get(seed.url("/held"), false), "a:1");
  took = Clock::now() - start;
  // hold keeps the socket open after the full reply, so the client waits one read time-out (20 /
  // 20 = 1 s) before returning it; the upper bound shows it did not wait out the 3 s deadline.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(2900));
}

}  // namespace
}  // namespace veko
