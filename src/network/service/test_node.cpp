// A network service in a process of its own, for the tests that need a node they can starve of file
// descriptors or place in a namespace with its own hosts file and proxy. It is not the node: no
// consensus, no files; it runs the service, sends the Connect commands it is given and prints what
// the tests look for on standard output, one whole line per write:
//
//   escuchando en <bound address>
//   sesión con <peer>: tiempo de lectura <seconds> s
//     [P2P] Peer conectado: <peer> | Altura reportada: #<height>
//     [P2P] Peer desconectado: <peer>
//
// The service's own lines ("[P2P Server Error] ...", dial failures) go to standard error as in the
// node. It runs until a signal ends it.
//
//   network_test_node [--listen ADDR] [--connect ENDPOINT]... [--nofile N] [--max-peers N] [--tor-only]

#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/allocator_policy.hpp"
#include "common/async/runtime.hpp"
#include "common/socket_addr.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/service/network_service.hpp"

namespace veko {
namespace {

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct Options {
  PeerAddr listen = SocketAddr::v4({127, 0, 0, 1}, 0);
  std::vector<std::string> connect;
  std::optional<rlim_t> nofile;
  std::size_t max_peers = 50;
  bool tor_only = false;
};

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tor-only") {
      o.tor_only = true;
    } else if (arg == "--listen" && has_value) {
      auto a = parse_socket_addr(argv[++i]);
      if (!a) return std::nullopt;
      o.listen = *a;
    } else if (arg == "--connect" && has_value) {
      o.connect.emplace_back(argv[++i]);
    } else if (arg == "--nofile" && has_value) {
      auto n = number(argv[++i]);
      if (!n) return std::nullopt;
      o.nofile = static_cast<rlim_t>(*n);
    } else if (arg == "--max-peers" && has_value) {
      auto n = number(argv[++i]);
      if (!n) return std::nullopt;
      o.max_peers = static_cast<std::size_t>(*n);
    } else {
      return std::nullopt;
    }
  }
  return o;
}

Task<void> serve(Options options) {
  NetworkConfig config;
  config.listen_addr = options.listen;
  // The genesis the service tests' scripted peers announce.
  config.genesis_hash = hash512(std::string_view("genesis A"));
  config.max_peers = options.max_peers;
  config.tor_only = options.tor_only;
  auto [service, handle, events] = NetworkService::create(config, kNetworkChannelCapacity);
  service.set_bound_observer([](const PeerAddr& bound) { print_line(fmt::format("escuchando en {}", bound.to_string())); });
  service.shared()->on_session_start = [](const PeerAddr& peer, std::uint64_t secs) {
    print_line(fmt::format("sesión con {}: tiempo de lectura {} s", peer.to_string(), secs));
  };
  auto ex = co_await asio::this_coro::executor;
  (void)spawn(ex, p2p_service_task(std::move(service)));
  for (auto& endpoint : options.connect) {
    if (!co_await handle.connect(std::move(endpoint))) co_return;
  }
  while (auto held = co_await events.recv()) {
    const NetworkEvent* event = &held->event;
    if (const auto* c = event->get_if<NetworkEvent::PeerConnected>()) {
      print_line(fmt::format("  [P2P] Peer conectado: {} | Altura reportada: #{}", c->peer.to_string(), c->height));
    } else if (const auto* d = event->get_if<NetworkEvent::PeerDisconnected>()) {
      print_line(fmt::format("  [P2P] Peer desconectado: {}", d->peer.to_string()));
    }
  }
}

}  // namespace
}  // namespace veko

int main(int argc, char** argv) {
  veko::apply_allocator_policy();  // the node's allocator, so that the flood benchmark measures it
  auto options = veko::parse(argc, argv);
  if (!options) {
    std::fputs(
        "uso: network_test_node [--listen ADDR] [--connect ENDPOINT]... [--nofile N] [--max-peers N] [--tor-only]\n",
        stderr);
    return 2;
  }
  if (options->nofile) {
    // Only the soft limit: the test wants accept to run out of descriptors, not the process to be
    // unable to raise it back.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1;
    lim.rlim_cur = *options->nofile;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      std::fprintf(stderr, "setrlimit: %s\n", std::strerror(errno));
      return 1;
    }
  }
  veko::Runtime rt(veko::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  rt.block_on(veko::serve(std::move(*options)));
  return 0;
}
