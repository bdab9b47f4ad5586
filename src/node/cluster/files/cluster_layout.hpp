#pragma once
// A local test cluster of n validators under one base folder: per node a fresh ML-DSA-87 key, a
// copy of the shared committee file (every node, weight 1), a data directory with the genesis
// block and a configuration file that lists every other node on 127.0.0.1.
//
//   base/committee.txt
//   base/nodeJ/{data/, validator.key, committee.txt, veko.conf}     J = 1..n
//
// Node J (k = J - 1) listens on 0.0.0.0:(P + k), serves RPC on 127.0.0.1:(8545 + k) and dials
// 127.0.0.1:(P + m - 1) for every other node m.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "node/cluster/files/node_config.hpp"

namespace veko {

// Prints its report on standard output and returns the n configurations in node order, or the
// first failure's text. Every key is generated before the first file is written; a later failure
// leaves what was written so far.
[[nodiscard]] std::expected<std::vector<NodeConfig>, std::string> generate_cluster(const std::filesystem::path& base_dir,
                                                                                   std::uint64_t nodes,
                                                                                   std::uint16_t base_port);

}  // namespace veko
