#pragma once
// Test support for the Tor control client's tests: a made-up environment and the scripted fake
// control port of tests/e2e/fakes/tor_control_fake.py (processes: testing/process.hpp).

#include <gtest/gtest.h>

#include <signal.h>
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

#include "network/transport/tor_control_connection.hpp"
#include "testing/process.hpp"

namespace veko::testing {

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
      : transcript_(transcript),
        child_(argv(transcript, options), ChildProcess::Output::kCaptureQuiet, SIGKILL) {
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
