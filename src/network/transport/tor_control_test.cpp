// The Tor control client without a real Tor: reply parsing, method choice, the cookie and key files,
// the line reader's limits, and whole attempts against a scripted fake control port that lies,
// stalls and floods (tests/e2e/fakes/tor_control_fake.py).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/async/runtime.hpp"
#include "common/hex.hpp"
#include "common/socket_addr.hpp"
#include "network/transport/onion_key.hpp"
#include "network/transport/tor_auth.hpp"
#include "network/transport/tor_control.hpp"
#include "network/transport/tor_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlPort;
using testing::fake_tor_env;
using testing::TempDirTest;
using Endpoint = asio::ip::tcp::endpoint;

constexpr std::string_view kAllRejected =
    "Fallo al conectar con peer: Tor rechazó todos los métodos de autenticación en el puerto de control "
    "(SAFECOOKIE/COOKIE/HASHEDPASSWORD/NULL)";

// Made by a real Tor (ADD_ONION NEW:ED25519-V3) together with the ServiceID it answered.
constexpr std::string_view kTorKey =
    "ED25519-V3:gAD9zGYTVHqpf6M6ERaZoQRRgvyYsktdagRJv9gCV2V2XnHBDJrDl3K8yNCwIybcRyMfgd5fmHM3gptKOT+ADg==";
constexpr std::string_view kTorServiceId = "5phiszuao6ibfqdb6rqthetxwdil4v4o7fdng5pzj7eu6ijuiobu5vyd";

// Every wait shortened tenfold: a line within 1 s, an attempt within 3 s.
constexpr TimeScale kFast = TimeScale::divided_by(10);

SocketAddr addr(std::string_view text) { return parse_socket_addr(text).value(); }

// ---------------------------------------------------------------------------------------------------
// Replies and choices

