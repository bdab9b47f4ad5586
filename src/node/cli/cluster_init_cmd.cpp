/*
 * Hands the node count, folder and base port to generate_cluster; only a failure is printed here,
 * with its error text, on standard error.
 */
#include "node/cli/cluster_init_cmd.hpp"

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "node/cluster/files/cluster_layout.hpp"

namespace veko {

void cluster_init_cmd(std::uint64_t nodes, std::string_view dir, std::uint16_t base_port) {
  auto configs = generate_cluster(std::filesystem::path(dir), nodes, base_port);
  if (!configs) fmt::print(stderr, "Error al inicializar el clúster: {}\n", configs.error());
}

}  // namespace veko
