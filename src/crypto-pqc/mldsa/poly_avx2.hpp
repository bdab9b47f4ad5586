#pragma once
// AVX2 forms of the ML-DSA transforms and products. Each computes exactly the integers the portable
// function computes (the same Montgomery and Barrett-style steps on every coefficient, only eight at
// a time), so the paths agree bit for bit at every step and not only in the final encodings. Call
// only when the processor has AVX2.

#include <cstddef>

#include "crypto-pqc/mldsa/poly.hpp"

namespace veko::mldsa87::detail::avx2 {

void ntt(Poly& a);
void invntt_tomont(Poly& a);
void pointwise_montgomery(Poly& c, const Poly& a, const Poly& b);
void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b);
void unpack_z(Poly& a, const std::uint8_t* in);
void unpack_t1(Poly& a, const std::uint8_t* in);
// Accepts candidates below q from buf[pos..len) into out, at most max_out (in steps of eight: stops
// with fewer than eight places left); advances pos past what it read. The caller finishes the rest.
int rej_uniform(std::int32_t* out, int max_out, const std::uint8_t* buf, std::size_t len, std::size_t& pos);
void poly_caddq_highbits(Poly& w, Poly& w1);
void poly_sub_lowbits(Poly& r, Poly& r0, const Poly& w, const Poly& cs2);
std::uint32_t poly_make_hint(std::uint8_t h[kN], const Poly& r, const Poly& ct0);
void poly_use_hint(Poly& w1, const Poly& a, const std::uint8_t h[kN]);

}  // namespace veko::mldsa87::detail::avx2

// The same transforms and products in AVX-512 registers (poly_avx512.cpp); call only when the
// processor has AVX-512F.
namespace veko::mldsa87::detail::avx512 {

void ntt(Poly& a);
void invntt_tomont(Poly& a);
void pointwise_montgomery(Poly& c, const Poly& a, const Poly& b);
void pointwise_acc_montgomery(Poly& acc, const Poly& a, const Poly& b);

}  // namespace veko::mldsa87::detail::avx512
