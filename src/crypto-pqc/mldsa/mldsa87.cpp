/*
 * Implements ML-DSA-87 key generation, signing and verification over the polynomial helpers of the
 * detail namespace. Key generation expands xi into rho, rho' and K, samples s1 and s2, builds t =
 * A s1 + s2 and splits it into the public t1 and secret t0, and can also fill the decoded key
 * records at the same time. Signing works only from a decoded SecretKeyData, whose matrix and
 * vectors are already in the NTT domain, and repeats masked attempts until every bound holds.
 * Verification rebuilds w1 from z, c, t1 and the hints and accepts only when hashing it gives back
 * the signature's challenge. The offset constants fix the byte layouts that packing and unpacking
 * share.
 */
#include "crypto-pqc/mldsa/mldsa87.hpp"

#include <cstring>

#include "common/secure.hpp"
#include "crypto-pqc/keccak/keccak.hpp"

namespace veko::mldsa87 {

using namespace detail;

namespace {

// The secret key opens with rho (32) || K (32) || tr (64), which is 128 bytes, followed by the
// packed s1, s2 and t0.
constexpr std::size_t kSkS1Offset = 128;
constexpr std::size_t kSkS2Offset = kSkS1Offset + kL * kPolyEtaBytes;
constexpr std::size_t kSkT0Offset = kSkS2Offset + kK * kPolyEtaBytes;
// These asserts tie the offsets to the declared sizes, so a change to any packing width fails to
// compile instead of shifting fields.
static_assert(kSkT0Offset + kK * kPolyT0Bytes == kSecretKeyBytes);
static_assert(32 + kK * kPolyT1Bytes == kPublicKeyBytes);

// A signature is c~ || z (kL packed polynomials) || a hint block of kOmega position bytes followed
// by kK cumulative counts.
constexpr std::size_t kSigZOffset = kCTildeBytes;
constexpr std::size_t kSigHintOffset = kSigZOffset + kL * kPolyZBytes;
static_assert(kSigHintOffset + kOmega + kK == kSignatureBytes);

constexpr std::size_t kW1Bytes = kK * kPolyW1Bytes;

// Hint bits, one byte per coefficient.
using Hints = std::array<std::array<std::uint8_t, kN>, kK>;

// The up to three pieces are absorbed in order into one sponge, so the output hashes their
// concatenation.
void shake256_64(std::uint8_t out[64], ByteSpan a, ByteSpan b = {}, ByteSpan c = {}) {
  Shake256 h;
  h.absorb(a).absorb(b).absorb(c);
  h.squeeze(MutableByteSpan(out, 64));
}

// mu = H(tr || M', 64) with M' = prefix || message.
void message_representative(std::uint8_t mu[64], const ByteArray<64>& tr, ByteSpan prefix, ByteSpan message) {
  shake256_64(mu, tr, prefix, message);
}

// c~ = H(mu || w1Encode(w1), 64).
void commitment_hash(std::uint8_t c_tilde[kCTildeBytes], const std::uint8_t mu[64], const PolyVecK& w1) {
  // Holds the kK packed w1 polynomials back to back, in the order the challenge hash reads them.
  std::uint8_t buf[kW1Bytes];
  for (int i = 0; i < kK; ++i) pack_w1(buf + i * kPolyW1Bytes, w1[i]);
  shake256_64(c_tilde, ByteSpan(mu, 64), ByteSpan(buf, sizeof(buf)));
}

// Positions of set hints go one after another across all polynomials, and out[kOmega + i] receives
// the running total after polynomial i. For example, hints at 3 and 9 in polynomial 0 and at 1 in
// polynomial 1 give positions {3, 9, 1} and counts {2, 3, 3, ...}. Signing rejects attempts with
// more than kOmega hints before calling this.
void pack_hints(std::uint8_t* out, const Hints& h) {
  // The zeroed padding is required, because unpack_hints refuses any non-zero byte after the last
  // position.
  std::memset(out, 0, kOmega + kK);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j) {
      if (h[i][j] != 0) out[index++] = static_cast<std::uint8_t>(j);
    }
    out[kOmega + i] = static_cast<std::uint8_t>(index);
  }
}

