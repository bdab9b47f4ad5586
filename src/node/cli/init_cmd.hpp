#pragma once
// `init [DIRECTORIO]`: prepares a data directory with its genesis block.

#include <string_view>

namespace veko {

void init_database_cmd(std::string_view data_dir);

}  // namespace veko
