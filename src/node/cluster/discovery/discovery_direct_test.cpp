// The direct way (no proxy answers): libcurl against the Python fake seed directory on loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "node/cluster/discovery/discovery.hpp"
#include "node/cluster/discovery/discovery_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::FakeSeed;
using testing::http_reply;
using testing::SeedRoute;
using Strings = std::vector<std::string>;

// A path of "*" is used below to serve every request path.
SeedRoute route(std::string path, std::string head) {
  SeedRoute r;
  r.path = std::move(path);
  r.head = std::move(head);
  return r;
}

// No proxy candidates: every request goes direct.
SeedClient direct_client() {
  // emplace() gives an engaged, empty candidate list.
  SeedTransportOptions o;
  o.proxy_candidates.emplace();
  return SeedClient(std::move(o));
}

// The body of a request the fake seed directory logged.
std::string body_of(const std::string& request) {
  // Splits at the first blank line, as an HTTP request has; a request with no blank line gives an
  // empty body.
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class SeedDirect : public testing::TempDirTest {
 protected:
  // The seed is created on the first call only; routes passed on later calls are ignored, so tests
  // change replies with set_routes.
  FakeSeed& seed(std::vector<SeedRoute> routes = {}) {
    if (!seed_) seed_.emplace(dir() / "seed", std::move(routes));
    return *seed_;
  }
  std::optional<FakeSeed> seed_;
  // One direct client is shared by every request in a test.
  const SeedClient client_ = direct_client();
};

TEST_F(SeedDirect, PeerListInItsThreeForms) {
  FakeSeed& s = seed({
      route("/payload", http_reply(200, R"({"network":"main","peers":["a:1","http://b/"],"validators":[{"onion":"v.onion"}]})")),
      route("/array", http_reply(200, R"(["x.onion:9001", "1.2.3.4"])")),
      route("/lines", http_reply(200, "a:1\r\n# comment\n\n// note\n  b  \n")),
  });
  EXPECT_EQ(fetch_seed_peers(client_, s.url("/payload"), false), (Strings{"a:1", "b:9001", "v.onion:9001"}));
  EXPECT_EQ(fetch_seed_peers(client_, s.url("/array"), false), (Strings{"x.onion:9001", "1.2.3.4:9001"}));
  EXPECT_EQ(fetch_seed_peers(client_, s.url("/lines"), false), (Strings{"a:1", "b:9001"}));
  // Each request carries the User-Agent.
  for (const std::string& r : s.requests()) EXPECT_NE(r.find("User-Agent: Veko-Node-Discovery/1.0\r\n"), std::string::npos);
}

// One reply read as a peer list and as a committee.
TEST_F(SeedDirect, RepliesReadAsPeersAndAsCommittee) {
  using Entry = DiscoveryValidatorEntry;
  struct Case {
    std::string_view name;
    std::string body;
    Strings peers;
    std::vector<Entry> validators;
  };
  // An entry that names both "onion" and "peer" makes the whole JSON reading fail, so the raw body
  // becomes a single peer line and no validators are returned.
  const std::string dup_alias = R"({"peers":["a:1"],"validators":[{"onion":"x:1","peer":"y:2"}]})";
  // Without endpoints this reply falls back to plain lines: each trimmed line is a peer, and
  // ":9001" is added only to lines with no colon, such as "{" and "}".
  const std::string pretty = "{\n  \"peers\": [],\n  \"network\": \"main\"\n}";
  // A weight that is negative or written with a decimal point, even 1.0, and an array entry of 2
  // or 4 items each reject the whole JSON reading and fall back to lines. Only the array of 3
  // becomes a validator entry with its key and weight.
  const Case kCases[] = {
      {"peers and validators.peer, repeats dropped",
       R"({"peers":["a:1","a:1","b:2"],"validators":[{"peer":"c.onion"}]})",
       {"a:1", "b:2", "c.onion:9001"},
       {{"c.onion", {}, {}}}},
      {"array of strings", R"([" x.onion:9001 ", "https://y.onion/", "x.onion:9001"])", {"x.onion:9001", "y.onion:9001"}, {}},
      {"plain lines with #", "a:1\n#b:2\nc:3\n", {"a:1", "c:3"}, {}},
      {"payload without endpoints goes to the lines", R"({"peers":[]})", {R"({"peers":[]})"}, {}},
      {"empty object", "{}", {"{}:9001"}, {}},
      {"pretty-printed JSON without endpoints", pretty, {"{:9001", "\"peers\": [],", "\"network\": \"main\"", "}:9001"}, {}},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"validators":[{"onion":"v.onion:1","validator_key":"0a"}]})", {"v.onion:1"}, {}},
      {"duplicate alias", dup_alias, {dup_alias}, {}},
      {"weight -1", R"({"validators":[{"onion":"x:1","weight":-1}]})", {R"({"validators":[{"onion":"x:1","weight":-1}]})"}, {}},
      {"weight 1.5", R"({"validators":[{"onion":"x:1","weight":1.5}]})", {R"({"validators":[{"onion":"x:1","weight":1.5}]})"}, {}},
      {"weight 1.0", R"({"validators":[{"onion":"x:1","weight":1.0}]})", {R"({"validators":[{"onion":"x:1","weight":1.0}]})"}, {}},
      {"entry array of 3", R"({"validators":[["x.onion:9001","0a1b",2]]})", {"x.onion:9001"}, {{"x.onion:9001", "0a1b", 2}}},
      {"entry array of 2", R"({"validators":[["x.onion:9001","0a1b"]]})", {R"({"validators":[["x.onion:9001","0a1b"]]})"}, {}},
      {"entry array of 4", R"({"validators":[["x:1","0a1b",2,3]]})", {R"({"validators":[["x:1","0a1b",2,3]]})"}, {}},
      {"only white space", " \r\n\t", {}, {}},
  };
  FakeSeed& s = seed();
  // Each reply is read both ways, as a peer list and as a committee, on the same route.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    s.set_routes({route("*", http_reply(200, c.body))});
    auto peers = fetch_seed_peers(client_, s.url("/api/peers"), false);
    ASSERT_TRUE(peers.has_value()) << peers.error();
    EXPECT_EQ(*peers, c.peers);
    auto validators = fetch_seed_validators(client_, s.url("/api/peers"), false);
    ASSERT_TRUE(validators.has_value()) << validators.error();
    EXPECT_EQ(*validators, c.validators);
  }
}

TEST_F(SeedDirect, PendingTransactions) {
  FakeSeed& s = seed();
  struct Case {
    std::string body;
    std::size_t count;
  };
  // Only entries with raw_tx are counted; null, a missing list, an entry without raw_tx and
  // non-JSON text all give an empty list rather than an error.
  const Case kCases[] = {
      {R"({"transactions":[{"tx_hash":"h","raw_tx":"00ff","amount":1.5},{"raw_tx":"01"}]})", 2},
      {R"({"transactions":null})", 0},
      {R"({})", 0},
      {R"({"transactions":[{"amount":"1"}]})", 0},
      {"not json", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    s.set_routes({route("*", http_reply(200, c.body))});
    auto txs = fetch_seed_pending_txs(client_, s.url("/api/tx"), false);
    ASSERT_TRUE(txs.has_value()) << txs.error();
    EXPECT_EQ(txs->size(), c.count);
    if (c.count == 2) {
      EXPECT_EQ((*txs)[0].raw_tx, "00ff");
    }
  }
}

// Statuses 404 and 500 fail with the transport's prefixed error. A 302 is returned as a normal
// reply, and a 0xFF byte becomes the replacement character EF BF BD.
TEST_F(SeedDirect, StatusOf400AndAboveFails) {
  FakeSeed& s = seed({route("/missing", http_reply(404, "no")), route("/broken", http_reply(500, "")),
                      route("/moved", http_reply(302, "a:1", "Location: http://127.0.0.1:1/\r\n")),
                      route("/bad-bytes", http_reply(200, "a\xFF:1"))});
  for (std::string_view path : {"/missing", "/broken"}) {
    const std::string url = s.url(path);
    auto got = client_.get(url, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Fallo en petición HTTP a " + url + ": ")) << got.error();
  }
  // A redirect is not followed, and its body is the reply.
  EXPECT_EQ(client_.get(s.url("/moved"), false), "a:1");
  EXPECT_EQ(client_.get(s.url("/bad-bytes"), false), "a\xEF\xBF\xBD:1");
}

TEST_F(SeedDirect, BodyOfAtMost10MiB) {
  // Exactly 10 MiB passes. One byte more fails, and so does the endless route, which sends no
  // Content-Length; both fail with the same size error.
  constexpr std::int64_t kMax = 10 * 1024 * 1024;
  SeedRoute exact = route("/exact", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMax));
  exact.fill = kMax;
  SeedRoute over = route("/over", fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kMax + 1));
  over.fill = kMax + 1;
  SeedRoute endless = route("/endless", "HTTP/1.1 200 OK\r\n\r\n");
  endless.fill = -1;
  FakeSeed& s = seed({exact, over, endless});

  auto got = client_.get(s.url("/exact"), false);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), static_cast<std::size_t>(kMax));
  for (std::string_view path : {"/over", "/endless"}) {
    const std::string url = s.url(path);
    EXPECT_EQ(client_.get(url, false), std::unexpected("Error al leer cuerpo de respuesta desde " + url + ": supera 10 MiB"));
  }
}