TEST(ParseProtocolinfo, ReadsMethodsAndCookieFileOfAuthLines) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> methods;
    std::optional<std::string> cookie;
  };
  const Case cases[] = {
      {"a real Tor's reply",
       {"250-PROTOCOLINFO 1", R"(250-AUTH METHODS=COOKIE,SAFECOOKIE,HASHEDPASSWORD COOKIEFILE="/run/tor/c")",
        R"(250-VERSION Tor="0.4.9.11")"},
       {"COOKIE", "SAFECOOKIE", "HASHEDPASSWORD"},
       "/run/tor/c"},
      {"repeated and lower-case words", {"250-AUTH METHODS=cookie,SAFECOOKIE,cookie"}, {"COOKIE", "SAFECOOKIE"}, {}},
      {"text after the first space is not in the list",
       {"250-AUTH METHODS=NULL,cookie EXTRA,HASHEDPASSWORD"},
       {"NULL", "COOKIE"},
       {}},
      {"empty pieces and spaces in pieces", {"250-AUTH METHODS=,NULL,,"}, {"NULL"}, {}},
      {"the token may follow white space", {"250-AUTH METHODS= null"}, {"NULL"}, {}},
      {"missing closing quote", {R"(250-AUTH METHODS=COOKIE COOKIEFILE="/tmp/cookie)"}, {"COOKIE"}, {}},
      {"doubled backslashes", {R"(250-AUTH METHODS=COOKIE COOKIEFILE="C:\\Tor\\cookie")"}, {"COOKIE"}, R"(C:\Tor\cookie)"},
      {"an escaped quote ends the value", {R"(250-AUTH COOKIEFILE="a\"b")"}, {}, "a"},
      {"several AUTH lines accumulate, a later file replaces, an empty one does not",
       {R"(250-AUTH METHODS=NULL COOKIEFILE="/a")", R"(250-AUTH METHODS=COOKIE,NULL COOKIEFILE="/b")",
        R"(250-AUTH COOKIEFILE="")"},
       {"NULL", "COOKIE"},
       "/b"},
      {"lines of other kinds are ignored",
       {"250-AUTHX METHODS=NULL", "250 AUTH METHODS=NULL", "", R"(250-VERSION METHODS=NULL COOKIEFILE="/v")"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProtocolInfo info = parse_protocolinfo(c.lines);
    EXPECT_EQ(info.methods, c.methods);
    if (c.cookie) {
      ASSERT_TRUE(info.cookie_file.has_value());
      EXPECT_EQ(info.cookie_file->string(), *c.cookie);
    } else {
      EXPECT_FALSE(info.cookie_file.has_value());
    }
  }
}

TEST(ParseProtocolinfo, KeepsAFewMethodWordsOfAFloodingReply) {
  std::string list;
  for (int i = 0; i < 5000; ++i) list += fmt::format("M{},", i);
  const std::vector<std::string> lines = {"250-AUTH METHODS=" + list};
  EXPECT_EQ(parse_protocolinfo(lines).methods.size(), kTorMaxAuthMethods);
}

TEST(TorAuthPlan, FixedOrderEachMethodOnlyWhenListedPossibleAndProving) {
  using M = TorAuthMethod;
  auto info = [](std::vector<std::string> m) { return std::optional<ProtocolInfo>(ProtocolInfo{std::move(m), {}}); };
  const std::optional<TorCookieFile> own = TorCookieFile{"/home/op/.tor/control_auth_cookie", false};
  const std::optional<TorCookieFile> ports = TorCookieFile{"/home/op/wallet.seed", true};
  const std::optional<TorCookieFile> none;
  struct Case {
    const char* name;
    std::optional<ProtocolInfo> info;
    std::optional<TorCookieFile> cookie;
    bool password;
    bool named;
    std::vector<M> want;
  };
  const Case cases[] = {
      // The port the operator named: every method it offers, in the fixed order.
      {"no protocol info, cookie, no password: SAFECOOKIE then NULL", std::nullopt, own, false, true,
       {M::kSafeCookie, M::kNull}},
      {"no protocol info, everything known", std::nullopt, own, true, true,
       {M::kSafeCookie, M::kHashedPassword, M::kNull}},
      {"an empty list counts as all four", info({}), none, true, true, {M::kHashedPassword, M::kNull}},
      {"NULL before COOKIE in the list still tries COOKIE first", info({"NULL", "COOKIE"}), own, false, true,
       {M::kCookie, M::kNull}},
      {"no COOKIE where SAFECOOKIE is offered", info({"COOKIE", "SAFECOOKIE"}), own, false, true, {M::kSafeCookie}},
      {"SAFECOOKIE with the port's own COOKIEFILE", info({"SAFECOOKIE"}), ports, false, true, {M::kSafeCookie}},
      {"never COOKIE with the port's own COOKIEFILE", info({"COOKIE", "NULL"}), ports, false, true, {M::kNull}},
      {"COOKIE without a cookie file is skipped", info({"COOKIE", "NULL"}), none, false, true, {M::kNull}},
      {"HASHEDPASSWORD without a password is skipped", info({"HASHEDPASSWORD"}), own, false, true, {}},
      {"none of the four words", info({"MAGIC", "cookie"}), own, true, true, {}},
      // A usual address: only SAFECOOKIE with a cookie the node found can prove the port is Tor.
      {"usual address: SAFECOOKIE with our cookie, nothing after it", std::nullopt, own, true, false,
       {M::kSafeCookie}},
      {"usual address: the port's COOKIEFILE proves nothing", info({"SAFECOOKIE", "NULL"}), ports, true, false, {}},
      {"usual address: no NULL, password or plain cookie", info({"COOKIE", "HASHEDPASSWORD", "NULL"}), own, true,
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tor_auth_plan(c.info, c.cookie, c.password, c.named), c.want);
  }
}

TEST(AuthChallenge, ParsesOrNamesTheFault) {
  const std::string h(64, 'A');
  const std::string n(64, '0');
  struct Case {
    const char* name;
    std::string line;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {"upper-case hex, line end", "250 AUTHCHALLENGE SERVERHASH=" + h + " SERVERNONCE=" + n + "\r\n", ""},
      {"fields in any order, unknown ones ignored", "  250 AUTHCHALLENGE X=1 SERVERNONCE=" + n + " SERVERHASH=" + h, ""},
      {"63 digits", "250 AUTHCHALLENGE SERVERHASH=" + h.substr(1) + " SERVERNONCE=" + n,
       "Hex de 32 bytes inválido en TorControl"},
      {"65 digits", "250 AUTHCHALLENGE SERVERHASH=" + h + "A SERVERNONCE=" + n, "Hex de 32 bytes inválido en TorControl"},
      {"not hex", "250 AUTHCHALLENGE SERVERHASH=" + std::string(64, 'g') + " SERVERNONCE=" + n,
       "Hex de 32 bytes inválido en TorControl"},
      {"nonce missing", "250 AUTHCHALLENGE SERVERHASH=" + h, "Faltan campos en respuesta AUTHCHALLENGE"},
      {"another reply", "515 Authentication failed", "Respuesta AUTHCHALLENGE inesperada: 515 Authentication failed"},
      {"closed connection", "", "Respuesta AUTHCHALLENGE inesperada: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_authchallenge_reply(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(hex_encode(r->server_hash), std::string(64, 'a'));
      EXPECT_EQ(r->server_nonce, ByteArray<32>{});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NetworkError::Kind::kConnectFailed);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_TRUE(decode_hex32(" " + h + "\t").has_value());
}

TEST(TorPassword, BackslashAndQuoteAreEscaped) {
  EXPECT_EQ(escape_tor_password(R"(s3cr"et\x)").view(), R"(s3cr\"et\\x)");
  EXPECT_EQ(escape_tor_password(R"(\")").view(), R"(\\\")");
  EXPECT_EQ(escape_tor_password("").view(), "");
}

TEST(TorControlAddresses, EnvironmentAloneAndNamedOrTheDefaultsInOrder) {
  const std::vector<std::string> defaults = {"127.0.0.1:9151", "127.0.0.1:9051"};
  EXPECT_EQ(tor_control_addresses(TorEnvironment::from_process()).size(), std::getenv("TOR_CONTROL_ADDR") ? 1u : 2u);
  EXPECT_EQ(tor_control_addresses(fake_tor_env({}, defaults)),
            (std::vector<TorControlAddress>{{"127.0.0.1:9151", false}, {"127.0.0.1:9051", false}}));
  EXPECT_EQ(tor_control_addresses(fake_tor_env({{"TOR_CONTROL_ADDR", "10.0.0.1:1"}}, defaults)),
            (std::vector<TorControlAddress>{{"10.0.0.1:1", true}}));
}

TEST(OnionTarget, UnspecifiedListenAddressBecomesLoopbackV4) {
  struct Case {
    std::string_view listen;
    std::string_view want;
  };
  const Case cases[] = {
      {"0.0.0.0:9001", "127.0.0.1:9001"},
      {"192.168.1.5:9001", "192.168.1.5:9001"},
      {"[::]:9001", "127.0.0.1:9001"},
      {"[::1]:9001", "[::1]:9001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(onion_target(addr(c.listen)).to_string(), c.want);
  }
}

TEST(OnionServiceId, DerivedFromTheKeyAsTorDoes) {
  EXPECT_EQ(onion_service_id_from_key(kTorKey), kTorServiceId);
  const std::string body(kTorKey.substr(11));
  const std::string no_padding = "ED25519-V3:" + body.substr(0, body.size() - 2);
  EXPECT_EQ(onion_service_id_from_key(no_padding), kTorServiceId);
  for (const std::string& bad : {std::string("RSA1024:") + body, std::string("ED25519-V3:"),
                                 "ED25519-V3:" + body.substr(4),  // 61 bytes
                                 "ED25519-V3:*" + body.substr(1), std::string("NEW:ED25519-V3"),
                                 "ED25519-V3:" + std::string(86, 'A')}) {  // scalar 0
    SCOPED_TRACE(bad);
    EXPECT_FALSE(onion_service_id_from_key(bad).has_value());
  }
}

// ---------------------------------------------------------------------------------------------------
// Files

class TorFiles : public TempDirTest {};

TEST_F(TorFiles, CookieIsUsableOnlyAsARegularFileOf32Bytes) {
  const Bytes cookie(32, 0x5A);
  testing::write_raw(dir() / "ok", cookie);
  testing::write_raw(dir() / "short", Bytes(31, 1));
  testing::write_raw(dir() / "long", Bytes(33, 1));
  testing::write_raw(dir() / "big", Bytes(7488, 1));
  ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);

  auto got = read_tor_cookie(dir() / "ok");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Bytes(got->bytes.begin(), got->bytes.end()), cookie);
  for (const char* name : {"short", "long", "big", "fifo", "missing", "."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(read_tor_cookie(dir() / name).has_value());  // a FIFO must not block here
  }
}

TEST_F(TorFiles, CookieSearchOrderAndCandidates) {
  const auto home = dir() / "home";
  const auto dot_tor = home / ".tor" / "control_auth_cookie";
  const auto browser = home / ".local/share/torbrowser/tbb/x86_64/tor-browser/Browser/TorBrowser/Data/Tor/control_auth_cookie";
  const auto system = dir() / "run" / "control.authcookie";
  testing::write_raw(dot_tor, Bytes(32, 1));
  testing::write_raw(system, Bytes(32, 2));

  TorEnvironment env = fake_tor_env({{"HOME", home.string()}, {"TOR_CONTROL_COOKIE", (dir() / "nope").string()}});
  env.system_cookie_files = {system};
  // TOR_CONTROL_COOKIE naming a missing file is skipped; ~/.tor comes before the system place.
  EXPECT_EQ(find_tor_cookie_file(env), dot_tor);
  EXPECT_EQ(find_tor_cookie_candidates(env), (std::vector<std::filesystem::path>{dot_tor, system}));

  testing::write_raw(browser, Bytes(32, 3));
  EXPECT_EQ(find_tor_cookie_file(env), browser);

  // An existing TOR_CONTROL_COOKIE comes first; the same file found twice is listed once.
  env = fake_tor_env({{"HOME", home.string()}, {"TOR_CONTROL_COOKIE", dot_tor.string()}});
  EXPECT_EQ(find_tor_cookie_candidates(env), (std::vector<std::filesystem::path>{dot_tor, browser}));

  // The hint wins over COOKIEFILE; a COOKIEFILE that does not exist is skipped; only COOKIEFILE is
  // the port's choice.
  const std::optional<ProtocolInfo> info = ProtocolInfo{{"SAFECOOKIE"}, system};
  const std::optional<ProtocolInfo> missing = ProtocolInfo{{"SAFECOOKIE"}, dir() / "gone"};
  auto chosen = [](std::optional<TorCookieFile> c) {
    return c ? std::make_pair(c->path, c->named_by_port) : std::make_pair(std::filesystem::path("-"), false);
  };
  EXPECT_EQ(chosen(choose_tor_cookie_file(browser, info, env)), std::make_pair(browser, false));
  EXPECT_EQ(chosen(choose_tor_cookie_file(dir() / "gone", info, env)), std::make_pair(system, true));
  EXPECT_EQ(chosen(choose_tor_cookie_file(std::nullopt, missing, env)), std::make_pair(dot_tor, false));
  EXPECT_FALSE(choose_tor_cookie_file(std::nullopt, std::nullopt, fake_tor_env()).has_value());
}

TEST_F(TorFiles, PasswordFromConfigurationElseEnvironment) {
  const auto env = fake_tor_env({{"TOR_CONTROL_PASSWORD", "desde-entorno"}});
  EXPECT_EQ(choose_tor_password(SecureString("conf"), env)->view(), "conf");
  EXPECT_EQ(choose_tor_password(SecureString(""), env)->view(), "");  // empty but present
  EXPECT_EQ(choose_tor_password(std::nullopt, env)->view(), "desde-entorno");
  EXPECT_FALSE(choose_tor_password(std::nullopt, fake_tor_env()).has_value());
}

// ---------------------------------------------------------------------------------------------------
// The line reader against raw bytes

// Serves `bytes` on a loopback socket, then keeps it open (or closes it); the client reads lines.
struct LineFixture {
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};

  std::vector<std::expected<std::string, TorIoFailure>> read_lines(std::string bytes, std::size_t count, bool close,
                                                                   std::size_t* capacity = nullptr,
                                                                   bool* broken = nullptr) {
    return rt.block_on([&]() -> Task<std::vector<std::expected<std::string, TorIoFailure>>> {
      auto ex = co_await asio::this_coro::executor;
      asio::ip::tcp::acceptor acceptor(ex, Endpoint(asio::ip::address_v4::loopback(), 0));
      asio::ip::tcp::socket client(ex);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable_t<AsyncExecutor>{});
      auto server = co_await acceptor.async_accept(asio::use_awaitable_t<AsyncExecutor>{});
      // Written by a task of its own: a megabyte does not fit in the socket buffers before we read.
      auto writer = [](asio::ip::tcp::socket s, std::string data, bool close_after) -> Task<void> {
        (void)co_await asio::async_write(s, asio::buffer(data),
                                         asio::experimental::as_tuple(asio::use_awaitable_t<AsyncExecutor>{}));
        if (!close_after) co_await sleep_for(1h);
      };
      TaskHandle h = spawn(ex, writer(std::move(server), std::move(bytes), close));
      TorControlConnection conn(std::move(client), "127.0.0.1:1", kFast);
      std::vector<std::expected<std::string, TorIoFailure>> out;
      for (std::size_t i = 0; i < count; ++i) out.push_back(co_await conn.read_line());
      if (capacity != nullptr) *capacity = conn.largest_line_capacity();
      if (broken != nullptr) *broken = conn.broken();
      h.cancel();
      co_return out;
    }());
  }
};

TEST(TorControlLines, LinesAsReadInvalidUtf8AndEndOfStream) {
  LineFixture f;
  auto got = f.read_lines("250 OK\r\n\xff\xfe\r\n250-a\n250-tail", 6, /*close=*/true);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].value(), "250 OK\r\n");
  ASSERT_FALSE(got[1].has_value());  // not UTF-8: a read failure, the next line still comes
  EXPECT_EQ(got[2].value(), "250-a\n");
  EXPECT_EQ(got[3].value(), "250-tail");  // cut by the end of the stream
  EXPECT_EQ(got[4].value(), "");          // then: closed,
  EXPECT_EQ(got[5].value(), "");          // and again at once, not after the line time-out
}

TEST(TorControlLines, AnEndlessLineEndsTheAttemptWithFlatMemory) {
  LineFixture f;
  std::size_t capacity = 0;
  bool broken = false;
  auto got = f.read_lines(std::string(1 << 20, 'A'), 2, /*close=*/false, &capacity, &broken);
  ASSERT_FALSE(got[0].has_value());
  EXPECT_EQ(got[0].error().text, "Fallo al conectar con peer: Respuesta demasiado larga del puerto de control de Tor "
                                 "(127.0.0.1:1)");
  EXPECT_FALSE(got[1].has_value());  // broken: nothing more is read
  EXPECT_TRUE(broken);
  EXPECT_LE(capacity, 2 * kTorMaxLineBytes);

  // A line of exactly the limit is still a line.
  std::string full(kTorMaxLineBytes - 1, 'B');
  auto ok = f.read_lines(full + "\n", 1, false);
  EXPECT_EQ(ok[0].value().size(), kTorMaxLineBytes);
}

// ---------------------------------------------------------------------------------------------------
// Whole attempts against the fake control port

class FakeTorPort : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    cookie_ = Bytes(32);
    for (std::size_t i = 0; i < cookie_.size(); ++i) cookie_[i] = static_cast<std::uint8_t>(0xC0 + i);
    testing::write_raw(cookie_path(), cookie_);
  }

  std::filesystem::path cookie_path() const { return dir() / "control_auth_cookie"; }
  std::string cookie_hex() const { return hex_encode(cookie_); }

  std::unique_ptr<FakeControlPort> fake(std::vector<std::string> options) {
    auto f = std::make_unique<FakeControlPort>(dir() / ("transcript" + std::to_string(++fakes_)), options);
    if (!f->ready()) ADD_FAILURE() << "the fake control port did not start";
    return f;
  }

  struct Attempt {
    std::optional<SecureString> key;
    std::optional<SecureString> password;
    std::optional<std::filesystem::path> hint;
    TorEnvironment env = fake_tor_env();
    SocketAddr listen = addr("0.0.0.0:9001");
    bool named = true;  // the operator's TOR_CONTROL_ADDR; false: a usual address
  };

  std::expected<OnionService, NetworkError> attempt(const std::string& addr, Attempt a) {
    auto r = rt_.block_on(tor_register_onion_service(rt_.blocking_pool(), TorControlAddress{addr, a.named}, a.listen, a.listen.port(), a.key,
                                                     a.password, a.hint, TorControlOptions{a.env, kFast}));
    if (!r) expect_no_secret(r.error().message(), a.password);
    return r;
  }

  // No error text may carry the password or the cookie, in either case of hex.
  void expect_no_secret(const std::string& text, const std::optional<SecureString>& password) const {
    std::string upper = cookie_hex();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(text.find(cookie_hex()), std::string::npos) << text;
    EXPECT_EQ(text.find(upper), std::string::npos) << text;
    if (password && !password->empty()) {
      EXPECT_EQ(text.find(password->view()), std::string::npos) << text;
      EXPECT_EQ(text.find(escape_tor_password(password->view()).view()), std::string::npos) << text;
    }
  }

  static std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  Bytes cookie_;
  int fakes_ = 0;
};

