#pragma once
// `veko-node wallet create | restore | show | export`: console work on standard output and input.
// Failures are printed and end the action; nothing is returned.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/secure.hpp"

namespace veko {

// The password, when given, is used exactly as passed (no trimming); without one it is asked for.
void wallet_cmd(std::string_view action, std::string_view path, std::string_view scheme,
                const std::optional<SecureString>& password);

// "mldsa" 1, "falcon" 2, every other text 3 (hybrid), compared without letter case.
std::uint8_t wallet_scheme_from_text(std::string_view text);

// "ML-DSA-87 (FIPS 204)", "Falcon-1024 (FIPS 206)", "Híbrido Dual (ML-DSA-87 + Falcon-1024)".
std::string_view wallet_scheme_name(std::uint8_t scheme);

}  // namespace veko
