#pragma once
// `veko-node keygen [ESQUEMA]`: shows a fresh post-quantum identity without saving it.

#include <string_view>

namespace veko {

void keygen_cmd(std::string_view scheme);

}  // namespace veko