// HintBitUnpack: refuses counts that decrease or exceed omega, positions that do not strictly
// increase within a polynomial, and non-zero padding, so that every hint vector has one encoding.
bool unpack_hints(Hints& h, const std::uint8_t* in) {
  // Only ones are written below, so every entry must start at zero.
  for (auto& row : h) row.fill(0);
  unsigned index = 0;
  for (int i = 0; i < kK; ++i) {
    // Each count is the cumulative end index, not a per-polynomial count.
    const unsigned limit = in[kOmega + i];
    if (limit < index || limit > static_cast<unsigned>(kOmega)) return false;
    const unsigned first = index;
    for (; index < limit; ++index) {
      // Strict increase is checked only inside a polynomial, so the next polynomial may start
      // again at a low position.
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i][in[index]] = 1;
    }
  }
  // Every unused position byte must be zero, which keeps one encoding per hint vector.
  for (unsigned i = index; i < static_cast<unsigned>(kOmega); ++i) {
    if (in[i] != 0) return false;
  }
  return true;
}

// Matrix rows expanded together: all 56 entries, a whole number of eight-stream batches.
constexpr int kRowGroup = kK;
// With kRowGroup equal to kK, the row-group loops below run exactly once.
static_assert((kRowGroup * kL) % 8 == 0);

// Holds all secret scratch data together so that one secure_wipe clears it at the end.
struct KeyGenWork {
  std::uint8_t seed_out[128];  // rho || rho' || K
  PolyVecL s1_hat;
  PolyVecK s2;
  PolyVecK t0;
  Poly acc;
  std::array<PolyVecL, kRowGroup> a_rows;
};

struct SignWork {
  std::uint8_t mu[64];
  std::uint8_t rho_pp[64];
  std::uint8_t c_tilde[kCTildeBytes];
  PolyVecL y;
  PolyVecL y_hat;
  PolyVecL z;
  PolyVecK w;
  PolyVecK w1;
  PolyVecK r;  // w - c s2
  Poly c_hat;
  Poly tmp;
  Hints h;
};

}  // namespace

// The record is wiped before delete so the freed heap block holds no key material.
void PublicKeyDataDeleter::operator()(PublicKeyData* p) const {
  secure_wipe(p, sizeof(*p));
  delete p;
}

void SecretKeyDataDeleter::operator()(SecretKeyData* p) const {
  secure_wipe(p, sizeof(*p));
  delete p;
}

PublicKeyDataPtr make_public_key_data() { return PublicKeyDataPtr(new PublicKeyData()); }
SecretKeyDataPtr make_secret_key_data() { return SecretKeyDataPtr(new SecretKeyData()); }

