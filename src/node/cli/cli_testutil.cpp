/*
 * Loopback helpers for the CLI tests: a server on a kernel-chosen loopback port, blocking socket
 * read and write helpers, and a fake node run as a Python child process. LoopbackServer accepts on
 * its own thread and hands each connection to the caller's callback, closing it afterwards; a byte
 * written to a self-pipe wakes the poll and ends the thread. FakeNode takes a JSON script file,
 * learns its port from the child's first output line, and reads the requests back from the child's
 * JSONL log.
 */
#include "node/cli/cli_testutil.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/hex.hpp"

namespace veko::testing {
namespace {

// Binding port 0 lets the kernel choose a free port, which getsockname writes back into `port`; a
// socket, bind or listen failure throws.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) {
  listen_fd_ = listen_loopback(port_);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A byte on the stop pipe, or a listener event without POLLIN (error or hangup), ends the
      // thread.
      if (p[1].revents != 0 || !(p[0].revents & POLLIN)) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++accepted_;
      // serve runs on the accept thread, so connections are handled one at a time, and a serve
      // that blocks also delays stop().
      serve(conn);
      ::close(conn);
    }
  });
}

LoopbackServer::~LoopbackServer() {
  (void)stop();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// Only the first call signals and joins; later calls find the thread unjoinable and just return
// the count of accepted connections.
int LoopbackServer::stop() {
  if (thread_.joinable()) {
    const char one = 1;
    (void)!::write(stop_pipe_[1], &one, 1);
    thread_.join();
  }
  return accepted_;
}

// Returns exactly n bytes, or an empty string if the peer closes or recv fails first; EINTR is
// retried.
std::string read_n(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on an error or a zero-byte send, the rest
// is dropped without notice.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_until_close(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return out;
    out.append(buf, static_cast<std::size_t>(r));
  }
}

// Once the blank line is seen, want becomes header end + 4 + Content-Length. For example,
// "\r\n\r\n" at index 100 with "Content-Length: 5" gives 109. Without that header the body counts
// as empty.
std::string read_http_request(int fd) {
  std::string out;
  char buf[65536];
  std::size_t want = std::string::npos;
  while (want == std::string::npos || out.size() < want) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
    const std::size_t end = out.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      const std::size_t at = out.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      want = end + 4 + length;
    }
  }
  return out;
}

// The port was just held by a listener and then closed, so nothing listens on it right after.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  return port;
}

FakeNode::FakeNode(const std::filesystem::path& dir, std::string_view script) : dir_(dir) {
  set_script(script);
  // The system's interpreter when there is one: a version manager's shim costs seconds per start.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  process_.emplace(std::vector<std::string>{python, "tests/e2e/fakes/fake_node.py", "--script",
                                            (dir_ / "script.json").string(), "--log", (dir_ / "log.jsonl").string()});
  // The first line is the port; the interpreter may take a while to start on a loaded machine.
  const std::string line = process_->read_line(std::chrono::seconds(30)).value_or("");
  // atoi yields 0 for an empty line (read timeout) or a non-numeric line, which throws.
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port_ == 0) throw std::runtime_error("fake node did not start");
}

void FakeNode::set_script(std::string_view script) {
  // Written aside and renamed, so the fake never reads half a file.
  const auto tmp = dir_ / "script.json.tmp";
  std::ofstream(tmp, std::ios::binary) << script;
  std::filesystem::rename(tmp, dir_ / "script.json");
}

// Takes each log line's "raw" value up to the next quote and hex-decodes it; lines without the
// key, or whose value fails to decode, are skipped.
std::vector<std::string> FakeNode::requests() const {
  std::vector<std::string> out;
  std::ifstream log(dir_ / "log.jsonl");
  std::string line;
  while (std::getline(log, line)) {
    const std::string key = "\"raw\": \"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find('"', at + key.size());
    auto bytes = hex_decode(line.substr(at + key.size(), end - at - key.size()));
    if (bytes) out.emplace_back(bytes->begin(), bytes->end());
  }
  return out;
}

// Only double quotes and backslashes are escaped; every other byte, control characters included,
// is copied unchanged.
std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace veko::testing