// With no proxy, three requests fail before any connection: tor_only, an onion host written in
// capitals, and a tor_only registration. The empty request log and the final direct success show
// that the server was reachable all along.
TEST_F(SeedDirect, WithoutProxyOnionAndTorOnlyNeverGoDirect) {
  FakeSeed& s = seed({route("*", http_reply(200, "a:1"))});
  const std::string url = s.url("/api/peers");
  EXPECT_EQ(client_.get(url, true),
            std::unexpected("No se detectó proxy Tor SOCKS5 (9050/9150) para consultar " + url + " sin exponer la IP real"));
  const std::string onion = "http://ABCDEF.ONION/api/peers";
  EXPECT_EQ(client_.get(onion, false),
            std::unexpected("No se detectó proxy Tor SOCKS5 (9050/9150) para consultar " + onion + " sin exponer la IP real"));
  EXPECT_EQ(register_with_seed(client_, url, "abc.onion:9001", "0a1b", 1, true),
            std::unexpected("No se detectó proxy Tor SOCKS5 (9050/9150) para publicar en " + url + " sin exponer la IP real"));
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(client_.get(url, false), "a:1");
}

// Only a 2xx status counts as success: 201 succeeds, 302 gives a status error, and 404 gives a
// transport error. Three requests reach the server; the invalid UTF-8 onion is rejected when its
// JSON is checked and is never sent.
TEST_F(SeedDirect, RegistrationPostsTheBodyAndNeedsA2xxStatus) {
  FakeSeed& s = seed({route("/created", http_reply(201, "")), route("/moved", http_reply(302, "", "Location: /x\r\n")),
                      route("/missing", http_reply(404, ""))});
  EXPECT_TRUE(register_with_seed(client_, s.url("/created"), "abc.onion:9001", "0a1b", 1, false).has_value());
  ASSERT_EQ(s.requests().size(), 1u);
  const std::string request = s.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /created HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(request.find("User-Agent: Veko-Node-Discovery/1.0\r\n"), std::string::npos);
  EXPECT_EQ(body_of(request), R"({"onion":"abc.onion:9001","validator_key":"0a1b","weight":1})");

  EXPECT_EQ(register_with_seed(client_, s.url("/moved"), "abc.onion:9001", "0a1b", 1, false),
            std::unexpected(std::string("Error HTTP al registrar nodo (código 302)")));
  const std::string missing = s.url("/missing");
  auto got = register_with_seed(client_, missing, "abc.onion:9001", "0a1b", 1, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("Fallo en petición POST de registro a " + missing + ": ")) << got.error();
  // Text that does not read back as JSON never leaves the node.
  EXPECT_TRUE(register_with_seed(client_, s.url("/created"), "a\xFF", "0a1b", 1, false)
                  .error()
                  .starts_with("JSON interno inválido: "));
  EXPECT_EQ(s.requests().size(), 3u);
}