void keygen_internal(const std::uint8_t xi[kSeedBytes], std::uint8_t pk[kPublicKeyBytes],
                     std::uint8_t sk[kSecretKeyBytes], PublicKeyData* pk_data, SecretKeyData* sk_data) {
  KeyGenWork w;
  {
    // seed_out = H(xi || kK || kL, 128); the two parameter bytes bind the expansion to this
    // parameter set.
    Shake256 h;
    const std::uint8_t kl[2] = {kK, kL};
    h.absorb(ByteSpan(xi, kSeedBytes)).absorb(ByteSpan(kl, 2));
    h.squeeze(MutableByteSpan(w.seed_out, sizeof(w.seed_out)));
  }
  const std::uint8_t* rho = w.seed_out;
  const std::uint8_t* rho_prime = w.seed_out + 32;
  const std::uint8_t* key = w.seed_out + 96;

  {
    // s1 and s2 are sampled in one batch call from rho', starting at nonce 0.
    Poly* eta_out[kL + kK];
    for (int j = 0; j < kL; ++j) eta_out[j] = &w.s1_hat[j];
    for (int i = 0; i < kK; ++i) eta_out[kL + i] = &w.s2[i];
    sample_eta_batch(eta_out, kL + kK, rho_prime, 0);
  }
  for (int j = 0; j < kL; ++j) {
    // The key stores s1 in coefficient form, so it is packed before being moved into the NTT
    // domain for the product.
    pack_eta(sk + kSkS1Offset + j * kPolyEtaBytes, w.s1_hat[j]);
    ntt(w.s1_hat[j]);
  }
  for (int i = 0; i < kK; ++i) pack_eta(sk + kSkS2Offset + i * kPolyEtaBytes, w.s2[i]);

  std::memcpy(pk, rho, 32);
  for (int i0 = 0; i0 < kK; i0 += kRowGroup) {
    // t = A s1 + s2, a group of rows at a time; the matrix is kept only when the caller wants the
    // decoded key.
    UniformJob jobs[kRowGroup * kL];
    for (int r = 0; r < kRowGroup; ++r) {
      for (int j = 0; j < kL; ++j) {
        // When the caller wants the decoded secret key, A is sampled straight into it, so it never
        // has to be expanded a second time.
        Poly* out = sk_data != nullptr ? &sk_data->a_hat[i0 + r][j] : &w.a_rows[r][j];
        jobs[r * kL + j] = UniformJob{out, i0 + r, j};
      }
    }
    sample_uniform_batch(jobs, kRowGroup * kL, rho);
    for (int r = 0; r < kRowGroup; ++r) {
      const int i = i0 + r;
      w.acc.c.fill(0);
      // Accumulates sum_j A[i][j] * s1_hat[j] in the NTT domain, and invntt_tomont then brings the
      // row back to coefficients.
      for (int j = 0; j < kL; ++j) pointwise_acc_montgomery(w.acc, *jobs[r * kL + j].out, w.s1_hat[j]);
      invntt_tomont(w.acc);
      Poly t1;
      for (int n = 0; n < kN; ++n) {
        // freeze gives a canonical value, and power2round splits it into the public high part t1
        // and the secret low part t0.
        std::int32_t t = freeze(w.acc.c[n] + w.s2[i].c[n]);
        power2round(t, t1.c[n], w.t0[i].c[n]);
      }
      pack_t1(pk + 32 + i * kPolyT1Bytes, t1);
      pack_t0(sk + kSkT0Offset + i * kPolyT0Bytes, w.t0[i]);
      if (pk_data != nullptr) pk_data->t1[i] = t1;
    }
  }

  ByteArray<64> tr;
  // tr hashes the whole public key, so it can only be computed once every t1 row is packed.
  shake256_64(tr.data(), ByteSpan(pk, kPublicKeyBytes));
  // The secret key header is written last because it contains tr.
  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  std::memcpy(sk + 64, tr.data(), 64);

  if (pk_data != nullptr) {
    std::memcpy(pk_data->rho.data(), rho, 32);
    pk_data->tr = tr;
  }
  if (sk_data != nullptr) {
    std::memcpy(sk_data->rho.data(), rho, 32);
    std::memcpy(sk_data->key.data(), key, 32);
    sk_data->tr = tr;
    sk_data->s1_hat = w.s1_hat;
    // Signing needs s2 and t0 in the NTT domain. The coefficient forms still in w are packed into
    // sk above.
    for (int i = 0; i < kK; ++i) {
      sk_data->s2_hat[i] = w.s2[i];
      ntt(sk_data->s2_hat[i]);
      sk_data->t0_hat[i] = w.t0[i];
      ntt(sk_data->t0_hat[i]);
    }
  }
  // Clears rho', K, s1, s2, t0 and any scratch matrix rows before returning.
  secure_wipe(&w, sizeof(w));
}

void pk_decode(const std::uint8_t pk[kPublicKeyBytes], PublicKeyData& out) {
  std::memcpy(out.rho.data(), pk, 32);
  for (int i = 0; i < kK; ++i) unpack_t1(out.t1[i], pk + 32 + i * kPolyT1Bytes);
  shake256_64(out.tr.data(), ByteSpan(pk, kPublicKeyBytes));
}

// Every s1 and s2 polynomial is unpacked before the single range check, because the flags are ORed
// together; on refusal the partly filled record is wiped.
std::expected<void, std::string> sk_decode(const std::uint8_t sk[kSecretKeyBytes], SecretKeyData& out) {
  std::memcpy(out.rho.data(), sk, 32);
  std::memcpy(out.key.data(), sk + 32, 32);
  std::memcpy(out.tr.data(), sk + 64, 64);
  std::uint32_t bad = 0;
  for (int j = 0; j < kL; ++j) bad |= unpack_eta(out.s1_hat[j], sk + kSkS1Offset + j * kPolyEtaBytes);
  for (int i = 0; i < kK; ++i) bad |= unpack_eta(out.s2_hat[i], sk + kSkS2Offset + i * kPolyEtaBytes);
  if (bad != 0) {
    secure_wipe(&out, sizeof(out));
    return std::unexpected(std::string("clave privada ML-DSA-87 malformada: coeficiente de s1 o s2 fuera del rango [-2, 2]"));
  }
  // t0 takes any packed value, so it has no range check.
  for (int i = 0; i < kK; ++i) unpack_t0(out.t0_hat[i], sk + kSkT0Offset + i * kPolyT0Bytes);
  for (auto& p : out.s1_hat) ntt(p);
  for (auto& p : out.s2_hat) ntt(p);
  for (auto& p : out.t0_hat) ntt(p);
  // Expands A from rho with the same (row, column) jobs that key generation uses, so both produce
  // the same matrix.
  UniformJob jobs[kK * kL];
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kL; ++j) jobs[i * kL + j] = UniformJob{&out.a_hat[i][j], i, j};
  }
  sample_uniform_batch(jobs, kK * kL, out.rho.data());
  return {};
}

