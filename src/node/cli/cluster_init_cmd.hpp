#pragma once
// `cluster-init [N] [DIR] [PORT]`: lays out a local test cluster; the generator prints its report,
// a failure goes to standard error.

#include <cstdint>
#include <string_view>

namespace veko {

void cluster_init_cmd(std::uint64_t nodes, std::string_view dir, std::uint16_t base_port);

}  // namespace veko