// The normal job reports success on stdout and failure on stderr; the quiet job prints nothing.
// The server still sees three requests, so the quiet job does send.
TEST_F(SeedDirect, RegisterJobPrintsItsOutcome) {
  FakeSeed& s = seed({route("/ok", http_reply(200, "")), route("/no", http_reply(302, ""))});
  SeedRegisterJob ok = seed_register_job(s.url("/ok"), "abc.onion:9001", "0a1b", false);
  ok.client = &client_;
  SeedRegisterJob no = seed_register_job(s.url("/no"), "abc.onion:9001", "0a1b", false);
  no.client = &client_;
  SeedRegisterJob quiet = seed_register_job_quiet(s.url("/no"), "abc.onion:9001", "0a1b", false);
  quiet.client = &client_;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ok();
  no();
  quiet();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "  ★ Cloudflare Seed (" + s.url("/ok") + "): Nodo alistado exitosamente en el directorio de red\n");
  EXPECT_EQ(err, "  • Cloudflare Seed (" + s.url("/no") +
                     "): Aviso: no se pudo registrar automáticamente (Error HTTP al registrar nodo (código 302))\n");
  EXPECT_EQ(s.requests().size(), 3u);
}

// A listening socket that accepts connections through its backlog.
class Listener {
 public:
  // Connections complete in the kernel backlog without accept(), which is enough for a probe that
  // only connects. SO_REUSEADDR lets a port freed by an earlier test be bound again. ok_ stays
  // false if bind or listen fails.
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class TorProxyEnv : public ::testing::Test {
 protected:
  // Ports 9050 and 9150 are fixed, so they can be bound safely only in a private network
  // namespace.
  void SetUp() override {
    if (!testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace (ports 9050/9150)";
  }
  // Unsets TOR_PROXY so later tests do not inherit the variable.
  void TearDown() override { ::unsetenv("TOR_PROXY"); }
};

TEST_F(TorProxyEnv, ProbeOrder) {
  SeedTransportOptions o;
  o.scale = TimeScale::divided_by(10);
  const SeedClient client(o);
  // With nothing listening and no variable set, the probe finds no proxy.
  EXPECT_EQ(client.probe_tor_proxy(), std::nullopt);

  const std::uint16_t port = testing::free_loopback_port();
  Listener env_proxy(port);
  ASSERT_TRUE(env_proxy.ok());
  ::setenv("TOR_PROXY", fmt::format("127.0.0.1:{}", port).c_str(), 1);
  // A TOR_PROXY value pointing at a listening loopback port is returned as that address.
  EXPECT_EQ(client.probe_tor_proxy(), SocketAddr::v4({127, 0, 0, 1}, port));

  Listener tor_browser(9150);
  ASSERT_TRUE(tor_browser.ok());
  // A host name does not read, a refused connection falls through; nothing is reported.
  for (std::string value : {std::string("localhost:9050"), fmt::format("127.0.0.1:{}", testing::free_loopback_port())}) {
    SCOPED_TRACE(value);
    ::setenv("TOR_PROXY", value.c_str(), 1);
    EXPECT_EQ(client.probe_tor_proxy(), SocketAddr::v4({127, 0, 0, 1}, 9150));
  }
  Listener tor(9050);
  ASSERT_TRUE(tor.ok());
  // With both 9050 and 9150 listening, 9050 is chosen, even while TOR_PROXY still names the
  // refused port from the loop.
  EXPECT_EQ(client.probe_tor_proxy(), SocketAddr::v4({127, 0, 0, 1}, 9050));
}

}  // namespace
}  // namespace veko