void sign_internal(const SecretKeyData& sk, ByteSpan m_prefix, ByteSpan message, const std::uint8_t rnd[kRndBytes],
                   std::uint8_t sig[kSignatureBytes]) {
  SignWork w;
  // mu = H(tr || prefix || message, 64).
  message_representative(w.mu, sk.tr, m_prefix, message);
  // rho'' = H(K || rnd || mu, 64). With a zero rnd the signature depends only on the key and the
  // message.
  shake256_64(w.rho_pp, sk.key, ByteSpan(rnd, kRndBytes), ByteSpan(w.mu, 64));

  // The rejection loop. Whether an attempt is rejected, and the challenge of a rejected attempt,
  // may show in the timing; nothing else about the secret vectors does.
  for (std::uint32_t kappa = 0;; kappa += kL) {
    Poly* mask_out[kL];
    for (int j = 0; j < kL; ++j) mask_out[j] = &w.y[j];
    // kappa grows by kL per attempt, so each attempt and each mask polynomial within it gets its
    // own nonce.
    sample_mask_batch(mask_out, kL, w.rho_pp, static_cast<std::uint16_t>(kappa));
    for (int j = 0; j < kL; ++j) {
      w.y_hat[j] = w.y[j];
      ntt(w.y_hat[j]);
    }
    for (int i = 0; i < kK; ++i) {
      w.w[i].c.fill(0);
      for (int j = 0; j < kL; ++j) pointwise_acc_montgomery(w.w[i], sk.a_hat[i][j], w.y_hat[j]);
      invntt_tomont(w.w[i]);
      // The full w is kept for the low-bits check below, and w1 holds its high bits for the
      // challenge.
      poly_caddq_highbits(w.w[i], w.w1[i]);
    }
    commitment_hash(w.c_tilde, w.mu, w.w1);
    sample_in_ball(w.c_hat, w.c_tilde);
    ntt(w.c_hat);

    // z = y + c s1
    std::uint32_t reject = 0;
    // The exceed flags are ORed over all kL polynomials before the single branch, so the work does
    // not depend on which polynomial fails.
    for (int j = 0; j < kL; ++j) {
      pointwise_montgomery(w.tmp, w.c_hat, sk.s1_hat[j]);
      invntt_tomont(w.tmp);
      for (int n = 0; n < kN; ++n) w.z[j].c[n] = reduce32(w.tmp.c[n]) + w.y[j].c[n];
      reject |= poly_exceeds(w.z[j], kGamma1 - kBeta);
    }
    if (reject != 0) continue;

    // r = w - c s2 must have small low bits; the hint below recovers HighBits(r) from r + c t0.
    for (int i = 0; i < kK; ++i) {
      pointwise_montgomery(w.tmp, w.c_hat, sk.s2_hat[i]);
      invntt_tomont(w.tmp);
      // r[i] receives w - c s2 and tmp is reused for its low bits, which must stay below gamma2 -
      // beta.
      poly_sub_lowbits(w.r[i], w.tmp, w.w[i], w.tmp);
      reject |= poly_exceeds(w.tmp, kGamma2 - kBeta);
    }
    if (reject != 0) continue;

    std::uint32_t hint_count = 0;
    for (int i = 0; i < kK; ++i) {
      pointwise_montgomery(w.tmp, w.c_hat, sk.t0_hat[i]);
      invntt_tomont(w.tmp);
      poly_reduce(w.tmp);  // c t0 exactly, |c t0| <= tau 2^12
      reject |= poly_exceeds(w.tmp, kGamma2);
      // poly_make_hint returns how many hints it set in this polynomial.
      hint_count += poly_make_hint(w.h[i].data(), w.r[i], w.tmp);
    }
    // kOmega - hint_count is negative only when there are too many hints. The unsigned shift then
    // yields 1, for example kOmega + 1 hints gives -1, then 0xFFFFFFFF, then 1; exactly kOmega
    // hints gives 0.
    reject |= static_cast<std::uint32_t>(kOmega - static_cast<std::int32_t>(hint_count)) >> 31;
    if (reject != 0) continue;

    // Only an accepted attempt reaches this point and writes sig.
    std::memcpy(sig, w.c_tilde, kCTildeBytes);
    for (int j = 0; j < kL; ++j) pack_z(sig + kSigZOffset + j * kPolyZBytes, w.z[j]);
    pack_hints(sig + kSigHintOffset, w.h);
    break;
  }
  secure_wipe(&w, sizeof(w));
}

