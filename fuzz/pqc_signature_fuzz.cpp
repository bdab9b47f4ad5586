// Input: a length-prefixed public key, a length-prefixed signature, then the message. The key is
// parsed by the scheme its length and tag name, the signature as a hybrid signature, and the three
// go through verify_pqc_signature, the one check every transaction input and vote passes through.
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"
#include "fuzz_check.hpp"

namespace {

// A parsed key gives back its bytes without the tag, and those parse to the same key.
template <typename Key>
void key_round_trip(veko::ByteSpan key, std::size_t untagged_len) {
  auto parsed = Key::from_bytes(key);
  if (!parsed) return;
  const veko::Bytes canonical = parsed->to_bytes();
  FUZZ_CHECK(canonical.size() == untagged_len);
  FUZZ_CHECK(std::equal(canonical.begin(), canonical.end(), key.end() - static_cast<std::ptrdiff_t>(untagged_len)));
  auto again = Key::from_bytes(canonical);
  FUZZ_CHECK(again.has_value() && again->to_bytes() == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  fuzz::Splitter in(fuzz::input(data, size));
  const ByteSpan key = in.piece();
  const ByteSpan signature = in.piece();
  const ByteSpan message = in.rest();

  if (auto scheme = PqcScheme::from_public_key(key)) {
    switch (*scheme) {
      case PqcScheme::MlDsa87:
        key_round_trip<MlDsa87PublicKey>(key, kMlDsa87PublicKeyBytes);
        break;
      case PqcScheme::Falcon1024:
        key_round_trip<Falcon1024PublicKey>(key, kFalcon1024PublicKeyBytes);
        break;
      case PqcScheme::Hybrid:
        key_round_trip<HybridPublicKey>(key, kHybridPublicKeyBytes);
        break;
    }
  }
  if (auto hybrid = hybrid_signature_decode(signature)) {
    const Bytes canonical = hybrid->to_bytes();
    FUZZ_CHECK(canonical.size() == signature.size() && std::equal(canonical.begin(), canonical.end(), signature.begin()));
    const HybridSignature rebuilt(hybrid->mldsa87(), hybrid->falcon1024());
    FUZZ_CHECK(rebuilt.to_bytes() == canonical);
  }
  (void)verify_pqc_signature(key, signature, message);
  return 0;
}
