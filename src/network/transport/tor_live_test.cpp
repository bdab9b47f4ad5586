// The Tor control client against a real Debian tor, started for each test with a private torrc in a
// temporary folder (networking disabled, no SOCKS port, control port on a free loopback port) and
// ended by its PID however the test ends. Skipped when no tor binary is installed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/socket_addr.hpp"
#include "common/text.hpp"
#include "network/transport/onion_key.hpp"
#include "network/transport/tor_auth.hpp"
#include "network/transport/tor_control.hpp"
#include "network/transport/tor_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::fake_tor_env;

constexpr std::string_view kPassword = R"(s3cr"et\x)";
constexpr std::string_view kAllRejected =
    "Fallo al conectar con peer: Tor rechazó todos los métodos de autenticación en el puerto de control "
    "(SAFECOOKIE/COOKIE/HASHEDPASSWORD/NULL)";

std::optional<std::string> tor_binary() {
  for (const char* p : {"/usr/sbin/tor", "/usr/bin/tor", "/usr/local/bin/tor"}) {
    if (::access(p, X_OK) == 0) return std::string(p);
  }
  return std::nullopt;
}

bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// One private tor. `cookie`: CookieAuthentication with the cookie in the folder; `password`:
// HashedControlPassword of it; neither: no authentication at all.
class PrivateTor {
 public:
  PrivateTor(const std::filesystem::path& dir, bool cookie, std::optional<std::string_view> password) {
    auto tor = tor_binary();
    if (!tor) return;
    std::string hashed;
    if (password) {
      ChildProcess hash({*tor, "--hash-password", std::string(*password), "--quiet"},
                        ChildProcess::Output::kCaptureQuiet, SIGKILL);
      std::string out;
      (void)hash.wait_output(out);
      for (auto line : split_lines(out)) {
        if (line.starts_with("16:")) hashed = std::string(line);
      }
      if (hashed.empty()) {
        ADD_FAILURE() << "tor --hash-password gave no hash: " << out;
        return;
      }
    }
    const auto data = dir / "tor-data";
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    cookie_file_ = dir / "control_auth_cookie";
    port_ = testing::free_loopback_port();
    std::ofstream rc(dir / "torrc");
    rc << "DataDirectory " << data.string() << "\n"
       << "ControlPort 127.0.0.1:" << port_ << "\n"
       << "SocksPort 0\n"
       << "DisableNetwork 1\n"
       << "Log notice file " << (dir / "tor.log").string() << "\n";
    if (cookie) rc << "CookieAuthentication 1\nCookieAuthFile " << cookie_file_.string() << "\n";
    if (password) rc << "HashedControlPassword " << hashed << "\n";
    rc.close();
    std::ofstream(dir / "defaults").close();  // no machine-wide defaults
    child_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{*tor, "--defaults-torrc", (dir / "defaults").string(), "-f", (dir / "torrc").string()},
        ChildProcess::Output::kCaptureQuiet, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && child_->running()) {
      if (port_accepts(port_) && (!cookie || std::filesystem::exists(cookie_file_))) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "tor did not open its control port; log:\n" << testing::read_text(dir / "tor.log");
  }

  bool ready() const { return ready_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& cookie_file() const { return cookie_file_; }

 private:
  static std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
      const auto nl = s.find('\n');
      out.push_back(trim_unicode_whitespace(s.substr(0, nl)));
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
    return out;
  }

  std::unique_ptr<ChildProcess> child_;  // stopped (SIGTERM, then SIGKILL) when the test ends
  std::uint16_t port_ = 0;
  std::filesystem::path cookie_file_;
  bool ready_ = false;
};

