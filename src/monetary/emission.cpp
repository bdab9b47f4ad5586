/*
 * Computes the cumulative coin supply on a quarter-circle curve in exact integer arithmetic, and
 * derives block subsidies and coinbase limits from it. quarter_circle is the only curve evaluator:
 * supply_at_month and supply_at_day call it with 290 and 8,700 steps. supply_at_height
 * interpolates between two consecutive days, and block_subsidy is the difference of
 * supply_at_height at two adjacent heights. max_coinbase_amount adds fees to that subsidy, and
 * emission_at_month builds a table row from two supply_at_month calls.
 */
#include "monetary/emission.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace veko {
namespace {

// MAX_SUPPLY * sqrt(1 - (1 - t/length)^2), truncated at the root and at the division. Since
// t * (2 * length - t) = length^2 - (length - t)^2, the root is taken of MAX_SUPPLY^2 * t * (2L - t).
Amount quarter_circle(std::uint32_t t, std::uint32_t length) {
  if (t == 0) return Amount(0);
  // Returning the cap here also keeps 2 * length - t from going below zero in the unsigned product
  // when t exceeds twice the length.
  if (t >= length) return kMaxSupply;
  const u128 growth = static_cast<u128>(t) * (2 * static_cast<u128>(length) - t);
  auto cap_squared = mul_u256(U256(kMaxSupply.brenmar), kMaxSupply.brenmar);
  auto product = cap_squared ? mul_u256(*cap_squared, growth) : cap_squared;
  if (!product) {
    // Below 10^52 * 8,700^2 < 2^256 for either curve: unreachable, and a wrong supply must
    // never be paid, so stop outright.
    std::fputs("Desbordamiento en la curva de emisión\n", stderr);
    std::abort();
  }
  // Example: t = 145, length = 290 gives growth 3 * 290^2 / 4. The root divided by 290 is the cap
  // times sqrt(3)/2, truncated to 86602540378443864676372317 Brenmar.
  const u128 supply = isqrt_u256(*product) / length;
  return std::min(Amount(supply), kMaxSupply);
}

}  // namespace

std::string MonetaryError::message() const {
  switch (kind_) {
    case Kind::kInvalidMonth:
      return fmt::format("El mes {} excede el límite de emisión (máximo 290)", month());
    case Kind::kArithmeticOverflow:
      return "Desbordamiento aritmético en cálculo de curva";
    case Kind::kSupplyCapExceeded:
      return fmt::format("Límite de suministro violado: {} > {}", format_u128(a_), format_u128(b_));
    case Kind::kNonMonotonic:
      return fmt::format("Suministro no monótono: anterior {} > actual {}", format_u128(a_), format_u128(b_));
    case Kind::kInvalidBlockParams:
      return "Parámetros de bloque inválidos para la curva";
  }
  // Reached only for a kind_ value outside the listed enumerators, which yields an empty text.
  return {};
}

std::expected<U256, AmountError> mul_u256(const U256& a, u128 b) {
  auto p = checked_mul(a, U256(b));
  if (!p) return std::unexpected(AmountError::arithmetic_overflow());
  return *p;
}

u128 isqrt_u256(const U256& a) { return isqrt(a); }

Amount supply_at_month(std::uint32_t month) { return quarter_circle(month, kEmissionMonths); }

Amount supply_at_day(std::uint32_t day) { return quarter_circle(day, kEmissionDays); }

Amount supply_at_height(std::uint64_t height) {
  if (height == 0) return Amount(0);
  // Heights above kLastCurveHeight are at the cap. kLastCurveHeight itself is still interpolated
  // and ends below the cap; block_subsidy pays that gap at the horizon.
  if (height - 1 >= kLastCurveHeight) return kMaxSupply;
  const auto day = static_cast<std::uint32_t>((height - 1) / kBlocksPerDay);
  // Example: height 21,601 gives day 1 and k = 1, the first block of the second day.
  const std::uint64_t k = (height - 1) % kBlocksPerDay + 1;  // 1 .. 21,600
  const Amount lo = supply_at_day(day);
  const Amount hi = supply_at_day(day + 1);
  // The step is truncated, so the day's division remainder is not paid inside the day. It appears
  // when the next day starts from the exact supply_at_day value. Day 0 has step
  // 70192246188829643366 and remainder 6,117, which height 21,601 pays.
  const u128 step = hi >= lo ? (hi.brenmar - lo.brenmar) / kBlocksPerDay : 0;
  // lo + step * k <= hi <= cap: no overflow.
  return std::min(Amount(lo.brenmar + step * k), kMaxSupply);
}

std::expected<Amount, MonetaryError> block_subsidy(std::uint64_t height, std::uint64_t emission_horizon) {
  if (emission_horizon == 0) return std::unexpected(MonetaryError::invalid_block_params());
  if (height == 0 || height > emission_horizon) return Amount(0);
  // The horizon block pays up to the cap, so the schedule sums exactly to it. With a shorter
  // horizon, this block takes all the remaining supply.
  const Amount current = height == emission_horizon ? kMaxSupply : supply_at_height(height);
  const Amount previous = supply_at_height(height - 1);
  if (current < previous) {
    return std::unexpected(MonetaryError::non_monotonic(previous.brenmar, current.brenmar));
  }
  return Amount(current.brenmar - previous.brenmar);
}

std::expected<Amount, MonetaryError> max_coinbase_amount(std::uint64_t height, std::uint64_t emission_horizon,
                                                         Amount fees) {
  VEKO_TRY(Amount subsidy, block_subsidy(height, emission_horizon));
  // This is checked after block_subsidy, so a zero horizon still fails at height 0, and at height
  // 0 fees add nothing.
  if (height == 0) return Amount(0);
  auto total = subsidy.checked_add(fees);
  if (!total) return std::unexpected(MonetaryError::arithmetic_overflow());
  return *total;
}

std::uint32_t clamp_month(std::uint32_t month) { return std::min(month, kEmissionMonths); }

EmissionInfo emission_at_month(std::uint32_t month) {
  EmissionInfo info;
  info.month = month;
  info.supply = supply_at_month(month);
  if (month != 0) {
    const Amount before = supply_at_month(clamp_month(month - 1));
    // Above month 290 the previous month clamps to 290. Both supplies are then the cap, and
    // emission stays 0.
    if (info.supply > before) info.emission = Amount(info.supply.brenmar - before.brenmar);
  }
  // One basis point of the cap is 10^22 Brenmar.
  constexpr u128 kBrenmarPerBasisPoint = kMaxSupply.brenmar / 10'000;
  // Example: month 1 supply 8297385803804113559318163 divided by 10^22 truncates to 829.
  info.supply_basis_points = static_cast<std::uint32_t>(info.supply.brenmar / kBrenmarPerBasisPoint);
  return info;
}

}  // namespace veko
