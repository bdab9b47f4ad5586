#pragma once
// Console conventions shared by the command handlers.

#include <cstdio>
#include <string_view>

namespace veko {

// The rule under titles and between sections: 80 hyphen-minus characters.
inline constexpr std::string_view kRule =
    "--------------------------------------------------------------------------------";
static_assert(kRule.size() == 80);

}  // namespace veko