class LiveTor : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (!tor_binary()) GTEST_SKIP() << "no tor binary installed";
  }

  std::expected<OnionService, NetworkError> publish(const PrivateTor& tor, std::optional<SecureString> key = {},
                                                    std::optional<SecureString> password = {}) {
    return rt_.block_on(tor_register_onion_service(rt_.blocking_pool(), TorControlAddress{tor.addr(), true},
                                                   SocketAddr::v4({0, 0, 0, 0}, 9001), 9001, std::move(key),
                                                   std::move(password), std::nullopt,
                                                   TorControlOptions{fake_tor_env(), {}}));
  }

  // An authenticated connection with only `methods` tried (PROTOCOLINFO is sent, its list replaced),
  // on the port as the operator's TOR_CONTROL_ADDR; `cookie`: a cookie file the node found itself.
  std::expected<void, NetworkError> authenticate_with(const PrivateTor& tor, std::vector<std::string> methods,
                                                      std::optional<SecureString> password,
                                                      std::optional<std::filesystem::path> cookie = {}) {
    return rt_.block_on([&]() -> Task<std::expected<void, NetworkError>> {
      auto conn = co_await open_tor_control(tor.addr());
      if (!conn) co_return std::unexpected(conn.error());
      auto info = co_await tor_protocolinfo(*conn);
      if (!info) co_return std::unexpected(info.error());
      info->methods = methods;
      co_return co_await authenticate_control_port(*conn, rt_.blocking_pool(), *info, cookie, password,
                                                   fake_tor_env(), true);
    }());
  }

  // The lines of `command`'s reply on a fresh connection authenticated by any method tor allows.
  std::vector<std::string> control_query(const PrivateTor& tor, std::string command) {
    return rt_.block_on(query(rt_.blocking_pool(), tor.addr(), std::move(command)));
  }

  static Task<std::vector<std::string>> query(asio::thread_pool& pool, std::string addr, std::string command) {
    std::vector<std::string> lines;
    auto conn = co_await open_tor_control(addr);
    if (!conn) co_return lines;
    auto info = co_await tor_protocolinfo(*conn);
    std::optional<ProtocolInfo> pi;
    if (info) pi = *info;
    auto auth = co_await authenticate_control_port(*conn, pool, pi, std::nullopt, std::nullopt, fake_tor_env(), true);
    if (!auth) co_return lines;
    auto sent = co_await conn->send_line(command);
    if (!sent) co_return lines;
    for (int i = 0; i < 100; ++i) {
      auto line = co_await conn->read_line();
      if (!line || line->empty()) break;
      lines.emplace_back(trim_unicode_whitespace(*line));
      if (lines.back() == "250 OK" || lines.back().starts_with("5")) break;
    }
    co_return lines;
  }

  Runtime rt_{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

bool looks_like_v3_host(const std::string& host) {
  if (host.size() != 56 + 6 || !host.ends_with(".onion")) return false;
  return std::all_of(host.begin(), host.end() - 6, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

TEST_F(LiveTor, CookieAndPasswordMethods) {
  PrivateTor tor(dir(), /*cookie=*/true, kPassword);
  ASSERT_TRUE(tor.ready());

  // PROTOCOLINFO names the cookie file; without a password only SAFECOOKIE is tried, and tor writes
  // its SERVERHASH in upper-case hex.
  auto r = publish(tor);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(looks_like_v3_host(r->host)) << r->host;
  EXPECT_TRUE(r->key.view().starts_with("ED25519-V3:")) << "no PrivateKey";
  EXPECT_EQ(onion_service_id_from_key(r->key.view()).value_or("") + ".onion", r->host);

  EXPECT_TRUE(authenticate_with(tor, {"HASHEDPASSWORD"}, SecureString(kPassword)).has_value());
  auto wrong = authenticate_with(tor, {"HASHEDPASSWORD"}, SecureString("s3cr\"et\\y"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), kAllRejected);  // free of the password by being fixed
  // COOKIE sends the cookie's bytes: only those of a file the node found itself, never the file the
  // port names.
  auto named_by_port = authenticate_with(tor, {"COOKIE", "HASHEDPASSWORD"}, SecureString("nope"));
  EXPECT_FALSE(named_by_port.has_value());
  auto found = authenticate_with(tor, {"COOKIE", "HASHEDPASSWORD"}, SecureString("nope"), tor.cookie_file());
  EXPECT_TRUE(found.has_value()) << "COOKIE, with tor's own 32-byte cookie";
}

// On a usual control address the node publishes only through a port that proved itself by
// SAFECOOKIE with a cookie file the node found (here through TOR_CONTROL_COOKIE); tor's own
// COOKIEFILE, which any port could name, is not enough.
TEST_F(LiveTor, UsualAddressProvedBySafecookieWithTheCookieTheNodeFound) {
  PrivateTor tor(dir(), /*cookie=*/true, std::nullopt);
  ASSERT_TRUE(tor.ready());
  auto publish_usual = [&](TorEnvironment env) {
    return rt_.block_on(tor_register_onion_service(rt_.blocking_pool(), TorControlAddress{tor.addr(), false},
                                                   SocketAddr::v4({0, 0, 0, 0}, 9001), 9001, std::nullopt,
                                                   std::nullopt, std::nullopt, TorControlOptions{std::move(env), {}}));
  };
  auto found = publish_usual(fake_tor_env({{"TOR_CONTROL_COOKIE", tor.cookie_file().string()}}));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_TRUE(looks_like_v3_host(found->host)) << found->host;
  auto named_only = publish_usual(fake_tor_env());
  ASSERT_FALSE(named_only.has_value());
  EXPECT_TRUE(named_only.error().message().find("Puerto de control de Tor no verificado") != std::string::npos)
      << named_only.error().message();
}

TEST_F(LiveTor, PasswordOnlyTor) {
  PrivateTor tor(dir(), /*cookie=*/false, kPassword);
  ASSERT_TRUE(tor.ready());
  auto ok = publish(tor, std::nullopt, SecureString(kPassword));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(looks_like_v3_host(ok->host)) << ok->host;

  auto wrong = publish(tor, std::nullopt, SecureString("wrong"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), kAllRejected);
}

TEST_F(LiveTor, RestartWithTheStoredKeyKeepsTheAddress) {
  PrivateTor tor(dir(), /*cookie=*/true, std::nullopt);
  ASSERT_TRUE(tor.ready());

  auto first = publish(tor);
  ASSERT_TRUE(first.has_value()) << first.error().message();

  // A new run of the node with the key it kept: the detached service of the first run is still in
  // tor, so tor answers the key with a collision, and the attempt takes the old service down and
  // publishes it again.
  auto second = publish(tor, first->key);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->host, first->host);
  EXPECT_EQ(second->key.view(), first->key.view());

  const std::string id = first->host.substr(0, 56);
  int listed = 0;
  const auto lines = control_query(tor, "GETINFO onions/detached");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "250 OK");
  for (std::string_view l : lines) {
    if (l.starts_with("250-onions/detached=")) l.remove_prefix(20);
    if (l == id) ++listed;
  }
  EXPECT_EQ(listed, 1) << "onions/detached lists the service once";
}

TEST_F(LiveTor, NullAuthenticationAndIdsDerivedAsTorDoes) {
  PrivateTor tor(dir(), /*cookie=*/false, std::nullopt);
  ASSERT_TRUE(tor.ready());
  for (int i = 0; i < 5; ++i) {
    auto r = publish(tor);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(looks_like_v3_host(r->host)) << r->host;
    EXPECT_EQ(onion_service_id_from_key(r->key.view()).value_or("") + ".onion", r->host);
  }
}

}  // namespace
}  // namespace veko
