/*
 * Builds each StakingError variant by filling only the payload slots its kind uses, and renders
 * the Spanish text of a kind. The factories and message() must agree on which slot (id_, amounts_,
 * counts_ or text_) each kind reads. Unused slots keep their defaults, so the defaulted equality
 * of errors built here differs only in the fields a kind carries.
 */
#include "staking/staking_error.hpp"

#include <fmt/format.h>

#include "types/amount.hpp"

namespace veko {

StakingError StakingError::insufficient_stake(u128 amount, u128 minimum) {
  StakingError e(Kind::kInsufficientStake);
  e.amounts_[0] = amount;
  e.amounts_[1] = minimum;
  return e;
}

StakingError StakingError::unbonding_not_mature(std::uint64_t current_block, std::uint64_t release_block) {
  StakingError e(Kind::kUnbondingNotMature);
  e.counts_[0] = current_block;
  e.counts_[1] = release_block;
  return e;
}

StakingError StakingError::invalid_evidence(std::string text) {
  StakingError e(Kind::kInvalidEvidence);
  e.text_ = std::move(text);
  return e;
}

StakingError StakingError::insufficient_validators(std::uint64_t count, std::uint64_t minimum) {
  StakingError e(Kind::kInsufficientValidators);
  e.counts_[0] = count;
  e.counts_[1] = minimum;
  return e;
}

std::string StakingError::message() const {
  switch (kind_) {
    case Kind::kInsufficientStake:
      // Amounts go through Amount::to_string. The tests expect kMinStake - 1 to show as
      // 9999.999999999999999999 and kMinStake as 10000.00.
      return fmt::format("Stake insuficiente: {} (mínimo requerido: {})", Amount(amounts_[0]).to_string(),
                         Amount(amounts_[1]).to_string());
    case Kind::kAlreadyRegistered:
      return fmt::format("Candidato ya registrado: {}", id_);
    case Kind::kNotFound:
      return fmt::format("Candidato no encontrado: {}", id_);
    case Kind::kSlashed:
      return fmt::format("El candidato {} ha sido penalizado (slashed)", id_);
    case Kind::kAlreadyUnbonding:
      return fmt::format("El candidato {} ya tiene un retiro en proceso", id_);
    case Kind::kNotUnbonding:
      return fmt::format("El candidato {} no se encuentra en estado de retiro (unbonding)", id_);
    case Kind::kUnbondingNotMature:
      return fmt::format("Periodo de unbonding no maduro: bloque actual {}, liberación en {}", counts_[0], counts_[1]);
    case Kind::kInvalidEvidence:
      return fmt::format("Prueba de equivocación inválida: {}", text_);
    case Kind::kInsufficientValidators:
      return fmt::format("Validadores activos insuficientes: {} (mínimo requerido: {})", counts_[0], counts_[1]);
    case Kind::kOverflow:
      return "Desbordamiento aritmético en operación de stake";
  }
  // Reached only if kind_ holds a value outside the declared enumerators, every one of which
  // returns above.
  return {};
}

}  // namespace veko