bool verify_internal(const PublicKeyData& pk, ByteSpan m_prefix, ByteSpan message, ByteSpan sig) {
  if (sig.size() != kSignatureBytes) return false;
  PolyVecL z;
  Hints h;
  const std::uint8_t* s = sig.data();
  // A malformed hint encoding is refused before any arithmetic.
  if (!unpack_hints(h, s + kSigHintOffset)) return false;
  std::uint32_t too_large = 0;
  for (int j = 0; j < kL; ++j) {
    unpack_z(z[j], s + kSigZOffset + j * kPolyZBytes);
    too_large |= poly_exceeds(z[j], kGamma1 - kBeta);
  }
  if (too_large != 0) return false;

  std::uint8_t mu[64];
  message_representative(mu, pk.tr, m_prefix, message);
  Poly c_hat;
  // The challenge is taken from the signature's own c~, which is its first kCTildeBytes bytes.
  sample_in_ball(c_hat, s);
  ntt(c_hat);
  // After the bound check z is needed only in the NTT domain, so it is transformed in place.
  for (auto& p : z) ntt(p);

  // w' = A z - c t1 2^d, a group of rows at a time with the matrix sampled on the fly: verification
  // keeps no expanded matrix and allocates nothing.
  PolyVecK w1;
  Poly acc, tmp;
  std::array<PolyVecL, kRowGroup> a_rows;
  for (int i0 = 0; i0 < kK; i0 += kRowGroup) {
    UniformJob jobs[kRowGroup * kL];
    for (int r = 0; r < kRowGroup; ++r) {
      for (int j = 0; j < kL; ++j) jobs[r * kL + j] = UniformJob{&a_rows[r][j], i0 + r, j};
    }
    sample_uniform_batch(jobs, kRowGroup * kL, pk.rho.data());
    for (int r = 0; r < kRowGroup; ++r) {
      const int i = i0 + r;
      acc.c.fill(0);
      for (int j = 0; j < kL; ++j) pointwise_acc_montgomery(acc, a_rows[r][j], z[j]);
      tmp = pk.t1[i];
      // Shifting by d multiplies t1 by 2^d before the product with c.
      poly_shiftl(tmp);
      ntt(tmp);
      pointwise_montgomery(tmp, c_hat, tmp);
      poly_sub(acc, acc, tmp);
      invntt_tomont(acc);
      poly_use_hint(w1[i], acc, h[i].data());
    }
  }
  std::uint8_t c_tilde[kCTildeBytes];
  commitment_hash(c_tilde, mu, w1);
  // The signature is accepted only if the c~ recomputed from w1 equals the one it carries.
  return ct_equal(ByteSpan(c_tilde, kCTildeBytes), ByteSpan(s, kCTildeBytes));
}

namespace {

// 0 (pure, not pre-hashed) || |ctx| || ctx
std::size_t pure_prefix(std::uint8_t (&prefix)[2 + kMaxContextBytes], ByteSpan context) {
  prefix[0] = 0;
  // The size fits the byte because both callers refuse contexts over kMaxContextBytes first.
  prefix[1] = static_cast<std::uint8_t>(context.size());
  if (!context.empty()) std::memcpy(prefix + 2, context.data(), context.size());
  return 2 + context.size();
}

}  // namespace

bool sign(const SecretKeyData& sk, ByteSpan message, ByteSpan context, const std::uint8_t rnd[kRndBytes],
          std::uint8_t sig[kSignatureBytes]) {
  // The length test comes before pure_prefix, which copies the context into a buffer sized for at
  // most kMaxContextBytes.
  if (context.size() > kMaxContextBytes) return false;
  std::uint8_t prefix[2 + kMaxContextBytes];
  std::size_t n = pure_prefix(prefix, context);
  sign_internal(sk, ByteSpan(prefix, n), message, rnd, sig);
  return true;
}

bool verify(const PublicKeyData& pk, ByteSpan message, ByteSpan context, ByteSpan sig) {
  if (context.size() > kMaxContextBytes) return false;
  std::uint8_t prefix[2 + kMaxContextBytes];
  std::size_t n = pure_prefix(prefix, context);
  return verify_internal(pk, ByteSpan(prefix, n), message, sig);
}

}  // namespace veko::mldsa87