TEST_F(FakeTorPort, LyingCookieFileIsNeverSent) {
  const Bytes big = [] {
    Bytes b(7488);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return b;
  }();
  testing::write_raw(dir() / "validator.key", big);
  const std::string big_hex = hex_encode(big);

  struct Case {
    const char* name;
    std::filesystem::path file;
    bool ours;  // the node found the file itself (TOR_CONTROL_COOKIE); else only the port names it
    std::string methods;
    bool succeeds;
    std::size_t challenges;  // AUTHCHALLENGE lines the port receives
    std::size_t authenticates;
  };
  const Case cases[] = {
      // SAFECOOKIE cannot use a 7,488-byte file, and COOKIE is never the fallback of SAFECOOKIE.
      {"7488-byte file, wrong SERVERHASH", dir() / "validator.key", false, "COOKIE,SAFECOOKIE", false, 0, 0},
      // A 32-byte file: the challenge fails on the SERVERHASH, and still no COOKIE follows.
      {"32-byte file, wrong SERVERHASH", cookie_path(), false, "COOKIE,SAFECOOKIE", false, 1, 0},
      // A port offering COOKIE alone never gets the bytes of a file it named: any 32-byte secret of
      // the machine (a seed, a key) would do for it.
      {"COOKIE alone, 32-byte file the port named", cookie_path(), false, "COOKIE", false, 0, 0},
      // The node's own cookie file: the protocol has nothing better.
      {"COOKIE alone, our own 32-byte cookie", cookie_path(), true, "COOKIE", true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = {"methods=" + c.methods, "cookie=" + c.file.string(), "challenge=wrong",
                                        "accept=any"};
    Attempt a;
    if (c.ours) {
      a.env = fake_tor_env({{"TOR_CONTROL_COOKIE", c.file.string()}});
    } else {
      options.push_back("cookiefile=" + c.file.string());
    }
    auto port = fake(options);
    auto r = attempt(port->addr(), std::move(a));
    ASSERT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().message(), kAllRejected);
    }
    const auto received = port->received();
    EXPECT_EQ(starting_with(received, "AUTHCHALLENGE").size(), c.challenges);
    const auto auths = starting_with(received, "AUTHENTICATE");
    ASSERT_EQ(auths.size(), c.authenticates);
    if (c.succeeds) {
      EXPECT_EQ(auths[0], "AUTHENTICATE " + cookie_hex());
    } else {
      EXPECT_EQ(port->transcript().find(cookie_hex()), std::string::npos);
    }
    // No 32-hex-digit run of the big file anywhere in what the port received.
    const std::string seen = port->transcript();
    for (std::size_t at = 0; at + 32 <= big_hex.size(); at += 32) {
      ASSERT_EQ(seen.find(big_hex.substr(at, 32)), std::string::npos) << "offset " << at / 2;
    }
  }
}

