// Golden values from Python's arbitrary-precision integers (pow, %), as 32-byte little-endian hex.
#include "threshold/fe25519.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/hex.hpp"

namespace veko {
namespace {

// Turns 64 hex digits into a field element without reducing it. A malformed or wrong-length string
// fails the test and yields the zero element, because the copy only runs on exactly 32 decoded
// bytes.
Fe25519 fe(std::string_view hex) {
  auto b = hex_decode(hex);
  EXPECT_TRUE(b.has_value() && b->size() == 32);
  ByteArray<32> a{};
  if (b && b->size() == 32) std::copy(b->begin(), b->end(), a.begin());
  return Fe25519::from_bytes(a);
}

// Results are compared as canonical little-endian hex, so a result that is congruent but not
// canonical would still show up as a mismatch.
std::string hx(const Fe25519& f) { return hex_encode(f.to_bytes()); }

// Inputs are named by value. q and q_plus_5 are spellings at or above q, while two255 and all_ones
// set bit 255, which exercises the fold of that bit into an addition of 19.
const std::map<std::string, std::string_view> kValues = {
    {"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
    {"one", "0100000000000000000000000000000000000000000000000000000000000000"},
    {"q_minus_1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"q", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"q_plus_5", "f2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
    {"two255", "0000000000000000000000000000000000000000000000000000000000000080"},
    {"all_ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
    {"a", "f0debc9a78563412f0e1d2c3b4a5968778695a4b3c2d1e0f88796a5b4c3d2e1f"},
    {"b", "ff32547698badcfe1032547698badcfe1032547698badcfe1032547698badc7e"},
};

// Traces: 2^255 = q + 19 gives 19. 2^256 - 1 = 2 * 2^255 - 1 folds to 2 * 19 - 1 = 37. q + 5 gives
// 5, q gives 0, and q - 1 is already canonical and comes back unchanged.
TEST(Fe25519, ReducesAnyInputToCanonicalForm) {
  struct Case {
    std::string in;
    std::string_view want;
  };
  const Case cases[] = {
      {"q", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"q_plus_5", "0500000000000000000000000000000000000000000000000000000000000000"},
      {"two255", "1300000000000000000000000000000000000000000000000000000000000000"},  // 19
      {"all_ones", "2500000000000000000000000000000000000000000000000000000000000000"},  // 2^256-1 = 37
      {"q_minus_1", kValues.at("q_minus_1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hx(fe25519_reduce(fe(kValues.at(c.in)))), c.want);
    // Equality works on canonical forms, so each raw input must equal its own reduced value.
    EXPECT_TRUE(fe25519_eq(fe(kValues.at(c.in)), fe(c.want)));
  }
  EXPECT_FALSE(fe25519_eq(fe(kValues.at("a")), fe(kValues.at("b"))));
}

// Both operands go in unreduced. Cases traceable by hand: all_ones is 37, so add gives 74, sub 0
// and mul 1369. q_minus_1 is -1, so add gives -2 (q - 2), sub 0 and mul 1. one against q_plus_5
// (that is, 5) gives 6, q - 4 and 5. zero times a is 0, and zero minus a is q - a.
TEST(Fe25519, ArithmeticMatchesBigIntegers) {
  struct Case {
    std::string x, y;
    std::string_view add, sub, mul;
  };
  const Case cases[] = {
      {"a", "b", "02121111111111110114273a4d607386899baec1d4e7fa0d99abbed1e4f70a1e",
       "deab6824e09b5713dfaf7e4d1cebb988673706d5a3724110774716e5b3825120",
       "5426607e497dd50de211feb53a8caa954d26a8f611faae30dfb8d9d7b36d057b"},
      {"all_ones", "all_ones", "4a00000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "5905000000000000000000000000000000000000000000000000000000000000"},
      {"q_minus_1", "q_minus_1", "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0000000000000000000000000000000000000000000000000000000000000000",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"two255", "b", "1233547698badcfe1032547698badcfe1032547698badcfe1032547698badc7e",
       "01cdab8967452301efcdab8967452301efcdab8967452301efcdab8967452301",
       "43ca3fc850d961ea42b73fc850d961ea42b73fc850d961ea42b73fc850d9616a"},
      {"one", "q_plus_5", "0600000000000000000000000000000000000000000000000000000000000000",
       "e9ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "0500000000000000000000000000000000000000000000000000000000000000"},
      {"zero", "a", "f0debc9a78563412f0e1d2c3b4a5968778695a4b3c2d1e0f88796a5b4c3d2e1f",
       "fd20436587a9cbed0f1e2d3c4b5a69788796a5b4c3d2e1f0778695a4b3c2d160",
       "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x + " " + c.y);
    const Fe25519 x = fe(kValues.at(c.x)), y = fe(kValues.at(c.y));
    EXPECT_EQ(hx(fe25519_add(x, y)), c.add);
    EXPECT_EQ(hx(fe25519_sub(x, y)), c.sub);
    EXPECT_EQ(hx(fe25519_mul(x, y)), c.mul);
  }
}

// Inversion is a^(q-2). q - 1 is its own inverse since (-1)^2 = 1, one inverts to one, and both
// spellings of zero give 0 instead of an error.
TEST(Fe25519, Inversion) {
  struct Case {
    std::string x;
    std::string_view inv;
  };
  const Case cases[] = {
      {"a", "b4ff0477637a6ce48658eb7c644a8ffed86618ceac41627df54467031a20b65e"},
      {"b", "974d9febfe5e9a1230ae307a2d28688dd88c65a59de77f14ebc799ff33923375"},
      {"all_ones", "00a6c867dd608a7cd60da6c867dd608a7cd60da6c867dd608a7cd60da6c8675d"},
      {"q_minus_1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"two255", "14ca6b28afa1bc86f21aca6b28afa1bc86f21aca6b28afa1bc86f21aca6b282f"},
      {"one", "0100000000000000000000000000000000000000000000000000000000000000"},
      // 0 and its non-canonical spelling q have no inverse; the exponentiation gives 0.
      {"zero", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"q", "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(hx(fe25519_invert(fe(kValues.at(c.x)))), c.inv);
  }
}

}  // namespace
}  // namespace veko
