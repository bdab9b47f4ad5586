#pragma once
// Input signatures verified once per node. The same signature is checked at admission, in the
// proposal that carries it, in the next proposal's simulation of its block and at its commit; each
// check after the first is a look-up here. The key is a tagged hash over the signature hash, the
// public key and the signature, so a hit stands for exactly the verification it replaces: a result
// is a function of those three byte strings and nothing else. Only successes are remembered; a
// failed check runs again every time it is asked.
//
// Thread safety: one mutex guards the table (held for one look-up or insertion, nothing taken under
// it); the key is hashed and the signature verified outside it, so the check pool's threads verify
// in parallel.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "crypto-hash/hash512.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "ledger/keyed_hash.hpp"
#include "tx/transaction.hpp"

namespace veko {

inline constexpr std::string_view kSignatureCacheTag = kSignatureCheckTag;

// The most entries a cache holds. A full block carries at most about 890 inputs signed with
// ML-DSA-87 (a signature alone is 4,627 bytes) and about 3,000 with Falcon-1024, and a handful of
// blocks are in flight at once (the one being committed, the pending one, the proposal and the
// next simulation). The rest keeps admission's checks warm until their block comes: a mempool of
// one-input ML-DSA-87 transfers at its 100 MiB limit holds about 14,000. About 7 MiB in all.
inline constexpr std::size_t kSignatureCacheCapacity = 32'768;

class SignatureCache {
 public:
  explicit SignatureCache(std::size_t capacity = kSignatureCacheCapacity);
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  // The table key of one check: signature_check_key (a transaction's input digests carry it).
  static Hash512 key_of(ByteSpan sighash, ByteSpan public_key, ByteSpan signature) {
    return signature_check_key(sighash, public_key, signature);
  }

  // Whether a check with this key passed; a hit becomes the most recently used entry.
  bool contains(const Hash512& key);
  // contains() for each key under one hold of the lock: found[i] = 1 for a hit, else left as it is.
  // A block's worth of look-ups from many threads would otherwise queue on the lock one by one.
  void mark_contained(std::span<const Hash512> keys, std::span<std::uint8_t> found);
  // Remembers a check that passed; the least recently used entry leaves when the table is full.
  void insert(const Hash512& key);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<Hash512>;  // most recently used first

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards order_ and index_
  Order order_;
  std::unordered_map<Hash512, Order::iterator, ProcessKeyedHash> index_;
};

// How a ledger state reaches its node's cache. Copies of a state share the cache. Assigning a
// state that carries none (one freshly loaded or built) keeps the cache already attached, so the
// live state of a node keeps it whatever value is put there; a state without a cache (tests, tools)
// verifies every signature. The state's equality and its snapshot encoding do not see it.
class SignatureCacheRef {
 public:
  SignatureCacheRef() = default;
  explicit SignatureCacheRef(std::shared_ptr<SignatureCache> cache) : cache_(std::move(cache)) {}
  SignatureCacheRef(const SignatureCacheRef&) = default;
  SignatureCacheRef& operator=(const SignatureCacheRef& other) noexcept {
    if (other.cache_) cache_ = other.cache_;
    return *this;
  }
  // Replaces the attached cache, also by none.
  void attach(std::shared_ptr<SignatureCache> cache) { cache_ = std::move(cache); }
  SignatureCache* get() const { return cache_.get(); }
  explicit operator bool() const { return cache_ != nullptr; }

 private:
  std::shared_ptr<SignatureCache> cache_;
};

// The one verification of an input signature in the ledger: `signature` by `public_key` over the
// 64-byte signature hash, answered from `cache` when it passed before (a null cache verifies).
[[nodiscard]] std::expected<void, PqcError> verify_input_signature(SignatureCache* cache, ByteSpan public_key,
                                                                   ByteSpan signature, const Hash512& sighash);
// The same with the check's table key already at hand (TxInputDigests::check_key).
[[nodiscard]] std::expected<void, PqcError> verify_input_signature(SignatureCache* cache, ByteSpan public_key,
                                                                   ByteSpan signature, const Hash512& sighash,
                                                                   const Hash512& check_key);

// The shortest Falcon-1024 signature: its header byte, the 40-byte nonce and the compressed s2,
// whose 1024 coefficients take at least 9 bits each (sign, seven low bits, the unary stop bit).
inline constexpr std::size_t kFalcon1024MinSignatureBytes = 1 + 40 + 1024 * 9 / 8;  // 1193

// Whether `signature` has a length that `public_key`'s scheme can produce (ML-DSA-87: 4627 bytes;
// Falcon-1024: 1193 to 2048; hybrid: both, in the hybrid frame), known before anything is hashed.
// A refusal is the error verify_pqc_signature gives that signature over any message.
[[nodiscard]] std::expected<void, PqcError> check_signature_form(ByteSpan public_key, ByteSpan signature);

// Signature verifications run by verify_input_signature in this process, cache hits not counted;
// tests read differences around the steps they look at.
std::uint64_t input_signature_verifications();

}  // namespace veko
