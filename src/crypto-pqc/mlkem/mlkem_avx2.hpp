#pragma once
// AVX2 forms of the ML-KEM transforms and of the sum of NTT-domain products, on 256 coefficients in
// 16-bit lanes. Inside they use signed Montgomery and Barrett steps with lazy reduction; every output
// is brought back to the canonical representative in [0, q), so they return exactly what the
// portable functions return. Inputs must be canonical. Call only when the processor has AVX2.

#include <cstddef>
#include <cstdint>

namespace veko::mlkem_detail::avx2 {

void ntt(std::uint16_t c[256]);
void inv_ntt(std::uint16_t c[256]);
// Accepts 12-bit candidates below q from buf[pos..len) into out, at most max_out (in steps of eight:
// stops with fewer than eight places left); advances pos past what it read. The caller finishes.
unsigned rej_ntt(std::uint16_t* out, unsigned max_out, const std::uint8_t* buf, std::size_t len, std::size_t& pos);
// Centered binomial noise (eta = 2) from 128 bytes, canonical; the 12-bit decoding of 384 bytes with
// values in [q, 4096) reduced by one subtraction.
void cbd2(std::uint16_t out[256], const std::uint8_t buf[128]);
void decode12(std::uint16_t out[256], const std::uint8_t in[384]);
// out = sum over j < count of a[j] * b[j] in the NTT domain (pairwise degree-one products), count
// at most 8.
void basemul_sum(std::uint16_t out[256], const std::uint16_t* const a[], const std::uint16_t* const b[],
                 unsigned count);

}  // namespace veko::mlkem_detail::avx2
