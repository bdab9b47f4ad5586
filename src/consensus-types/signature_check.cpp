/*
 * Verifies consensus signatures: single ones through the post-quantum verifier, and a
 * certificate's through check_all. check_all gives each item index to a closure that derives that
 * item's digest and checks it with the member's key. The QC and TC entry points differ only in how
 * the digest is chosen.
 */
#include "consensus-types/signature_check.hpp"

#include "common/parallel.hpp"
#include "consensus-types/timeout.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {

std::expected<void, std::string> verify_signature(ByteSpan public_key, ByteSpan signature, ByteSpan message) {
  auto r = verify_pqc_signature(public_key, signature, message);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

namespace {

template <typename DigestOf>
[[nodiscard]] std::expected<void, ConsensusTypesError> verify_items(std::span<const SignatureItem> items, DigestOf digest_of,
                                                                    const char* thread_failure) {
  // Each item is checked on its own; the closure only reads `items` and the captured digest
  // source.
  auto r = check_all<ConsensusTypesError>(items.size(), [&](std::size_t i) -> std::expected<void, ConsensusTypesError> {
    const SignatureItem& item = items[i];
    Hash512 digest = digest_of(item);
    auto ok = verify_signature(item.member->public_key, item.signature, digest);
    if (!ok) return std::unexpected(ConsensusTypesError::invalid_signature(item.member->validator_id, ok.error()));
    return {};
  });
  if (r) return {};
  // A failure that carries no ConsensusTypesError is the abnormal-ending case, and it is reported
  // with the caller's text.
  if (!r.error().error) return std::unexpected(ConsensusTypesError::invalid_block_structure(thread_failure));
  return std::unexpected(std::move(*r.error().error));
}

}  // namespace

std::expected<void, ConsensusTypesError> verify_qc_signatures(std::span<const SignatureItem> items,
                                                              const Hash512& vote_digest) {
  // All items share the certificate's single digest.
  return verify_items(items, [&](const SignatureItem&) { return vote_digest; }, "Fallo de hilo verificando QC");
}

std::expected<void, ConsensusTypesError> verify_tc_signatures(std::span<const SignatureItem> items,
                                                              std::uint64_t view) {
  // Each entry signed its own high_qc_view, so the digest differs from item to item.
  return verify_items(
      items, [&](const SignatureItem& item) { return timeout_digest(view, item.high_qc_view); },
      "Fallo de hilo verificando TC");
}

}  // namespace veko
