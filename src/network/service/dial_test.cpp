// Dialing and the network service, against real sockets in a network namespace of the test's own:
// the synthetic onion addresses, the SOCKS5 client against a scripted proxy and against microsocks,
// the dial lines, and the service's bind, admission and advertised port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "common/async/endpoint.hpp"
#include "common/hex.hpp"
#include "network/service/network_service.hpp"
#include "network/service/service_test_support.hpp"
#include "network/transport/connector.hpp"
#include "network/transport/socks5.hpp"
#include "testing/process.hpp"

namespace veko {
namespace {

using namespace std::chrono_literals;
using test_support::RuntimeStop;
using test_support::ScriptPeer;

using testing::ChildProcess;
using testing::free_loopback_port;

SocketAddr loopback(std::uint16_t port) { return SocketAddr::v4({127, 0, 0, 1}, port); }

// FNV-1a over the host's bytes, written here independently of the dialer.
std::string expected_onion_ip(std::string_view host) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : host) h = (h ^ c) * 16777619u;
  return fmt::format("127.128.{}.{}", (h >> 8) & 0xFF, (h & 0xFF) | 1);
}

TEST(OnionAddress, SyntheticAddressIsFnv1aOfTheHostAsWritten) {
  struct Case {
    std::string host;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {"peer.onion", "127.128.110.247"},
      {"PEER.onion", "127.128.233.247"},
      {std::string(56, 'a') + ".onion", expected_onion_ip(std::string(56, 'a') + ".onion")},
      {"", expected_onion_ip("")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_onion_ip(c.host), c.ip) << c.host;
    EXPECT_EQ(onion_synthetic_addr(c.host, 9001).to_string(), c.ip + ":9001") << c.host;
    EXPECT_EQ(onion_synthetic_addr(c.host, 7).port(), 7);
  }
}

std::string display(const NetworkError& e) { return fmt::format("{}", e); }

// --- SOCKS5 against the scripted proxy --------------------------------------------------------------

// Debian's interpreter when present: a version manager's shim on PATH can cost seconds per start.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string script_path() { return std::string(VEKO_SOURCE_DIR) + "/tests/e2e/fakes/socks5_script.py"; }