TEST_F(FakeTorPort, SafecookieWithDoubledBackslashesInCookieFile) {
  // A cookie file whose name holds a backslash, announced with it doubled as the protocol quotes it.
  const auto odd = dir() / "tor\\cookie";
  testing::write_raw(odd, cookie_);
  auto port = fake({"methods=SAFECOOKIE", "cookiefile=" + (dir() / "tor\\\\cookie").string(), "cookie=" + odd.string(),
                    "challenge=good", "accept=safecookie"});
  auto r = attempt(port->addr(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(starting_with(port->received(), "AUTHCHALLENGE SAFECOOKIE ").size(), 1u);
}

TEST_F(FakeTorPort, FailedProtocolinfoStillTriesEveryMethodInOrder) {
  auto port = fake({"protocolinfo=fail", "cookie=" + cookie_path().string(), "challenge=good", "accept=none"});
  Attempt a;
  a.env = fake_tor_env({{"TOR_CONTROL_COOKIE", cookie_path().string()}});
  a.password = SecureString(R"(s3cr"et\x)");
  auto r = attempt(port->addr(), std::move(a));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kAllRejected);
  const auto received = port->received();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[0], "PROTOCOLINFO 1");
  EXPECT_TRUE(received[1].starts_with("AUTHCHALLENGE SAFECOOKIE "));
  EXPECT_EQ(received[2].size(), std::string("AUTHENTICATE ").size() + 64);  // the client hash
  EXPECT_NE(received[2], "AUTHENTICATE " + cookie_hex());
  EXPECT_EQ(received[3], R"(AUTHENTICATE "s3cr\"et\\x")");
  EXPECT_EQ(received[4], R"(AUTHENTICATE "")");
}

