#pragma once
// Signature checks of the consensus records: one signature, and the signatures of a certificate
// spread over the bounded worker pool.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "common/bytes.hpp"
#include "consensus-types/error.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

// verify_pqc_signature over the same three byte strings; on failure the PqcError's display text.
[[nodiscard]] std::expected<void, std::string> verify_signature(ByteSpan public_key, ByteSpan signature, ByteSpan message);

// One signature of a certificate still to be checked. It points into data the caller keeps alive
// for the call: the member inside the ValidatorSet and the signature inside the certificate.
struct SignatureItem {
  const Validator* member = nullptr;
  ByteSpan signature;
  std::uint64_t high_qc_view = 0;  // timeout entries only
};

// Checks every item's signature with the member's key over the shared vote digest (certificate) or
// over timeout_digest(view, item.high_qc_view) (timeout certificate). The outcome is the first failure
// in list order, InvalidSignature { voter, reason }, whatever the scheduling; a check that ends
// abnormally gives InvalidBlockStructure "Fallo de hilo verificando QC" / "... TC". Three or fewer
// items are checked in turn on the calling thread.
[[nodiscard]] std::expected<void, ConsensusTypesError> verify_qc_signatures(std::span<const SignatureItem> items,
                                                                            const Hash512& vote_digest);
[[nodiscard]] std::expected<void, ConsensusTypesError> verify_tc_signatures(std::span<const SignatureItem> items,
                                                                            std::uint64_t view);

}  // namespace veko
