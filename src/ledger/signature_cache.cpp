/*
 * Keeps the cache as a recency list of keys plus a map from each key to its list node, both under
 * mu_. verify_input_signature consults the cache, runs verify_pqc_signature on a miss and inserts
 * the key only after a pass. Each real verification is counted in a process-wide atomic.
 * check_signature_form compares a signature's length with what the key's scheme can produce.
 */
#include "ledger/signature_cache.hpp"

#include <atomic>

#include "common/le_codec.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {

namespace {

// Relaxed ordering is enough because the counter is only a tally and orders no other memory.
std::atomic<std::uint64_t> verifications{0};

}  // namespace

// A capacity of 0 becomes 1, so a full table always has an entry to evict.
SignatureCache::SignatureCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  index_.reserve(capacity_);
}

bool SignatureCache::contains(const Hash512& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // splice relinks the node to the front without invalidating it, so the iterator stored in index_
  // stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

void SignatureCache::mark_contained(std::span<const Hash512> keys, std::span<std::uint8_t> found) {
  std::lock_guard lock(mu_);
  // Stops at the shorter span; misses, and entries of found beyond keys, keep their old values.
  for (std::size_t i = 0; i < keys.size() && i < found.size(); ++i) {
    auto it = index_.find(keys[i]);
    if (it == index_.end()) continue;
    order_.splice(order_.begin(), order_, it->second);
    found[i] = 1;
  }
}

void SignatureCache::insert(const Hash512& key) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The map entry is erased using the back key before that node is popped, which keeps index_
    // and order_ the same size.
    index_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(key);
  index_.emplace(key, order_.begin());
}

std::size_t SignatureCache::size() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

std::expected<void, PqcError> verify_input_signature(SignatureCache* cache, ByteSpan public_key, ByteSpan signature,
                                                     const Hash512& sighash) {
  if (cache == nullptr) {
    verifications.fetch_add(1, std::memory_order_relaxed);
    return verify_pqc_signature(public_key, signature, sighash.span());
  }
  // The key is computed only here, when there is a cache to look it up in.
  return verify_input_signature(cache, public_key, signature, sighash,
                                SignatureCache::key_of(sighash.span(), public_key, signature));
}

std::expected<void, PqcError> verify_input_signature(SignatureCache* cache, ByteSpan public_key, ByteSpan signature,
                                                     const Hash512& sighash, const Hash512& key) {
  if (cache == nullptr) {
    verifications.fetch_add(1, std::memory_order_relaxed);
    return verify_pqc_signature(public_key, signature, sighash.span());
  }
  // A hit returns without touching the counter.
  if (cache->contains(key)) return {};
  verifications.fetch_add(1, std::memory_order_relaxed);
  VEKO_CHECK(verify_pqc_signature(public_key, signature, sighash.span()));
  cache->insert(key);
  return {};
}

std::expected<void, PqcError> check_signature_form(ByteSpan public_key, ByteSpan signature) {
  auto scheme = PqcScheme::from_public_key(public_key);
  if (!scheme) return std::unexpected(scheme.error());
  const std::size_t n = signature.size();
  auto falcon_possible = [](std::size_t len) {
    return len >= kFalcon1024MinSignatureBytes && len <= kFalcon1024MaxSignatureBytes;
  };
  constexpr std::size_t kHybridFalconOffset = kHybridSignatureHeaderBytes + kMlDsa87SignatureBytes;
  switch (*scheme) {
    case PqcScheme::MlDsa87:
      if (n == kMlDsa87SignatureBytes) return {};
      break;
    case PqcScheme::Falcon1024:
      if (falcon_possible(n)) return {};
      break;
    case PqcScheme::Hybrid:
      // The hybrid frame must hold the ML-DSA-87 length in its first little-endian 32-bit word.
      // The word after the ML-DSA-87 signature must hold the length of the Falcon part that
      // follows it.
      if (n >= kHybridFalconOffset && load_le32(signature.data()) == kMlDsa87SignatureBytes &&
          load_le32(signature.data() + 4 + kMlDsa87SignatureBytes) == n - kHybridFalconOffset) {
        const std::size_t falcon = n - kHybridFalconOffset;
        if (falcon_possible(falcon)) return {};
        // A frame the verifier reads, around a Falcon part no signer makes: it would not verify.
        if (falcon >= 1 && falcon <= kFalcon1024MaxSignatureBytes) {
          return std::unexpected(PqcError::verification_failed());
        }
      }
      break;
  }
  // The verifier's own refusal of this form, which it reaches before it reads the message.
  static const Hash512 kAnyMessage = Hash512::zero();
  // Any form not accepted above reaches the verifier. Its error is returned as is, and if the
  // verifier accepts, verification_failed is returned instead.
  if (auto refused = verify_pqc_signature(public_key, signature, kAnyMessage.span()); !refused) return refused;
  return std::unexpected(PqcError::verification_failed());
}

std::uint64_t input_signature_verifications() { return verifications.load(std::memory_order_relaxed); }

}  // namespace veko
