/*
 * Checks that scheme words map to 1, 2 or 3 in any letter case, with every other text falling back
 * to 3, and that each number gives its printed scheme name.
 */
#include "node/cli/wallet_cmd.hpp"

#include <gtest/gtest.h>

namespace veko {
namespace {

TEST(WalletSchemeText, ChoosesBySchemeWordInAnyCaseAndFallsBackToHybrid) {
  struct Case {
    std::string_view text;
    std::uint8_t want;
    std::string_view name;
  };
  // A hyphen, a suffix, a leading space or the empty text each gives 3, so only the whole word,
  // untrimmed, picks a scheme.
  constexpr Case cases[] = {
      {"mldsa", 1, "ML-DSA-87 (FIPS 204)"},
      {"MLDSA", 1, "ML-DSA-87 (FIPS 204)"},
      {"falcon", 2, "Falcon-1024 (FIPS 206)"},
      {"Falcon", 2, "Falcon-1024 (FIPS 206)"},
      {"hybrid", 3, "Híbrido Dual (ML-DSA-87 + Falcon-1024)"},
      {"ml-dsa", 3, "Híbrido Dual (ML-DSA-87 + Falcon-1024)"},
      {"falcon1024", 3, "Híbrido Dual (ML-DSA-87 + Falcon-1024)"},
      {"", 3, "Híbrido Dual (ML-DSA-87 + Falcon-1024)"},
      {" mldsa", 3, "Híbrido Dual (ML-DSA-87 + Falcon-1024)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wallet_scheme_from_text(c.text), c.want);
    EXPECT_EQ(wallet_scheme_name(c.want), c.name);
  }
}

}  // namespace
}  // namespace veko