std::string hex_of(std::string_view s) { return hex_encode(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }

TEST(Socks5Client, AgainstAScriptedProxy) {
  const std::string peer_connect = "050100030a" + hex_of("peer.onion") + "2329";
  const std::string long255(255, 'x');
  struct Case {
    std::string name;
    std::string host;
    std::string greeting_reply;
    std::string connect_reply;
    std::string mode;  // "", "close-after-greeting", "close-after-reply"
    std::string error;  // empty: success
    std::string sent;   // every byte the proxy received, hex
  };
  const std::vector<Case> cases = {
      {"IPv4 bound address", "peer.onion", "0500", "05000001" "7f000001" "2329", "", "", "050100" + peer_connect},
      {"domain bound address m = 0", "peer.onion", "0500", "0500000300" "0000", "", "", "050100" + peer_connect},
      {"IPv6 bound address", "peer.onion", "0500", "05000004" + std::string(36, '0'), "", "", "050100" + peer_connect},
      {"255-byte host", long255, "0500", "05000001" "7f000001" "2329", "", "",
       "050100" "05010003ff" + hex_of(long255) + "2329"},
      {"address type 2", "peer.onion", "0500", "05000002", "",
       "Fallo al conectar con peer: Tipo de dirección BND.ADDR SOCKS5 desconocido: 0x02", "050100" + peer_connect},
      {"host unreachable", "peer.onion", "0500", "05040001", "",
       "Fallo al conectar con peer: Error en circuito Tor al conectar a peer.onion:9001 (código SOCKS5 0x04)",
       "050100" + peer_connect},
      {"reply version 4", "peer.onion", "0500", "04000001", "",
       "Fallo al conectar con peer: Error en circuito Tor al conectar a peer.onion:9001 (código SOCKS5 0x00)",
       "050100" + peer_connect},
      {"authentication demanded", "peer.onion", "05ff", "", "",
       "Fallo al conectar con peer: Proxy SOCKS5 rechazó la conexión anónima", "050100"},
      {"closed after the greeting", "peer.onion", "", "", "close-after-greeting",
       "Fallo al conectar con peer: Fallo respuesta SOCKS5: early eof", "050100"},
      {"IPv4 bound address cut short", "peer.onion", "0500", "05000001" "7f00", "close-after-reply",
       "Fallo al conectar con peer: Fallo leyendo BND.ADDR IPv4 SOCKS5: early eof", "050100" + peer_connect},
      {"256-byte host", std::string(256, 'x'), "0500", "", "",
       "Dirección o endpoint de peer inválido: Dirección Onion excede 255 caracteres", "050100"},
  };
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("veko_socks5_{}", ::getpid());
  std::filesystem::create_directories(dir);
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = dir / "log";
    std::filesystem::remove(log);
    std::vector<std::string> argv{python(), script_path(), log.string(), c.greeting_reply, c.connect_reply};
    if (!c.mode.empty()) argv.push_back(c.mode);
    ChildProcess proxy(argv);
    const auto port = static_cast<std::uint16_t>(std::stoi(proxy.read_line(20s).value_or("")));
    auto result = rt.block_on(socks5_connect_onion(loopback(port), c.host, 9001));
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << display(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(display(result.error()), c.error);
    }
    result = std::unexpected(NetworkError::timeout());  // closes the stream: the proxy writes its log
    (void)proxy.wait();
    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), c.sent);
  }
  std::filesystem::remove_all(dir);
}

// --- SOCKS5 against microsocks ------------------------------------------------------------------------

class Microsocks {
 public:
  explicit Microsocks(std::vector<std::string> extra = {}) : port_(free_loopback_port()) {
    std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_.emplace(argv);
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      std::error_code ec;
      s.connect(to_endpoint(loopback(port_)), ec);
      if (!ec) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("microsocks no acepta conexiones");
  }
  SocketAddr addr() const { return loopback(port_); }

 private:
  std::uint16_t port_;
  std::optional<ChildProcess> child_;
};

