#pragma once
// `veko-node wallet create | restore | show | export`: console work on standard output and input.
// Failures are printed and end the action; nothing is returned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veko {

void wallet_cmd(std::string action, std::string path, std::string scheme, std::optional<std::string> password);

// "mldsa" 1, "falcon" 2, every other text 3 (hybrid), compared without letter case.
std::uint8_t wallet_scheme_from_text(std::string_view text);

// "ML-DSA-87 (FIPS 204)", "Falcon-1024 (FIPS 206)", "Híbrido Dual (ML-DSA-87 + Falcon-1024)".
std::string_view wallet_scheme_name(std::uint8_t scheme);

}  // namespace veko