TEST_F(FakeTorPort, HostileAndBrokenRepliesEndTheAttemptWithTheirText) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string error;  // after "Fallo al conectar con peer: "; {} is the control address
  };
  const Case cases[] = {
      {"silent port", {"protocolinfo=silent"}, "Tiempo de espera agotado en el puerto de control de Tor ({})"},
      {"endless reply, one line at a time", {"protocolinfo=trickle"},
       "Tiempo de espera agotado en el puerto de control de Tor ({})"},
      {"1 MiB without a line feed", {"protocolinfo=longline"}, "Respuesta demasiado larga del puerto de control de Tor ({})"},
      {"a flood of short lines", {"protocolinfo=manylines"}, "Respuesta demasiado larga del puerto de control de Tor ({})"},
      {"250 OK before any ServiceID", {"methods=NULL", "accept=null", "add_onion=no_id"},
       "Respuesta ADD_ONION incompleta o inválida"},
      {"ADD_ONION refused", {"methods=NULL", "accept=null", "add_onion=fail"},
       "Fallo al registrar Onion Service en Tor: 551 Failed to add Onion Service"},
      {"NULL refused and the connection closed", {"methods=NULL", "close_on_reject=1"},
       "Tor rechazó todos los métodos de autenticación en el puerto de control (SAFECOOKIE/COOKIE/HASHEDPASSWORD/NULL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = fake(c.options);
    const auto start = std::chrono::steady_clock::now();
    auto r = attempt(port->addr(), {});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value());
    std::string want = "Fallo al conectar con peer: " + c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, port->addr());
    EXPECT_EQ(r.error().message(), want);
    // Within the attempt's limit (3 s on this scale), with room for a loaded machine.
    EXPECT_LT(took, kFast.seconds(kTorAttemptTimeoutSecs) + 2s);
  }
}

