/*
 * Tests the emission curve against reference values and checks its structural properties. The
 * monthly and daily curves must agree and never decrease. Each day's blocks pay equal steps, with
 * the remainder on the next day's first block, and the whole schedule must sum exactly to the cap.
 * Other tests cover horizon and fee edge cases, the 256-bit helpers, and the error texts.
 */
#include <gtest/gtest.h>

#include <limits>

#include "monetary/emission.hpp"

namespace veko {
namespace {

constexpr std::uint64_t kH = kEmissionHorizon;  // 187,920,000

// The streamed message is evaluated only when the expectation fails, so error() is read only for
// an error result. A failure yields 0, so the surrounding table row can still be built and
// compared.
Amount subsidy(std::uint64_t height, std::uint64_t horizon) {
  auto got = block_subsidy(height, horizon);
  EXPECT_TRUE(got.has_value()) << "height " << height << ": " << got.error().message();
  return got.value_or(Amount(0));
}

// Compares 128-bit amounts as decimal text, so a mismatch prints both full values.
std::string brenmar(Amount a) { return format_u128(a.brenmar); }

TEST(EmissionCurve, Constants) {
  EXPECT_EQ(brenmar(kMaxSupply), "100000000000000000000000000");
  EXPECT_EQ(kEmissionDays, 8'700u);
  EXPECT_EQ(kLastCurveHeight, 187'920'000u);
}

// The telling values of the curve, then further points computed independently with exact Python
// integers (testdata/monetary/gen_curve_values.py).
TEST(EmissionCurve, MatchesReferenceValues) {
  // An empty text field skips the to_string check and compares only the raw Brenmar count.
  struct Row {
    std::string_view name;
    Amount got;
    std::string_view brenmar, text;  // text empty: not checked
  };
  // Rows are computed while the array is built, before the loop sets its trace. A failing subsidy
  // call is therefore identified by the height printed in subsidy, not by the row name.
  const Row rows[] = {
      {"supply_at_month(0)", supply_at_month(0), "0", "0.00"},
      {"supply_at_month(1)", supply_at_month(1), "8297385803804113559318163", "8297385.803804113559318163"},
      {"emission_at_month(1).emission", emission_at_month(1).emission, "8297385803804113559318163", ""},
      {"supply_at_month(145)", supply_at_month(145), "86602540378443864676372317", "86602540.378443864676372317"},
      {"supply_at_month(289)", supply_at_month(289), "99999405467911611606017632", "99999405.467911611606017632"},
      {"supply_at_month(290)", supply_at_month(290), "100000000000000000000000000", "100000000.00"},
      {"emission_at_month(290).emission", emission_at_month(290).emission, "594532088388393982368",
       "594.532088388393982368"},
      {"emission_at_month(300).supply", emission_at_month(300).supply, "100000000000000000000000000", ""},
      {"emission_at_month(300).emission", emission_at_month(300).emission, "0", ""},
      {"supply_at_day(1)", supply_at_day(1), "1516152517678720296711717", "1516152.517678720296711717"},
      {"block_subsidy(1)", subsidy(1, kH), "70192246188829643366", "70.192246188829643366"},
      {"block_subsidy(21600)", subsidy(21'600, kH), "70192246188829643366", ""},
      {"block_subsidy(21601)", subsidy(21'601, kH), "29071727644893171090", "29.07172764489317109"},
      {"block_subsidy(21602)", subsidy(21'602, kH), "29071727644893164973", "29.071727644893164973"},
      {"block_subsidy(187919999)", subsidy(187'919'999, kH), "30582835545785", ""},
      {"block_subsidy(187920000)", subsidy(187'920'000, kH), "30582835562074", ""},
      {"block_subsidy(187920001)", subsidy(187'920'001, kH), "0", ""},
      // Independent reference points.
      {"supply_at_month(2)", supply_at_month(2), "11724137931034482758620689", ""},
      {"supply_at_month(12)", supply_at_month(12), "28468644745586611278804454", ""},
      {"supply_at_month(100)", supply_at_month(100), "75547938966229808752685487", ""},
      {"supply_at_month(144)", supply_at_month(144), "86402536625466622177305550", ""},
      {"supply_at_month(146)", supply_at_month(146), "86800713433453301199367113", ""},
      {"supply_at_month(200)", supply_at_month(200), "95062405186829115641075258", ""},
      {"supply_at_month(288)", supply_at_month(288), "99997621850437837806478669", ""},
      {"supply_at_day(2)", supply_at_day(2), "2144101834808412660136490", ""},
      {"supply_at_day(29)", supply_at_day(29), "8158158833680278105226048", ""},
      {"supply_at_day(31)", supply_at_day(31), "8434299174388247472861433", ""},
      {"supply_at_day(4349)", supply_at_day(4349), "86595903151331556262213561", ""},
      {"supply_at_day(4351)", supply_at_day(4351), "86609175571468795735822403", ""},
      {"supply_at_day(8698)", supply_at_day(8698), "99999997357642982661420897", ""},
      {"supply_at_day(8699)", supply_at_day(8699), "99999999339410752211027711", ""},
      {"supply_at_height(21600)", supply_at_height(21'600), "1516152517678720296705600", ""},
      {"supply_at_height(21601)", supply_at_height(21'601), "1516181589406365189876690", ""},
      {"supply_at_height(43200)", supply_at_height(43'200), "2144101834808412660128517", ""},
      {"supply_at_height(93960000)", supply_at_height(93'960'000), "86602540378443864676367161", ""},
      {"supply_at_height(187919999)", supply_at_height(187'919'999), "99999999999969417164437926", ""},
      {"block_subsidy(43201)", subsidy(43'201, kH), "22305575103032781896", ""},
      {"block_subsidy(43202)", subsidy(43'202, kH), "22305575103032773923", ""},
      {"block_subsidy(1000000)", subsidy(1'000'000, kH), "5126312631044429228", ""},
      {"block_subsidy(93960001)", subsidy(93'960'001, kH), "307184862265331982", ""},
      {"block_subsidy(150000000)", subsidy(150'000'000, kH), "109631394041434323", ""},
      {"block_subsidy(187898401)", subsidy(187'898'401, kH), "30582835563799", ""},
      // Horizons other than the curve's end.
      {"block_subsidy(1, horizon 1)", subsidy(1, 1), "100000000000000000000000000", ""},
      {"block_subsidy(2, horizon 1)", subsidy(2, 1), "0", ""},
      {"block_subsidy(999999, horizon 1000000)", subsidy(999'999, 1'000'000), "5126312631044429228", ""},
      {"block_subsidy(1000000, horizon 1000000)", subsidy(1'000'000, 1'000'000), "89697456462544182985461609", ""},
      {"block_subsidy(1000001, horizon 1000000)", subsidy(1'000'001, 1'000'000), "0", ""},
      {"block_subsidy(21600, horizon 21600)", subsidy(21'600, 21'600), "98483917674567468532937766", ""},
      {"block_subsidy(0)", subsidy(0, kH), "0", ""},
      {"block_subsidy(2^64 - 1, horizon 2^64 - 1)",
       subsidy(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()), "0", ""},
  };
  // Each row is traced by name, so a mismatch names the function and argument that produced it.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(brenmar(r.got), r.brenmar);
    if (!r.text.empty()) {
      EXPECT_EQ(r.got.to_string(), r.text);
    }
  }
}

TEST(EmissionCurve, MonthlyRowsCarryBasisPointsAndClampedEmission) {
  struct Row {
    std::uint32_t month, basis_points;
  };
  // Month 1: 8297385803804113559318163 / 10^22 truncates to 829. Month 145 gives 8,660. Months 290
  // and 300 both reach the cap, and the cap gives 10,000.
  for (const Row& r : {Row{0, 0}, Row{1, 829}, Row{145, 8'660}, Row{290, 10'000}, Row{300, 10'000}}) {
    SCOPED_TRACE(r.month);
    const EmissionInfo info = emission_at_month(r.month);
    EXPECT_EQ(info.month, r.month);
    EXPECT_EQ(info.supply, supply_at_month(r.month));
    EXPECT_EQ(info.supply_basis_points, r.basis_points);
  }
  // Month 0 has no previous month, so its emission stays at the default.
  EXPECT_EQ(emission_at_month(0).emission, Amount(0));
  // Month 291 and the u32 maximum both compare the cap with the clamped previous month at the cap,
  // giving no emission. month - 1 on the maximum does not wrap.
  EXPECT_EQ(emission_at_month(291).emission, Amount(0));
  EXPECT_EQ(emission_at_month(std::numeric_limits<std::uint32_t>::max()).emission, Amount(0));
  EXPECT_EQ(clamp_month(300), 290u);
  EXPECT_EQ(clamp_month(290), 290u);
  EXPECT_EQ(clamp_month(289), 289u);
  EXPECT_EQ(clamp_month(std::numeric_limits<std::uint32_t>::max()), 290u);
}

TEST(EmissionCurve, DailyCurveMeetsMonthlyCurveAndBothNeverDecrease) {
  for (std::uint32_t m = 0; m < 300; ++m) {
    // m runs past 290, so the clamped region must also agree exactly between the two curves.
    ASSERT_EQ(supply_at_day(kDaysPerMonth * m), supply_at_month(m)) << "month " << m;
  }
  EXPECT_EQ(supply_at_day(4'350), supply_at_month(145));
  // Monotonic across every month, including the step into the capped region.
  for (std::uint32_t m = 1; m <= 300; ++m) ASSERT_LE(supply_at_month(m - 1), supply_at_month(m)) << m;
  Amount previous = supply_at_day(0);
  // Ten days past the end are checked too, so the transition to the cap never goes down or above
  // the cap.
  for (std::uint32_t d = 1; d <= kEmissionDays + 10; ++d) {
    const Amount s = supply_at_day(d);
    ASSERT_LE(previous, s) << "day " << d;
    ASSERT_LE(s, kMaxSupply);
    previous = s;
  }
  // The u32 maximum reaches the t >= length branch and returns the cap.
  EXPECT_EQ(supply_at_day(std::numeric_limits<std::uint32_t>::max()), kMaxSupply);
}

// Within a day every block pays the same step, except the first, which also carries the division
// remainder of the previous day. Checked block by block on a few days that matter.
TEST(BlockSubsidy, BlocksOfADayPayEqualStepsAndTheFirstCarriesTheRemainder) {
  // The days are the first day, the second, the day just before the midpoint day 4,350, and the
  // final day, which ends at the horizon block.
  for (std::uint64_t day : {0ULL, 1ULL, 4'349ULL, 8'699ULL}) {
    SCOPED_TRACE(day);
    // Heights are 1-based: day d covers heights d * 21,600 + 1 through (d + 1) * 21,600.
    const std::uint64_t first = day * kBlocksPerDay + 1;
    const std::uint64_t last = (day + 1) * kBlocksPerDay;
    // The step is taken from the second block because the first one also carries the previous
    // day's remainder.
    const Amount step = subsidy(first + 1, kH);
    Amount day_total = subsidy(first, kH);
    for (std::uint64_t h = first + 1; h <= last; ++h) {
      const Amount s = subsidy(h, kH);
      // The horizon block is exempt because it pays the last remainder up to the cap.
      if (h != kH) {
        ASSERT_EQ(s, step) << "height " << h;
      }
      day_total = *day_total.checked_add(s);
    }
    // The day pays exactly its growth of the per-block supply; the final day ends at the cap.
    const Amount end = last == kH ? kMaxSupply : supply_at_height(last);
    EXPECT_EQ(day_total.brenmar, end.brenmar - supply_at_height(first - 1).brenmar);
  }
  // Day 0's remainder, paid by the first block of day 1.
  EXPECT_EQ(subsidy(21'601, kH).brenmar - subsidy(21'602, kH).brenmar, 6'117u);
  // The horizon block: one step plus the last day's remainder.
  EXPECT_EQ(subsidy(kH, kH).brenmar - subsidy(kH - 1, kH).brenmar, 16'289u);
}

// The whole schedule pays exactly the cap. Per day: the first block, the 21,598 equal middle blocks
// (see the test above) and the last block, which is the horizon block on the final day.
TEST(BlockSubsidy, WholeScheduleSumsToTheCap) {
  // The per-day sum uses three terms instead of looping 187,920,000 heights. It relies on the
  // previous test's claim that the 21,598 middle blocks all pay the same step.
  u128 total = 0;
  for (std::uint64_t day = 0; day < kEmissionDays; ++day) {
    const std::uint64_t first = day * kBlocksPerDay + 1;
    total += subsidy(first, kH).brenmar;
    total += (kBlocksPerDay - 2) * subsidy(first + 1, kH).brenmar;
    // first + 21,599 is the day's last block; on the final day that is the horizon block.
    total += subsidy(first + kBlocksPerDay - 1, kH).brenmar;
  }
  EXPECT_EQ(format_u128(total), "100000000000000000000000000");
  // Heights past the horizon pay nothing, including the u64 maximum.
  for (std::uint64_t h : {kH + 1, kH + 2, std::uint64_t{1'000'000'000}, std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_EQ(subsidy(h, kH), Amount(0)) << h;
  }
  // For the u64 maximum, height - 1 exceeds kLastCurveHeight, so the cap is returned without a day
  // conversion.
  EXPECT_EQ(supply_at_height(std::numeric_limits<std::uint64_t>::max()), kMaxSupply);
}

// Refused even at height 0, because the zero-horizon check runs before the height checks.
TEST(BlockSubsidy, ZeroHorizonIsRefused) {
  for (std::uint64_t h : {0ULL, 5ULL}) {
    auto got = block_subsidy(h, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), MonetaryError::Kind::kInvalidBlockParams);
    EXPECT_EQ(got.error().message(), "Parámetros de bloque inválidos para la curva");
  }
}

TEST(MaxCoinbaseAmount, AddsFeesToTheSubsidy) {
  const Amount fees(123'456);
  // Height 0 returns before fees are added, so even the largest fees cannot overflow there.
  EXPECT_EQ(max_coinbase_amount(0, kH, fees), Amount(0));
  EXPECT_EQ(max_coinbase_amount(0, kH, Amount::max()), Amount(0));
  // 70192246188829643366 + 123,456 = 70192246188829766822.
  EXPECT_EQ(brenmar(*max_coinbase_amount(1, kH, fees)), "70192246188829766822");
  // Past the horizon the subsidy is 0, so the result equals the fees.
  EXPECT_EQ(max_coinbase_amount(kH + 1, kH, fees), fees);

  // The nonzero subsidy of height 1 plus the largest amount fails checked_add.
  auto overflow = max_coinbase_amount(1, kH, Amount::max());
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind(), MonetaryError::Kind::kArithmeticOverflow);
  // Past the horizon the subsidy is 0, so even the largest fees fit.
  EXPECT_EQ(max_coinbase_amount(kH + 1, kH, Amount::max()), Amount::max());

  auto bad = max_coinbase_amount(0, 0, fees);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MonetaryError::Kind::kInvalidBlockParams);
}

TEST(Mul256, ReportsOverflowAsAmountError) {
  EXPECT_EQ(*mul_u256(U256::max(), 1), U256::max());
  EXPECT_EQ(*mul_u256(U256::max(), 0), U256());
  EXPECT_EQ(*mul_u256(U256(), kU128Max), U256());
  // 2^129 times 2^128 - 1 exceeds 2^256, so the checked product fails.
  auto over = mul_u256(U256(1) << 129, kU128Max);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), AmountError::Kind::kArithmeticOverflow);
  // The floor of the square root of 2^256 - 1 is 2^128 - 1, the largest u128.
  EXPECT_EQ(isqrt_u256(U256::max()), kU128Max);
}

TEST(MonetaryError, DisplayTexts) {
  const u128 cap = kMaxSupply.brenmar;
  struct Case {
    MonetaryError error;
    std::string_view want;
  };
  const Case cases[] = {
      {MonetaryError::invalid_month(291), "El mes 291 excede el límite de emisión (máximo 290)"},
      {MonetaryError::arithmetic_overflow(), "Desbordamiento aritmético en cálculo de curva"},
      {MonetaryError::supply_cap_exceeded(cap + 1, cap),
       "Límite de suministro violado: 100000000000000000000000001 > 100000000000000000000000000"},
      {MonetaryError::non_monotonic(kU128Max, 7),
       "Suministro no monótono: anterior 340282366920938463463374607431768211455 > actual 7"},
      {MonetaryError::invalid_block_params(), "Parámetros de bloque inválidos para la curva"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Formatting through fmt must give the same text as message().
    EXPECT_EQ(fmt::format("{}", c.error), c.want);
  }
}

}  // namespace
}  // namespace veko
