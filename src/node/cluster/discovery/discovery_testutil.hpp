#pragma once
// Test support for the seed-directory tests: the Python fake seed directory, microsocks and openssl
// as child processes (testing/process.hpp), a scripted SOCKS5 proxy in a thread, and a test
// certificate authority.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/socket_addr.hpp"
#include "testing/process.hpp"

namespace veko::testing {

// Runs a program to its end; true when it exits with status 0.
bool run_program(const std::vector<std::string>& argv);

// A complete HTTP/1.1 reply: status line, the extra header lines (each ending in CR LF), then
// "Content-Length" unless `extra_headers` names Transfer-Encoding, the blank line and the body.
std::string http_reply(int status, std::string_view body, std::string_view extra_headers = "");

// One answer of the fake seed directory (see tests/e2e/fakes/fake_seed.py).
struct SeedRoute {
  std::string path = "*";
  std::string head;           // raw bytes
  std::int64_t fill = 0;      // "a" bytes after head; -1: without end
  std::string tail;
  int trickle_ms = 0;
  bool hold = false;
};

// The Python fake seed directory, in its own folder.
class FakeSeed {
 public:
  FakeSeed(const std::filesystem::path& dir, std::vector<SeedRoute> routes,
           std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls = std::nullopt);
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>" (https with TLS).
  std::string url(std::string_view path) const;
  void set_routes(const std::vector<SeedRoute>& routes);
  // Every request received so far, byte for byte.
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path dir_;
  bool tls_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
};

// microsocks on 127.0.0.1, accepting connections when constructed.
class Microsocks {
 public:
  Microsocks();
  std::uint16_t port() const { return port_; }
  SocketAddr address() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }

 private:
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> process_;
};

// A SOCKS5 proxy that follows a script for one connection and records what the client sent.
class ScriptedProxy {
 public:
  struct Script {
    std::string method_reply = std::string("\x05\x00", 2);
    std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
    // After a full CONNECT reply: read the HTTP request and answer with these bytes, then close.
    std::string http_reply;
  };
  explicit ScriptedProxy(Script script);
  ~ScriptedProxy();
  SocketAddr address() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }
  // Waits for the connection to end; then the bytes received, in the order of the exchange.
  std::string greeting();
  std::string connect_request();
  std::string http_request();

 private:
  void serve();
  void join();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  Script script_;
  std::string greeting_, connect_, http_;
  std::thread thread_;
};

// A certificate authority made with the openssl command and one server certificate it signed for
// 127.0.0.1 and localhost. Made once per process.
struct TestCa {
  std::filesystem::path ca_pem;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::string ca_text;
};
const TestCa& test_ca();

// The file's bytes ("" when unreadable).
std::string slurp(const std::filesystem::path& p);

}  // namespace veko::testing