TEST_F(FakeTorPort, PublicationRequestAndResult) {
  // No key: Tor is asked for a new one and its PrivateKey is the key to keep.
  auto port = fake({"methods=NULL", "accept=null"});
  auto r = attempt(port->addr(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->host, "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion");
  EXPECT_EQ(r->key.view(), "ED25519-V3:" + std::string(86, 'A') + "==");
  EXPECT_EQ(r->target.to_string(), "127.0.0.1:9001");
  EXPECT_EQ(r->virtual_port, 9001);
  EXPECT_EQ(starting_with(port->received(), "ADD_ONION"),
            std::vector<std::string>{"ADD_ONION NEW:ED25519-V3 Flags=Detach Port=9001,127.0.0.1:9001"});

  // A stored key goes out unchanged and comes back when Tor returns none; a ServiceID already ending
  // in .onion is kept; unknown lines are ignored.
  auto port2 = fake({"methods=NULL", "accept=null", "add_onion=ok_suffix"});
  Attempt a;
  a.key = SecureString(kTorKey);
  a.listen = addr("192.168.1.5:7000");
  auto r2 = attempt(port2->addr(), std::move(a));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(r2->host, "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion");
  EXPECT_EQ(r2->key.view(), kTorKey);
  EXPECT_EQ(starting_with(port2->received(), "ADD_ONION"),
            std::vector<std::string>{"ADD_ONION " + std::string(kTorKey) + " Flags=Detach Port=7000,192.168.1.5:7000"});

  // An empty stored key is sent as empty.
  auto port3 = fake({"methods=NULL", "accept=null"});
  Attempt empty;
  empty.key = SecureString("");
  ASSERT_TRUE(attempt(port3->addr(), std::move(empty)).has_value());
  EXPECT_EQ(starting_with(port3->received(), "ADD_ONION"),
            std::vector<std::string>{"ADD_ONION  Flags=Detach Port=9001,127.0.0.1:9001"});
}

TEST_F(FakeTorPort, CollisionWithTheStoredKeyRemovesTheOldServiceOnce) {
  auto port = fake({"methods=NULL", "accept=null", "add_onion=collision_once"});
  Attempt a;
  a.key = SecureString(kTorKey);
  auto r = attempt(port->addr(), std::move(a));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->key.view(), kTorKey);
  const auto received = port->received();
  ASSERT_GE(received.size(), 3u);
  const std::vector<std::string> tail(received.end() - 3, received.end());
  const std::string add = "ADD_ONION " + std::string(kTorKey) + " Flags=Detach Port=9001,127.0.0.1:9001";
  EXPECT_EQ(tail, (std::vector<std::string>{add, "DEL_ONION " + std::string(kTorServiceId), add}));

  // A key we cannot derive an id from: the collision is reported as it is.
  auto port2 = fake({"methods=NULL", "accept=null", "add_onion=collision_once"});
  Attempt b;
  b.key = SecureString("RSA1024:AAAA");
  auto r2 = attempt(port2->addr(), std::move(b));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "Fallo al conectar con peer: Fallo al registrar Onion Service en Tor: 550 Onion "
                                  "address collision");
  EXPECT_TRUE(starting_with(port2->received(), "DEL_ONION").empty());
}

