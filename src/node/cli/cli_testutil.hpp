#pragma once
// Test support for the RPC client and `wallet send`: a one-connection loopback server run by a
// thread, and the Python fake node (tests/e2e/fakes/fake_node.py) as a child process that is ended
// by its own pid.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/socket_addr.hpp"

#include "testing/process.hpp"

namespace veko::testing {

// A listening socket on 127.0.0.1 (a port chosen by the system) served by a thread of its own:
// each connection, one after the other, is handed to `serve` and closed when `serve` returns. The
// destructor stops and joins the thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  SocketAddr address() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }
  // Stops the server (the connection being served is finished first); the number it accepted.
  int stop();

 private:
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  int accepted_ = 0;
  std::thread thread_;
};

// Socket helpers for `serve` callbacks: exactly n bytes ("" when the peer closed first), all of
// `data`, and everything until the peer's end of stream.
std::string read_n(int fd, std::size_t n);
void write_all(int fd, std::string_view data);
std::string read_until_close(int fd);
// An HTTP request read up to the end of its Content-Length body.
std::string read_http_request(int fd);

// A TCP port on 127.0.0.1 that nothing listens on at the time of the call.
std::uint16_t closed_port();

// The Python fake node, in its own folder.
class FakeNode {
 public:
  // `script`: the JSON text of the answers by method (see fake_node.py).
  FakeNode(const std::filesystem::path& dir, std::string_view script);
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void set_script(std::string_view script);
  // Every request received so far, byte for byte.
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path dir_;
  std::optional<ChildProcess> process_;  // stopped (SIGTERM) and reaped when released
  std::uint16_t port_ = 0;
};

// A JSON string literal of `text` (quotes and backslashes escaped; the tests' texts are ASCII).
std::string json_quote(std::string_view text);

}  // namespace veko::testing
