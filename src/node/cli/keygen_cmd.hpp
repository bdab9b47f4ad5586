#pragma once
// `veko-node keygen [ESQUEMA]`: shows a fresh post-quantum identity without saving it.

#include <string>

namespace veko {

void keygen_cmd(std::string scheme);

}  // namespace veko