TEST_F(FakeTorPort, EchoedSecretsAreHiddenInErrorTexts) {
  // The port takes our secret and quotes it back in its refusal of ADD_ONION.
  const SecureString password(R"(s3cr"et\x)");
  auto port = fake({"methods=HASHEDPASSWORD", "accept=password", std::string("password=") + std::string(password.view()),
                    "add_onion=fail_echo"});
  Attempt a;
  a.password = password;
  a.key = SecureString(kTorKey);
  auto r = attempt(port->addr(), std::move(a));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Fallo al conectar con peer: Fallo al registrar Onion Service en Tor: 550 "));
  EXPECT_EQ(r.error().message().find(kTorKey.substr(11)), std::string::npos) << r.error().message();

  auto port2 = fake({"methods=COOKIE", "cookie=" + cookie_path().string(), "accept=cookie", "add_onion=fail_echo"});
  Attempt b;
  b.hint = cookie_path();
  auto r2 = attempt(port2->addr(), std::move(b));
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(port2->transcript().find(cookie_hex()), std::string::npos);  // it was sent...
  EXPECT_NE(r2.error().message().find("***"), std::string::npos);         // ...and hidden in the text
}

TEST_F(FakeTorPort, ControlAddressCandidates) {
  const std::string refused = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  const std::string refused2 = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
  // A real Tor's usual set-up: SAFECOOKIE with the cookie file the node finds on its own.
  auto port = fake({"methods=COOKIE,SAFECOOKIE", "cookie=" + cookie_path().string(), "challenge=good",
                    "accept=safecookie"});
  auto publish = [&](TorEnvironment env) {
    return rt_.block_on(publish_onion_service(rt_.blocking_pool(), addr("127.0.0.1:9001"), 9001, std::nullopt,
                                              std::nullopt, TorControlOptions{std::move(env), kFast}));
  };
  const std::map<std::string, std::string> ours = {{"TOR_CONTROL_COOKIE", cookie_path().string()}};

  // The first default that answers is used.
  auto r = publish(fake_tor_env(ours, {refused, port->addr()}));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(starting_with(port->received(), "PROTOCOLINFO").size(), 1u);

  // Both fail: the second's failure is reported.
  auto r2 = publish(fake_tor_env(ours, {refused, refused2}));
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().message().starts_with("Fallo al conectar con peer: No se pudo conectar al puerto de control "
                                               "de Tor (" + refused2 + "): "))
      << r2.error().message();

  // TOR_CONTROL_ADDR alone, even failing, even with a working default.
  auto with_addr = ours;
  with_addr["TOR_CONTROL_ADDR"] = refused;
  auto r3 = publish(fake_tor_env(with_addr, {port->addr()}));
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(r3.error().message().find("(" + refused + ")") != std::string::npos);
  EXPECT_EQ(starting_with(port->received(), "PROTOCOLINFO").size(), 1u);

  // A control address that is no socket address.
  auto r4 = publish(fake_tor_env({{"TOR_CONTROL_ADDR", "127.0.0.1"}}));
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().message(), "Fallo al conectar con peer: No se pudo conectar al puerto de control de Tor "
                                  "(127.0.0.1): dirección de socket inválida");
}

