#include "node/cli/curve_cmd.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "monetary/emission.hpp"
#include "node/cli/console.hpp"

namespace veko {
namespace {

// Amount text ignores widths, so the finished text is padded; a longer text is printed whole.
std::string amount_column(Amount a) { return fmt::format("{:>14}", a.to_string()); }

// Basis points as a percentage with two decimals, in integers: 8660 -> " 86.60".
std::string percent_column(std::uint32_t basis_points) {
  return fmt::format("{:>6}", fmt::format("{}.{:02}", basis_points / 100, basis_points % 100));
}

// `label` carries the blanks that line the milestones up.
std::string milestone(std::string_view label, std::uint32_t month) {
  const EmissionInfo e = emission_at_month(month);
  return fmt::format("{}Mes {:>3} => Suministro: {} tokens ({}%)\n", label, month, amount_column(e.supply),
                     percent_column(e.supply_basis_points));
}

}  // namespace

std::string monetary_curve_text() {
  std::string out = fmt::format(
      "[Veko] Curva Monetaria Determinista (2026 - 2050)\n"
      "{0}\n"
      "Fórmula Canónica de Suministro: S(t) = 100.000.000 * sqrt(1 - (1 - t/290)^2)\n"
      "Límite Inmutable Absoluto: {1} VEKO (10^26 Brenmar)\n"
      "Jerarquía: 1 VEKO = 1.000.000 Pavune | 1 Pavune = 1.000.000 Dorle | 1 Dorle = 1.000.000 Brenmar\n"
      "Regla Financiera: CERO LOOK-AHEAD BIAS (Aritmética entera pura de 128/256 bits)\n"
      "{0}\n",
      kRule, format_u128(kMaxSupply.brenmar / kBrenmarPerVeko));
  out += milestone("[Hito Inicial - Octubre 2026]  ", 0);
  out += milestone("[Mitad Periodo - Dic 2038]    ", 145);
  out += milestone("[Hito Final - Diciembre 2050] ", kEmissionMonths);
  out += fmt::format("{}\n", kRule);
  out += fmt::format("[Post-2050 (Mes 300+)]        Mes 300 => Suministro: {} tokens (Subsidio = 0)\n",
                     amount_column(supply_at_month(clamp_month(300))));
  out += fmt::format("{}\n", kRule);
  return out;
}

void show_monetary_curve() {
  const std::string text = monetary_curve_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace veko