bool have(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

TEST(Socks5Client, AgainstMicrosocks) {
  if (!testing::in_private_network() || !have("microsocks")) GTEST_SKIP() << "needs a private network namespace and microsocks";
  Runtime rt;
  asio::ip::tcp::acceptor target(rt.context(), to_endpoint(loopback(0)));
  const auto target_port = target.local_endpoint().port();
  const auto closed_port = free_loopback_port();

  Microsocks open_proxy;
  // Success: the stream carries bytes to the target.
  auto ok = rt.block_on(socks5_connect_onion(open_proxy.addr(), "127.0.0.1", target_port));
  ASSERT_TRUE(ok.has_value()) << display(ok.error());
  asio::ip::tcp::socket accepted = target.accept();
  asio::write(*ok, asio::buffer("hola", 4));
  char buf[4];
  asio::read(accepted, asio::buffer(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "hola");

  auto unmapped = rt.block_on(socks5_connect_onion(open_proxy.addr(), "nombre-sin-mapa.invalid", 9001));
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(unmapped.error().text(),
            "Error en circuito Tor al conectar a nombre-sin-mapa.invalid:9001 (código SOCKS5 0x01)");

  auto closed = rt.block_on(socks5_connect_onion(open_proxy.addr(), "127.0.0.1", closed_port));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(),
            fmt::format("Error en circuito Tor al conectar a 127.0.0.1:{} (código SOCKS5 0x05)", closed_port));

  Microsocks auth_proxy({"-u", "u", "-P", "p"});
  auto refused = rt.block_on(socks5_connect_onion(auth_proxy.addr(), "127.0.0.1", target_port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Proxy SOCKS5 rechazó la conexión anónima");
}

// --- Dial lines -----------------------------------------------------------------------------------------

// Standard error sent to a file while alive, so a test can wait for a line a task writes.
class StderrFile {
 public:
  StderrFile() {
    path_ = std::filesystem::temp_directory_path() / fmt::format("veko_stderr_{}_{}", ::getpid(), counter_++);
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    restore();
    std::filesystem::remove(path_);
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The text once it holds `lines` line ends (or whatever it holds after `limit`).
  std::string wait_lines(std::size_t lines, std::chrono::milliseconds limit = 10s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string t = text();
    while (static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) < lines && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      t = text();
    }
    return t;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
  int saved_ = -1;
};

// Runs one Connect through a service and returns standard error once it holds the dial line.
std::string dial_line(NetworkConfig config, std::string endpoint) {
  Runtime rt;
  auto [service, handle, events] = NetworkService::create(config, 16);
  StderrFile err;
  rt.spawn(p2p_service_task(std::move(service)));
  (void)rt.block_on(handle.connect(endpoint));
  std::string text = err.wait_lines(1);
  rt.stop();
  return text;
}

TEST(DialLines, RefusalsBeforeTheConnectionIsOpen) {
  if (!testing::in_private_network()) GTEST_SKIP() << "needs a private network namespace (nothing on 9050/9150)";
  ::unsetenv("TOR_PROXY");
  struct Case {
    std::string endpoint;
    bool tor_only;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"peerhost:", false,
       "  [P2P Tor/IP] No se pudo conectar al peer peerhost:: Dirección o endpoint de peer inválido: Puerto inválido "
       "'': cannot parse integer from empty string\n"},
      {"x.onion.test:9001", true,
       "  [P2P Tor/IP] No se pudo conectar al peer x.onion.test:9001: Fallo al conectar con peer: Modo tor_only "
       "activo: endpoint no-.onion rechazado (x.onion.test:9001) para evitar fuga de IP\n"},
      {"abc.onion:9001", false,
       "  [P2P Tor/IP] No se pudo conectar al peer abc.onion:9001: Fallo al conectar con peer: No se detectó un "
       "cliente Tor local en marcha (127.0.0.1:9050 o 9150). Inicia el servicio Tor o Tor Browser para conectar a "
       "peers .onion.\n"},
  };
  for (const auto& c : cases) {
    NetworkConfig config;
    config.listen_addr = loopback(0);
    config.tor_only = c.tor_only;
    EXPECT_EQ(dial_line(config, c.endpoint), c.line) << c.endpoint;
  }
}

// --- Direct dials -----------------------------------------------------------------------------------------

// Set by main when the process also has a mount namespace of its own, so a test may lay a hosts
// file of its own over /etc/hosts without touching the system's.
bool g_private_mounts = false;

bool enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "sin espacio de montaje privado (%s): las pruebas con hosts propio se omiten\n",
                 std::strerror(errno));
    return false;
  }
  // Nothing mounted here may reach the system's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no se pudo aislar los montajes (%s)\n", std::strerror(errno));
    return false;
  }
  return true;
}