// Whatever listens on a usual control address gets the onion key only after SAFECOOKIE with the
// node's own cookie; a port that cannot prove itself gets no AUTHENTICATE, no cookie, no password,
// no ADD_ONION. The same port named by the operator is used as it is.
TEST_F(FakeTorPort, UsualAddressGetsTheKeyOnlyAfterProvingItself) {
  const std::string password = "clave-del-operador";
  const Bytes secret(32, 0x5E);  // a 32-byte secret of the machine's that a port might name
  testing::write_raw(dir() / "secret", secret);
  const std::map<std::string, std::string> ours = {{"TOR_CONTROL_COOKIE", cookie_path().string()}};
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    bool proves;
    bool tried = false;  // on a usual address, SAFECOOKIE was tried and failed
    bool named_publishes = true;
  };
  const Case cases[] = {
      {"NULL", {"methods=NULL", "accept=any"}, {}, false},
      // Not even the operator's port gets a file it named itself.
      {"COOKIE naming a file of the machine", {"methods=COOKIE", "cookiefile=" + (dir() / "secret").string(),
                                               "accept=any"}, {}, false, false, false},
      {"SAFECOOKIE with a cookie file it named and knows",
       {"methods=SAFECOOKIE,NULL", "cookiefile=" + (dir() / "secret").string(), "cookie=" + (dir() / "secret").string(),
        "challenge=good", "accept=any"}, {}, false},
      {"HASHEDPASSWORD, NULL and COOKIE beside our cookie", {"methods=HASHEDPASSWORD,NULL,COOKIE", "accept=any"}, ours,
       false},
      {"SAFECOOKIE failing with our cookie", {"methods=SAFECOOKIE,NULL", "cookie=" + cookie_path().string(),
                                              "challenge=wrong", "accept=any"}, ours, false, true},
      {"SAFECOOKIE with our cookie", {"methods=SAFECOOKIE,NULL", "cookie=" + cookie_path().string(),
                                      "challenge=good", "accept=safecookie"}, ours, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool named : {false, true}) {
      SCOPED_TRACE(named ? "named by the operator" : "usual address");
      auto port = fake(c.options);
      Attempt a;
      a.key = SecureString(kTorKey);
      a.password = SecureString(password);
      a.env = fake_tor_env(c.env);
      a.named = named;
      auto r = attempt(port->addr(), std::move(a));
      const std::string seen = port->transcript();
      const bool added = seen.find("ADD_ONION") != std::string::npos;
      if (named && !c.named_publishes) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), kAllRejected);
        EXPECT_FALSE(added);
      } else if (!named && !c.proves) {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(starting_with(port->received(), "AUTHENTICATE").empty());
        EXPECT_FALSE(added);
        EXPECT_EQ(seen.find(kTorKey.substr(11)), std::string::npos);
        EXPECT_EQ(seen.find(hex_encode(secret)), std::string::npos);
        EXPECT_EQ(seen.find(cookie_hex()), std::string::npos);
        EXPECT_EQ(seen.find(password), std::string::npos);
        EXPECT_EQ(r.error().message(),
                  c.tried ? std::string(kAllRejected)
                          : "Fallo al conectar con peer: Puerto de control de Tor no verificado (" + port->addr() +
                                "): no demostró conocer la cookie de Tor (SAFECOOKIE); la clave onion solo va a un "
                                "puerto así o al que indique TOR_CONTROL_ADDR");
      } else {
        // Proved, or named: authenticated by some method the port offers, then published.
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_TRUE(added);
        EXPECT_EQ(r->key.view(), kTorKey);
      }
      // Never the bytes of a file the port named, named or not.
      EXPECT_EQ(seen.find(hex_encode(secret)), std::string::npos);
    }
  }
}

// A port that answers the node's own key with a PrivateKey line of its choosing does not replace
// the node's key; asked for a new one, Tor's answer is the key.
TEST_F(FakeTorPort, PrivateKeyLineReadOnlyWhenANewKeyWasAskedFor) {
  auto port = fake({"methods=NULL", "accept=null", "private_key=always"});
  Attempt a;
  a.key = SecureString(kTorKey);
  auto stored = attempt(port->addr(), std::move(a));
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->key.view(), kTorKey);
  auto fresh = attempt(port->addr(), {});
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->key.view(), "ED25519-V3:" + std::string(86, 'A') + "==");
}

}  // namespace
}  // namespace veko
