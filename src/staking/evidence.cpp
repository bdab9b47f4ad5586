/*
 * Builds equivocation evidence only when two votes share a voter and a view, name different
 * blocks, and each verify against the validator set. The first failed check is returned as
 * InvalidEvidence.
 */
#include "staking/evidence.hpp"

#include <fmt/format.h>

namespace veko {

std::expected<EquivocationEvidence, StakingError> EquivocationEvidence::create(Vote vote1, Vote vote2,
                                                                              const ValidatorSet& set) {
  if (vote1.validator_id != vote2.validator_id) {
    return std::unexpected(StakingError::invalid_evidence("Los votos provienen de diferentes validadores"));
  }
  if (vote1.view != vote2.view) {
    return std::unexpected(
        StakingError::invalid_evidence("Los votos pertenecen a vistas distintas; no constituye equivocación"));
  }
  if (vote1.block_hash == vote2.block_hash) {
    return std::unexpected(
        StakingError::invalid_evidence("Ambos votos son para el mismo bloque; no hay contradicción"));
  }
  // Signatures are verified only after the cheap field checks pass. vote1 is verified first, so
  // when both signatures are bad the error names vote1.
  if (auto ok = vote1.verify(set); !ok) {
    return std::unexpected(
        StakingError::invalid_evidence(fmt::format("Firma inválida en el primer voto (vote1): {}", ok.error())));
  }
  if (auto ok = vote2.verify(set); !ok) {
    return std::unexpected(
        StakingError::invalid_evidence(fmt::format("Firma inválida en el segundo voto (vote2): {}", ok.error())));
  }
  // offender is read before the votes are moved into the record, so it never comes from a
  // moved-from vote1.
  Hash512 offender = vote1.validator_id;
  return EquivocationEvidence{std::move(vote1), std::move(vote2), offender};
}

}  // namespace veko
