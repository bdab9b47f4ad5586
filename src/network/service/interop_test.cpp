// Interop with a peer written outside this code base: tests/interop/peer.mjs on Node.js with
// @noble/post-quantum and @noble/hashes (installed by scripts/deps.sh from the lock file). It
// handshakes with the node as initiator and as responder, then checks Pong, PeersList and a
// challenge answer whose ML-DSA-87 signature it verifies itself.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crypto-pqc/pqc_keys.hpp"
#include "network/service/peer_auth.hpp"
#include "network/service/service_test_support.hpp"
#include "testing/process.hpp"

namespace veko {
namespace {

using namespace test_support;

constexpr const char* kScript = "tests/interop/peer.mjs";
constexpr const char* kModules = "tests/interop/node_modules/@noble/post-quantum";
constexpr const char* kWantEndpoint = "seed.example:9001";

bool node_available() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p(path);
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find(':', start), p.size());
    if (::access((p.substr(start, end - start) + "/node").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// One run of the script, its standard output and error gathered in `output`.
struct Child {
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra)
      : proc(args, testing::ChildProcess::Output::kCaptureBoth, SIGKILL, env_extra) {}

  testing::ChildProcess proc;
  std::string output;

  // Reads what is there without waiting.
  void drain() { output += proc.read_available(); }
  // The exit status once it ended, without waiting.
  std::optional<int> exited() { return proc.exited(); }
};

std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
  try {
    return std::make_unique<Child>(args, env_extra);
  } catch (const std::exception&) {
    return nullptr;
  }
}

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!node_available()) GTEST_SKIP() << "Node.js is not installed (scripts/deps.sh installs it)";
    if (!std::filesystem::exists(kModules)) GTEST_SKIP() << "run scripts/deps.sh: " << kModules << " is missing";
  }

  // Plays the node's event handler (it answers challenges with the validator key) until the script
  // ends; the script's exit status.
  int serve(Runtime& rt, TestNode& node, Child& child, bool& saw_connected) {
    auto key = *MlDsa87KeyPair::from_seed(as_bytes(std::string_view("interop validator")));
    const auto until = Clock::now() + 90s;
    while (Clock::now() < until) {
      child.drain();
      if (auto code = child.exited()) {
        child.drain();
        return *code;
      }
      auto e = node.next_event(100ms);
      if (!e) continue;
      saw_connected |= e->is<NetworkEvent::PeerConnected>();
      if (const auto* c = e->get_if<NetworkEvent::HandshakeChallenge>()) {
        auto answer = sign_peer_auth(key, c->nonce);
        if (answer) node.command(NetworkCommand::SendTo{c->sender, std::move(*answer)});
      }
    }
    (void)rt;
    return -1;
  }

  // Every check the script reports, in its own words.
  static void expect_checks(const std::string& out) {
    for (const char* line : {"ok Pong{7} for Ping{7}", "ok PeersList for GetPeers", "ok PeersList holds seed.example:9001",
                             "ok validator_id is hash512 of the public key",
                             "ok ML-DSA-87 signature verifies over hash512(\"veko_peer_auth:\" || nonce || validator_id)"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
  }

  std::vector<std::string> env() const {
    return {"GENESIS_HEX=" + genesis_a().to_hex(), std::string("WANT_ENDPOINT=") + kWantEndpoint};
  }
};

SessionSettings real_time() {
  return SessionSettings{.genesis_hash = genesis_a(), .max_peers = 8, .ping_interval_secs = 15,
                         .time_scale = TimeScale{}};
}

TEST_F(Interop, OutsidePeerDialsTheNode) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  TestNode node(rt, real_time());
  node.command(NetworkCommand::AddKnownEndpoint{kWantEndpoint});
  auto child = start({"node", kScript, "initiator", std::to_string(node.port)}, env());
  ASSERT_NE(child, nullptr);
  bool connected = false;
  const int code = serve(rt, node, *child, connected);
  EXPECT_EQ(code, 0) << child->output;
  EXPECT_NE(child->output.find("PASS initiator"), std::string::npos) << child->output;
  EXPECT_NE(child->output.find("ok node sent its Handshake, opened under k_ri with counter 0"), std::string::npos);
  expect_checks(child->output);
  EXPECT_TRUE(connected);
}

TEST_F(Interop, NodeDialsTheOutsidePeer) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  TestNode node(rt, real_time());
  node.command(NetworkCommand::AddKnownEndpoint{kWantEndpoint});
  auto child = start({"node", kScript, "responder"}, env());
  ASSERT_NE(child, nullptr);
  // The script prints the port it listens on.
  std::uint16_t port = 0;
  for (const auto until = Clock::now() + 20s; port == 0 && Clock::now() < until;) {
    if (auto line = child->proc.read_line(100ms)) child->output += *line + '\n';
    child->drain();
    const auto at = child->output.find("PORT ");
    const auto eol = child->output.find('\n', at == std::string::npos ? 0 : at);
    if (at != std::string::npos && eol != std::string::npos) {
      port = static_cast<std::uint16_t>(std::stoi(child->output.substr(at + 5, eol - at - 5)));
    }
    if (child->exited()) break;
  }
  ASSERT_NE(port, 0) << child->output;
  node.dial(port);
  bool connected = false;
  const int code = serve(rt, node, *child, connected);
  EXPECT_EQ(code, 0) << child->output;
  EXPECT_NE(child->output.find("PASS responder"), std::string::npos) << child->output;
  EXPECT_NE(child->output.find("ok node confirmed with HandshakeAck"), std::string::npos);  // it opened ours
  expect_checks(child->output);
  EXPECT_TRUE(connected);
}

}  // namespace
}  // namespace veko