// A hosts file of the test's own laid over /etc/hosts while alive; this process and the programs it
// starts resolve names through it.
class PrivateHosts {
 public:
  explicit PrivateHosts(const std::string& lines) {
    path_ = std::filesystem::temp_directory_path() / fmt::format("veko_hosts_{}", ::getpid());
    std::ofstream(path_) << "127.0.0.1 localhost\n" << lines;
    mounted_ = ::mount(path_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~PrivateHosts() {
    if (mounted_) ::umount2("/etc/hosts", MNT_DETACH);
    std::filesystem::remove(path_);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string error_;
};

// A listener whose accept queue is kept full, so a connect to it is never answered (its SYN is
// dropped): what a peer behind a silent firewall looks like.
class SilentListener {
 public:
  SilentListener(asio::io_context& io, const SocketAddr& at) : acceptor_(io), filler_(io) {
    const auto ep = to_endpoint(at);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen(0);
    filler_.connect(acceptor_.local_endpoint());  // takes the one place in the queue
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket filler_;
};

// The addresses of `host` in the order the system resolver gives them, asked here directly.
std::vector<std::string> resolver_order(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

// Every direct attempt runs under its own 15 s limit (here on a scale of 1/100: 150 ms).
TEST(DirectDial, EachAttemptHasItsOwnTimeLimit) {
  const auto scale = TimeScale::divided_by(100);
  const auto limit = scale.seconds(kDirectConnectTimeoutSecs);
  Runtime rt;
  SilentListener silent(rt.context(), SocketAddr::v4({127, 0, 0, 2}, 0));
  const auto refused_port = free_loopback_port();
  struct Case {
    std::string endpoint;
    std::string error;
    bool waits_the_limit;
  };
  const std::vector<Case> cases = {
      {fmt::format("127.0.0.2:{}", silent.port()),
       fmt::format("Fallo al conectar con peer: Timeout conectando a 127.0.0.2:{}", silent.port()), true},
      {fmt::format("127.0.0.1:{}", refused_port),
       "Fallo al conectar con peer: " + std::error_code(ECONNREFUSED, std::system_category()).message(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    const auto started = std::chrono::steady_clock::now();
    auto r = rt.block_on(connect_peer_endpoint(parse_peer_endpoint(c.endpoint).value(), c.endpoint,
                                               DialOptions{.tor_only = false, .proxy = {}, .scale = scale}));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display(r.error()), c.error);
    if (c.waits_the_limit) {
      EXPECT_GE(took, limit);
      EXPECT_LT(took, limit * 20) << "the limit did not end the attempt";
    } else {
      EXPECT_LT(took, limit);
    }
  }
}

// A name with two addresses: the first that the resolver gives is silent, the second accepts. The
// dial must spend one whole limit on the first before it reaches the second; tried the other way
// round it would connect at once.
TEST(DirectDial, ResolvedAddressesAreTriedInTheResolversOrder) {
  if (!g_private_mounts) GTEST_SKIP() << "needs a private mount and network namespace for its hosts file";
  PrivateHosts hosts("127.0.0.2 dos.prueba\n127.0.0.3 dos.prueba\n127.0.0.4 ninguno.prueba\n");
  ASSERT_TRUE(hosts.mounted()) << hosts.error();
  const auto order = resolver_order("dos.prueba");
  ASSERT_EQ(order.size(), 2u);

  const auto scale = TimeScale::divided_by(100);
  const auto limit = scale.seconds(kDirectConnectTimeoutSecs);
  Runtime rt;
  // The silent one first, on a port both addresses can share.
  SilentListener silent(rt.context(), parse_socket_addr(order[0] + ":0").value());
  const std::uint16_t port = silent.port();
  asio::ip::tcp::acceptor open(rt.context(), to_endpoint(parse_socket_addr(fmt::format("{}:{}", order[1], port)).value()));
  DialOptions options{.tor_only = false, .proxy = {}, .scale = scale};

  const std::string two = fmt::format("dos.prueba:{}", port);
  auto started = std::chrono::steady_clock::now();
  auto ok = rt.block_on(connect_peer_endpoint(parse_peer_endpoint(two).value(), two, options));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(ok.has_value()) << display(ok.error());
  EXPECT_EQ(ok->addr.to_string(), fmt::format("{}:{}", order[1], port));
  EXPECT_GE(took, limit);

  // No address answers: the name's own text, not the last attempt's.
  const std::string none = fmt::format("ninguno.prueba:{}", port);
  auto failed = rt.block_on(connect_peer_endpoint(parse_peer_endpoint(none).value(), none, options));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display(failed.error()),
            fmt::format("Fallo al conectar con peer: No se pudo conectar a ninguna dirección resuelta para "
                        "ninguno.prueba:{}",
                        port));

  // A name nobody maps: the namespace has no route to a name server, so this fails at once.
  const std::string unknown = "sin-mapa.invalid:9001";
  auto dns = rt.block_on(connect_peer_endpoint(parse_peer_endpoint(unknown).value(), unknown, options));
  ASSERT_FALSE(dns.has_value());
  EXPECT_TRUE(display(dns.error()).starts_with("Fallo al conectar con peer: Error DNS en sin-mapa.invalid: "))
      << display(dns.error());
}

// --- The service ----------------------------------------------------------------------------------------

struct RunningService {
  explicit RunningService(NetworkConfig config, Runtime& rt, TimeScale scale = TimeScale::divided_by(10)) {
    auto [service, h, ev] = NetworkService::create(std::move(config), 64, scale);
    service.set_bound_observer([this](const SocketAddr& a) {
      std::lock_guard lock(mu);
      bound = a;
    });
    handle.emplace(std::move(h));
    events.emplace(std::move(ev));
    task = rt.spawn(p2p_service_task(std::move(service)));
  }
  std::optional<SocketAddr> wait_bound() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (bound) return bound;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  std::mutex mu;
  std::optional<SocketAddr> bound;
  std::optional<NetworkHandle> handle;
  std::optional<NetworkEventReceiver> events;
  TaskHandle task;
};

std::string listening_sockets() {
  std::string out;
  FILE* p = ::popen("ss -ltnH 2>/dev/null", "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(NetworkServiceBind, TorOnlyKeepsTheListenerOnLoopback) {
  struct Case {
    std::string listen;  // with the port as {}
    bool tor_only;
    std::string bound;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:{}", true, "127.0.0.1:{}"},   {"127.0.0.2:{}", true, "127.0.0.2:{}"},
      {"[::]:{}", true, "127.0.0.1:{}"},      {"[::1]:{}", true, "[::1]:{}"},
      {"0.0.0.0:{}", false, "0.0.0.0:{}"},
  };
  for (const auto& c : cases) {
    const auto port = free_loopback_port();
    const auto listen = parse_socket_addr(fmt::format(fmt::runtime(c.listen), port)).value();
    EXPECT_EQ(service_bind_addr(listen, c.tor_only).to_string(), fmt::format(fmt::runtime(c.bound), port)) << c.listen;
  }
  if (!testing::in_private_network()) GTEST_SKIP() << "the bound sockets are checked with ss in a private namespace only";
  for (const auto& c : {cases[0], cases[3]}) {
    Runtime rt;
    const auto port = free_loopback_port();
    NetworkConfig config;
    config.listen_addr = parse_socket_addr(fmt::format(fmt::runtime(c.listen), port)).value();
    config.tor_only = true;
    RunningService s(config, rt);
    ASSERT_TRUE(s.wait_bound());
    EXPECT_NE(listening_sockets().find(fmt::format(fmt::runtime(c.bound), port)), std::string::npos)
        << listening_sockets();
    rt.stop();
  }
}

TEST(NetworkServiceBind, PortInUseEndsTheServiceWithOneLine) {
  Runtime rt;
  asio::ip::tcp::acceptor holder(rt.context(), to_endpoint(loopback(0)));
  NetworkConfig config;
  config.listen_addr = loopback(holder.local_endpoint().port());
  auto [service, handle, events] = NetworkService::create(config, 16);
  StderrFile capture;
  rt.block_on(p2p_service_task(std::move(service)));
  const std::string err = capture.text();
  capture.restore();
  EXPECT_EQ(err, "[P2P Server Error] Error de E/S en red P2P: " + std::error_code(EADDRINUSE, std::system_category()).message() + "\n");
  auto r = rt.block_on(handle.set_local_height(5));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NetworkError::Kind::kChannelClosed);
}

TEST(NetworkServiceAccept, PortZeroAdvertisesTheChosenPortAndMaxPeersOneRefusesASecond) {
  Runtime rt;
  const Hash512 genesis = test_support::genesis_a();
  NetworkConfig config;
  config.listen_addr = loopback(0);
  config.genesis_hash = genesis;
  config.max_peers = 1;
  RunningService s(config, rt);
  auto bound = s.wait_bound();
  ASSERT_TRUE(bound);
  ASSERT_NE(bound->port(), 0);
  const auto scale = TimeScale::divided_by(10);

  auto first = rt.block_on(ScriptPeer::dial(bound->port(), genesis, scale));
  ASSERT_TRUE(first.has_value()) << display(first.error());
  EXPECT_EQ(first->their_hello.listen_port, bound->port());
  // Wait until the first peer is registered.
  auto connected = rt.block_on([](NetworkEventReceiver& rx) -> Task<bool> {
    co_return co_await with_deadline(rx.wait_ready(), 5s);
  }(*s.events));
  ASSERT_TRUE(connected);

  // The second sends a valid 0x07 and gets nothing back but the close.
  auto kx = rt.block_on([](std::uint16_t port, TimeScale sc) -> Task<std::expected<void, NetworkError>> {
    TcpSocket sock = co_await test_support::connect_loopback(port);
    const SocketAddr local = to_socket_addr(sock.local_endpoint());
    Connection conn(std::move(sock), local, sc);
    co_return co_await key_exchange_initiator(conn);
  }(bound->port(), scale));
  // Our 0x07 went out; the node closed without writing a byte, so the read saw the end at once,
  // not a frame it could not use.
  ASSERT_FALSE(kx.has_value());
  EXPECT_TRUE(kx.error().kind() == NetworkError::Kind::kConnectionClosed || kx.error().kind() == NetworkError::Kind::kIo)
      << display(kx.error());
  rt.stop();
}

// --- Processes: the onion route and accept recovery -------------------------------------------------

std::string test_node() { return VEKO_TEST_NODE; }

// Lines of a child's output until one satisfies `want` (all lines read so far are kept in `seen`).
std::optional<std::string> line_matching(ChildProcess& child, std::vector<std::string>& seen,
                                         const std::function<bool(const std::string&)>& want,
                                         std::chrono::milliseconds limit = 15s) {
  for (const auto& l : seen) {
    if (want(l)) return l;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    seen.push_back(*line);
    if (want(*line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> line_starting(ChildProcess& child, std::vector<std::string>& seen, std::string_view prefix) {
  return line_matching(child, seen, [&](const std::string& l) { return l.starts_with(prefix); });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Node A dials a 56-character onion name through a SOCKS5 proxy (microsocks standing in for the
// local Tor client, found through TOR_PROXY); a private hosts file maps the name to node B on
// loopback. Both ends report the peer; A knows B by the name's synthetic address, and its session
// runs under the onion read time-out.
TEST(OnionRoute, NodeDialsAnOnionNameThroughTheProxy) {
  if (!g_private_mounts) {
    GTEST_SKIP() << "unshare of a mount and network namespace not permitted here: the onion route is not tested";
  }
  if (!have("microsocks")) GTEST_SKIP() << "microsocks not installed";
  const std::string onion = "abcdefghijklmnopqrstuvwxyz234567abcdefghijklmnopqrstuvwx.onion";
  ASSERT_EQ(onion.size(), 56u + 6u);
  PrivateHosts hosts("127.0.0.1 " + onion + "\n");
  ASSERT_TRUE(hosts.mounted()) << hosts.error();
  ::unsetenv("TOR_PROXY");  // the child's TOR_PROXY must be the one given below

  Microsocks proxy;
  ChildProcess node_b({test_node(), "--listen", "127.0.0.1:0"}, ChildProcess::Output::kCaptureBoth);
  std::vector<std::string> b_lines;
  auto b_listening = line_starting(node_b, b_lines, "escuchando en 127.0.0.1:");
  ASSERT_TRUE(b_listening) << joined(b_lines);
  const auto b_port = static_cast<std::uint16_t>(std::stoi(b_listening->substr(b_listening->rfind(':') + 1)));

  ChildProcess node_a({test_node(), "--listen", "127.0.0.1:0", "--connect", fmt::format("{}:{}", onion, b_port)},
                      ChildProcess::Output::kCaptureBoth, SIGTERM, {"TOR_PROXY=" + proxy.addr().to_string()});
  const std::string synthetic = fmt::format("{}:{}", expected_onion_ip(onion), b_port);
  std::vector<std::string> a_lines;
  EXPECT_TRUE(line_starting(node_a, a_lines, fmt::format("  [P2P] Peer conectado: {} | Altura reportada: #0", synthetic)))
      << joined(a_lines);
  EXPECT_TRUE(line_starting(node_a, a_lines, fmt::format("sesión con {}: tiempo de lectura 90 s", synthetic)))
      << joined(a_lines);

  // B sees the proxy's connection from loopback, an ordinary peer with the ordinary time-out.
  auto b_connected = line_starting(node_b, b_lines, "  [P2P] Peer conectado: 127.0.0.1:");
  EXPECT_TRUE(b_connected) << joined(b_lines);
  EXPECT_TRUE(line_matching(node_b, b_lines, [](const std::string& l) {
    return l.starts_with("sesión con 127.0.0.1:") && l.ends_with(": tiempo de lectura 45 s");
  })) << joined(b_lines);
  node_a.stop();
  node_b.stop();
}

// Sockets of this namespace in SYN_SENT towards `to` (an IPv4 address and port), from the kernel's
// own table.
std::size_t connecting_to(const SocketAddr& to) {
  const auto ip = to.v4_octets();
  const std::string remote = fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", ip[3], ip[2], ip[1], ip[0], to.port());
  std::ifstream table("/proc/self/net/tcp");
  std::size_t n = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, rem, state;
    fields >> slot >> local >> rem >> state;
    if (rem == remote && state == "02") ++n;
  }
  return n;
}

// Dials to hosts that never answer hold their sockets until their time limit. However many dials
// the node is asked for at once, at most kMaxDialsInFlight sockets are open for them, a configured
// peer's dial is never among those dropped, and once the dials end their places serve new ones.
TEST(DialCap, SocketsOfDialsInFlightStopAtTheCap) {
  if (!testing::in_private_network()) GTEST_SKIP() << "counts the connecting sockets of a private namespace";
  // Direct dials wait 5 s for an answer on this scale.
  const auto scale = TimeScale::divided_by(3);
  Runtime rt;
  SilentListener silent(rt.context(), SocketAddr::v4({127, 0, 0, 2}, 0));
  SilentListener configured(rt.context(), SocketAddr::v4({127, 0, 0, 3}, 0));
  const SocketAddr silent_addr = SocketAddr::v4({127, 0, 0, 2}, silent.port());
  const SocketAddr configured_addr = SocketAddr::v4({127, 0, 0, 3}, configured.port());
  NetworkConfig config;
  config.listen_addr = loopback(0);
  config.trusted_endpoints = {configured_addr.to_string()};
  RunningService s(config, rt, scale);
  ASSERT_TRUE(s.wait_bound());
  StderrFile capture;  // the dials' failure lines
  constexpr std::size_t kAsked = 4 * kMaxDialsInFlight;
  for (std::size_t i = 0; i < kAsked; ++i) ASSERT_TRUE(rt.block_on(s.handle->connect(silent_addr.to_string())));
  ASSERT_TRUE(rt.block_on(s.handle->connect(configured_addr.to_string())));
  std::size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until && (connecting_to(configured_addr) == 0 || most < kMaxDialsInFlight)) {
    most = std::max(most, connecting_to(silent_addr));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(most, kMaxDialsInFlight);
  EXPECT_EQ(connecting_to(configured_addr), 1u);
  // Their time limit ends them; new dials find room again.
  const auto drained = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < drained && connecting_to(silent_addr) != 0) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(connecting_to(silent_addr), 0u);
  ASSERT_TRUE(rt.block_on(s.handle->connect(silent_addr.to_string())));
  const auto again = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < again && connecting_to(silent_addr) == 0) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(connecting_to(silent_addr), 1u);
  capture.restore();
  rt.stop();
}

// A node run out of file descriptors keeps its listener: accept fails with EMFILE while the test's
// connections hold every descriptor, the failure is reported at most once a second, and once the
// connections close a fresh peer gets through the whole handshake.
TEST(AcceptRecovery, ListenerOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a virtual call's target by probing memory through a fresh pipe; in a process out
  // of descriptors that probe fails and the check reports every unchecked virtual call as invalid.
  GTEST_SKIP() << "a process out of file descriptors cannot run under the sanitizers";
#endif
  constexpr int kNoFile = 64;
  constexpr int kFloodConnections = 3 * kNoFile;
  constexpr auto kOverload = 2s;
  ChildProcess node({test_node(), "--listen", "127.0.0.1:0", "--nofile", std::to_string(kNoFile)},
                    ChildProcess::Output::kCaptureBoth);
  std::vector<std::string> lines;
  auto listening = line_starting(node, lines, "escuchando en 127.0.0.1:");
  ASSERT_TRUE(listening) << joined(lines);
  const auto port = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));

  const auto started = std::chrono::steady_clock::now();
  {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> flood;
    // Each from a loopback address of its own: the node takes at most four connections from one
    // address before the descriptors run out.
    for (int i = 0; i < kFloodConnections; ++i) {
      auto& s = flood.emplace_back(io);
      s.open(asio::ip::tcp::v4());
      s.bind(asio::ip::tcp::endpoint(asio::ip::address_v4((127u << 24) | (1u << 16) | static_cast<unsigned>(i + 1)), 0));
      s.connect(to_endpoint(loopback(port)));
    }
    ASSERT_TRUE(line_starting(node, lines, "[P2P Server Error]")) << joined(lines);
    std::this_thread::sleep_until(started + kOverload);
  }  // every flood connection closes here
  const auto overload = std::chrono::steady_clock::now() - started;

  Runtime rt;
  auto fresh = rt.block_on(ScriptPeer::dial(port, test_support::genesis_a(), TimeScale{}));
  ASSERT_TRUE(fresh.has_value()) << display(fresh.error()) << "\n" << joined(lines);
  EXPECT_EQ(fresh->their_hello.listen_port, port);
  ASSERT_TRUE(line_starting(node, lines, "  [P2P] Peer conectado: 127.0.0.1:")) << joined(lines);

  const std::string emfile =
      "[P2P Server Error] Error de E/S en red P2P: " + std::error_code(EMFILE, std::system_category()).message();
  std::size_t errors = 0;
  for (const auto& l : lines) {
    if (!l.starts_with("[P2P Server Error]")) continue;
    EXPECT_EQ(l, emfile);
    ++errors;
  }
  const auto overload_secs = std::chrono::ceil<std::chrono::seconds>(overload).count();
  EXPECT_GE(errors, 1u);
  EXPECT_LE(errors, static_cast<std::size_t>(overload_secs + 1)) << joined(lines);
  rt.stop();
  node.stop();
}

}  // namespace
}  // namespace veko

int main(int argc, char** argv) {
  // Both namespaces before any thread starts: a process with threads cannot leave its mount namespace.
  if (!veko::testing::enter_private_network()) {
    std::fprintf(stderr, "sin espacio de red privado: algunas pruebas se omiten\n");
  } else {
    veko::g_private_mounts = veko::enter_private_mounts();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
