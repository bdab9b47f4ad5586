#pragma once
// Test support for the Tor control client's tests: child processes ended by their PID whatever way a
// test leaves, a free loopback port, a made-up environment, and the scripted fake control port of
// tests/e2e/fakes/tor_control_fake.py.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "network/transport/tor_control_connection.hpp"

extern char** environ;

namespace veko::testing {

// A process started with posix_spawnp; its standard output is a pipe we can read lines from.
// The destructor sends `stop_signal`, waits up to five seconds and then kills it.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, int stop_signal = SIGKILL) : stop_signal_(stop_signal) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    stop();
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0; }
  // False once it has exited (and it is then reaped).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  pid_t pid() const { return pid_; }

  // The next line of its standard output within `limit`, without the line end.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Everything it writes until it exits; its exit status.
  int wait_output(std::string& out) {
    out = pending_;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, stop_signal_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int stop_signal_;
  std::string pending_;
};

// A loopback port nobody listens on right now.
inline std::uint16_t free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// An environment with only the given variables, no default control address and no system cookie
// file, so a test never reaches the machine's own Tor.
inline TorEnvironment fake_tor_env(std::map<std::string, std::string> vars = {},
                                   std::vector<std::string> default_addrs = {}) {
  TorEnvironment env;
  env.var = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.default_control_addrs = std::move(default_addrs);
  return env;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The scripted control port. `options` are the fake's key=value arguments.
class FakeControlPort {
 public:
  FakeControlPort(const std::filesystem::path& transcript, const std::vector<std::string>& options)
      : transcript_(transcript), child_(argv(transcript, options)) {
    if (!child_.started()) return;
    auto first = child_.read_line(std::chrono::seconds(20));
    if (first && first->starts_with("PORT ")) port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }

  bool ready() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The lines received so far, without their line ends.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(transcript_));
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }
  std::string transcript() const { return read_text(transcript_); }

 private:
  static std::vector<std::string> argv(const std::filesystem::path& transcript, const std::vector<std::string>& options) {
    // Debian's interpreter when there is one: a version-manager shim costs a second per start.
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> a = {python, "tests/e2e/fakes/tor_control_fake.py", transcript.string()};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }

  std::filesystem::path transcript_;
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace veko::testing
