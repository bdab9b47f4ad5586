#pragma once
// The emission curve: the cumulative supply follows a quarter circle from 0 at launch to the cap
// after 290 months, evaluated per month, per 30-day day count and per block, and the block subsidy
// is the growth of that supply from one height to the next. Exact integer arithmetic only: every
// node must pay the same subsidy to the Brenmar.

#include <cstdint>
#include <expected>
#include <string>

#include "common/error.hpp"
#include "common/u128.hpp"
#include "common/u256.hpp"
#include "types/amount.hpp"

namespace veko {

inline constexpr Amount kMaxSupply{static_cast<u128>(100'000'000) * kBrenmarPerVeko};  // 10^26
inline constexpr std::uint32_t kEmissionMonths = 290;
inline constexpr std::uint32_t kDaysPerMonth = 30;
inline constexpr std::uint32_t kEmissionDays = kEmissionMonths * kDaysPerMonth;  // 8,700
inline constexpr std::uint64_t kBlocksPerDay = 21'600;
// Last height on the curve; from the next height on the supply is the cap.
inline constexpr std::uint64_t kLastCurveHeight = kEmissionDays * kBlocksPerDay;  // 187,920,000
// The horizon the node passes to the subsidy functions: the supply completes at the curve's end.
inline constexpr std::uint64_t kEmissionHorizon = kLastCurveHeight;

class MonetaryError {
 public:
  enum class Kind : std::uint8_t {
    kInvalidMonth,
    kArithmeticOverflow,
    kSupplyCapExceeded,
    kNonMonotonic,
    kInvalidBlockParams,
  };
  static MonetaryError invalid_month(std::uint32_t month) { return MonetaryError(Kind::kInvalidMonth, month); }
  static MonetaryError arithmetic_overflow() { return MonetaryError(Kind::kArithmeticOverflow); }
  static MonetaryError supply_cap_exceeded(u128 value, u128 cap) {
    return MonetaryError(Kind::kSupplyCapExceeded, value, cap);
  }
  static MonetaryError non_monotonic(u128 previous, u128 current) {
    return MonetaryError(Kind::kNonMonotonic, previous, current);
  }
  static MonetaryError invalid_block_params() { return MonetaryError(Kind::kInvalidBlockParams); }

  Kind kind() const { return kind_; }
  std::uint32_t month() const { return static_cast<std::uint32_t>(a_); }  // InvalidMonth
  u128 value() const { return a_; }                                      // SupplyCapExceeded
  u128 cap() const { return b_; }                                        // SupplyCapExceeded
  u128 previous() const { return a_; }                                   // NonMonotonic
  u128 current() const { return b_; }                                    // NonMonotonic
  std::string message() const;
  bool operator==(const MonetaryError&) const = default;

 private:
  explicit MonetaryError(Kind k, u128 a = 0, u128 b = 0) : kind_(k), a_(a), b_(b) {}
  Kind kind_;
  u128 a_, b_;
};

// One row of the monthly table.
struct EmissionInfo {
  Amount supply;                           // cumulative supply at the end of the month
  Amount emission;                         // growth during the month
  std::uint32_t month = 0;                 // the month asked for
  std::uint32_t supply_basis_points = 0;   // supply in hundredths of a percent of the cap, truncated
  bool operator==(const EmissionInfo&) const = default;
};

// Month 0 (October 2026) is 0; month 290 (December 2050) and later are the cap.
Amount supply_at_month(std::uint32_t month);
// The same curve over 8,700 days of 30 per month: supply_at_day(30 * m) == supply_at_month(m).
Amount supply_at_day(std::uint32_t day);
// Cumulative supply after block `height`: each day's growth spread evenly over its 21,600 blocks,
// the division remainder carried by the first block of the next day.
Amount supply_at_height(std::uint64_t height);

// New coins of the block at `height`: 0 at height 0 and above the horizon; at the horizon itself,
// everything still missing up to the cap. A horizon of 0 is InvalidBlockParams.
[[nodiscard]] std::expected<Amount, MonetaryError> block_subsidy(std::uint64_t height, std::uint64_t emission_horizon);
// The most a coinbase at `height` may pay: subsidy plus fees (0 at height 0 whatever the fees).
[[nodiscard]] std::expected<Amount, MonetaryError> max_coinbase_amount(std::uint64_t height, std::uint64_t emission_horizon,
                                                                       Amount fees);

EmissionInfo emission_at_month(std::uint32_t month);
std::uint32_t clamp_month(std::uint32_t month);

// 256-bit helpers of the curve: a product that must not lose bits, and the floor of a square root.
[[nodiscard]] std::expected<U256, AmountError> mul_u256(const U256& a, u128 b);
u128 isqrt_u256(const U256& a);

}  // namespace veko
