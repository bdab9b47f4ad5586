#pragma once
// The node's settings and the configuration file (`veko.conf` by default): one "key = value" per
// line, applied over the defaults in file order. Unknown keys and unreadable values are ignored,
// except a listen address, which stops loading: a node that cannot say where it listens must not
// start on some other address.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/secure.hpp"
#include "common/socket_addr.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

struct NodeConfig {
  std::uint64_t node_id = 1;
  SocketAddr listen = SocketAddr::v4({0, 0, 0, 0}, 9001);
  std::vector<std::string> peers;  // dialled at start-up, in order, no repeats
  std::filesystem::path data_dir = "./veko_data_node1";
  std::filesystem::path validator_key = "./veko_data_node1/validator.key";
  std::filesystem::path committee_file = "./veko_data_node1/committee.txt";
  std::optional<SocketAddr> rpc_addr = SocketAddr::v4({127, 0, 0, 1}, 8545);  // absent: no RPC server
  std::uint64_t block_time_secs = 4;
  std::uint64_t max_peers = 50;
  std::optional<std::string> peer_discovery_url;  // the primary seed directory
  std::vector<std::string> discovery_urls;        // every seed directory, the primary one included
  std::uint64_t discovery_interval_secs = 300;
  std::optional<Hash512> reward_address;
  bool tor_only = false;
  std::optional<SecureString> tor_control_password;  // read, never written back
  std::optional<std::uint64_t> view_timeout_ticks;
  std::optional<std::uint64_t> max_rounds;
};

NodeConfig default_node_config();

// Errors: "El archivo de configuración no existe: {path}", "Error al leer configuración {path}: {}",
// "Dirección de escucha inválida '{value}': {}". Relative paths in the file are joined onto the
// folder of `path` (or "." when it has none).
[[nodiscard]] std::expected<NodeConfig, std::string> load_node_config(const std::filesystem::path& path);

// Replaces `path` whole (written in place). Errors: "Error al crear directorio para config: {}",
// "Error al escribir archivo {path}: {}".
[[nodiscard]] std::expected<void, std::string> write_node_config(const std::filesystem::path& path,
                                                                 const NodeConfig& config);

// The text write_node_config produces.
std::string format_node_config(const NodeConfig& config);

// The primary URL (when set and not empty), then every other non-empty URL once, in order.
std::vector<std::string> collect_discovery_urls(const NodeConfig& config);

}  // namespace veko
