#include "node/cluster/files/cluster_layout.hpp"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "node/cli/console.hpp"
#include "node/cluster/files/committee_file.hpp"
#include "node/cluster/files/data_dir.hpp"
#include "node/cluster/files/genesis.hpp"
#include "node/cluster/files/key_files.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kRpcBasePort = 8545;

// The P2P port of node m as another node's peer.
std::expected<std::uint16_t, std::string> peer_port(std::uint64_t m, std::uint16_t base_port) {
  if (m - 1 > UINT16_MAX) return std::unexpected(fmt::format("Índice de peer {} excede rango u16", m));
  if (base_port + (m - 1) > UINT16_MAX) return std::unexpected(fmt::format("Desbordamiento de puerto P2P para peer {}", m));
  return static_cast<std::uint16_t>(base_port + (m - 1));
}

// The failure node 1's peer list meets when more than 65,536 nodes are asked for: some node then
// has an index or a port past 16 bits, and node 1 already names it. Found before any key is made,
// so a huge count neither spends hours generating keys nor fills memory with them.
std::optional<std::string> node1_peer_failure(std::uint64_t nodes, std::uint16_t base_port) {
  if (nodes <= std::uint64_t{UINT16_MAX} + 1) return std::nullopt;
  // The loop ends by m = 65,537 at the latest, whose index no longer fits.
  for (std::uint64_t m = 2;; ++m) {
    if (auto port = peer_port(m, base_port); !port) return port.error();
  }
}

NodeConfig node_config(std::uint64_t j, SocketAddr listen, std::vector<std::string> peers, SocketAddr rpc) {
  NodeConfig c = default_node_config();
  c.node_id = j;
  c.listen = listen;
  c.peers = std::move(peers);
  c.rpc_addr = rpc;
  c.data_dir = "./data";
  c.validator_key = "./validator.key";
  c.committee_file = "./committee.txt";
  return c;
}

}  // namespace

std::expected<std::vector<NodeConfig>, std::string> generate_cluster(const fs::path& base_dir, std::uint64_t nodes,
                                                                     std::uint16_t base_port) {
  if (nodes <= 3) {
    return std::unexpected(
        std::string("Un clúster BFT con tolerancia a fallos bizantinos requiere al menos 4 nodos (3f + 1)"));
  }
  {
    std::error_code ec;
    fs::create_directories(base_dir, ec);
    if (ec) return std::unexpected(fmt::format("Error al crear directorio base {}: {}", base_dir.string(), ec.message()));
  }
  fmt::print("[Veko] Inicializando Clúster Distribuido de {} Nodos\n{}\n", nodes, kRule);
  fmt::print("  • Directorio base:     {}\n", base_dir.string());
  fmt::print("  • Puerto base P2P:     {}\n", base_port);
  fmt::print("  • Tolerancia a fallos: f = {} servidor(es) caídos o bizantinos\n", (nodes - 1) / 3);
  std::fflush(stdout);
  if (auto failure = node1_peer_failure(nodes, base_port)) return std::unexpected(std::move(*failure));

  // Only the encodings are kept until each node's file is written: the public key inside its
  // committee member, the secret key in a wiping buffer released once written.
  std::vector<Validator> members;
  std::vector<SecureBuffer> secret_keys;
  members.reserve(nodes);
  secret_keys.reserve(nodes);
  for (std::uint64_t i = 1; i <= nodes; ++i) {
    auto pair = MlDsa87KeyPair::generate();
    if (!pair) return std::unexpected(fmt::format("Error al generar clave para nodo {}: {}", i, pair.error()));
    members.push_back(Validator::from_key(pair->public_key().to_bytes(), 1));
    secret_keys.emplace_back(pair->secret_key().bytes());
  }

  const fs::path committee_path = base_dir / "committee.txt";
  VEKO_CHECK(write_committee_file(committee_path, members));
  fmt::print("  • Archivo de comité:   {}\n", committee_path.string());
  std::fflush(stdout);

  std::vector<NodeConfig> configs;
  configs.reserve(nodes);
  for (std::uint64_t j = 1; j <= nodes; ++j) {
    const fs::path node_dir = base_dir / fmt::format("node{}", j);
    const fs::path data_dir = node_dir / "data";
    {
      std::error_code ec;
      fs::create_directories(data_dir, ec);
      if (ec) return std::unexpected(fmt::format("Error al crear data_dir para nodo {}: {}", j, ec.message()));
    }
    VEKO_CHECK(write_validator_key_encoded(node_dir / "validator.key", members[j - 1].public_key, secret_keys[j - 1]));
    secret_keys[j - 1].clear();
    {
      std::error_code ec;
      fs::copy_file(committee_path, node_dir / "committee.txt", fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(fmt::format("Error al copiar comité a nodo {}: {}", j, ec.message()));
    }
    auto storage = open_data_dir(data_dir);
    if (!storage) return std::unexpected(fmt::format("Error al abrir DB para nodo {}: {}", j, storage.error()));
    VEKO_TRY(const Hash512 genesis, create_genesis(*storage));
    fmt::print("  • Nodo {}: Génesis hash {}\n", j, genesis.to_hex());
    std::fflush(stdout);

    const std::uint64_t k = j - 1;
    if (k > UINT16_MAX) return std::unexpected(fmt::format("Índice de nodo {} excede rango de puertos u16", j));
    if (base_port + k > UINT16_MAX) return std::unexpected(fmt::format("Desbordamiento de puerto P2P para nodo {}", j));
    auto listen = parse_socket_addr(fmt::format("0.0.0.0:{}", base_port + k));
    if (!listen) return std::unexpected(fmt::format("Error en listen_addr de nodo {}: {}", j, listen.error()));

    std::vector<std::string> peers;
    peers.reserve(nodes - 1);
    for (std::uint64_t m = 1; m <= nodes; ++m) {
      if (m == j) continue;
      VEKO_TRY(const std::uint16_t port, peer_port(m, base_port));
      peers.push_back(fmt::format("127.0.0.1:{}", port));
    }

    if (k > UINT16_MAX - kRpcBasePort) return std::unexpected(fmt::format("Desbordamiento de puerto RPC para nodo {}", j));
    // Loopback: the RPC interface has no authentication, and every peer of this cluster is local.
    const SocketAddr rpc = SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(kRpcBasePort + k));

    NodeConfig config = node_config(j, *listen, std::move(peers), rpc);
    VEKO_CHECK(write_node_config(node_dir / "veko.conf", config));
    configs.push_back(std::move(config));
  }

  fmt::print("{}\n  • Estado: Clúster inicializado exitosamente con {} nodos redundantes.\n{}\n", kRule, nodes, kRule);
  std::fflush(stdout);
  return configs;
}

}  // namespace veko
