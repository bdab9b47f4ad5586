// Timing check of the lattice schemes under Valgrind's memcheck: the secret inputs are marked
// undefined, so every branch or memory address that depends on them is reported, with its source
// line. scripts/pqc-ct-check.sh runs each operation on the portable path and on the AVX2 path and
// requires the same set of lines: the vector code may add no secret-dependent branch or address.
// (The portable set is the specified rejection loops, plus values that become public, such as rho,
// the matrix derived from it, the accepted challenge and the finished signature.)
//
// AVX-512 cannot run under Valgrind; that path differs from AVX2 only in the Keccak permutation,
// a fixed instruction sequence, and in how many streams the samplers run together.
//
// Usage: pqc_ct_check <mldsa-keygen | mldsa-sign | mlkem> <portable | avx2>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto-pqc/mldsa/mldsa87.hpp"
#include "crypto-pqc/mlkem/mlkem.hpp"
#include "crypto-pqc/pqc_path.hpp"

using namespace veko;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: %s <mldsa-keygen|mldsa-sign|mlkem> <portable|avx2>\n", argv[0]);
    return 2;
  }
  const PqcPath path = std::strcmp(argv[2], "avx2") == 0 ? PqcPath::kAvx2 : PqcPath::kPortable;
  if (!pqc_force_path(path)) {
    std::fprintf(stderr, "el procesador no admite la ruta %s\n", argv[2]);
    return 2;
  }
  const std::string_view op = argv[1];
  if (op == "mldsa-keygen") {
    std::uint8_t xi[mldsa87::kSeedBytes] = {1};
    VALGRIND_MAKE_MEM_UNDEFINED(xi, sizeof(xi));
    Bytes pk(mldsa87::kPublicKeyBytes), sk(mldsa87::kSecretKeyBytes);
    mldsa87::keygen_internal(xi, pk.data(), sk.data());
  } else if (op == "mldsa-sign") {
    std::uint8_t xi[mldsa87::kSeedBytes] = {1};
    Bytes pk(mldsa87::kPublicKeyBytes), sk(mldsa87::kSecretKeyBytes);
    mldsa87::keygen_internal(xi, pk.data(), sk.data());
    // rho (the first 32 bytes) is public; K, tr, s1, s2 and t0 are not.
    VALGRIND_MAKE_MEM_UNDEFINED(sk.data() + 32, sk.size() - 32);
    auto key = mldsa87::make_secret_key_data();
    if (!mldsa87::sk_decode(sk.data(), *key)) return 1;
    const std::uint8_t rnd[mldsa87::kRndBytes] = {9};
    const Bytes msg(64, 7);
    Bytes sig(mldsa87::kSignatureBytes);
    for (int i = 0; i < 4; ++i) {
      Bytes m = msg;
      m[0] = static_cast<std::uint8_t>(i);
      mldsa87::sign_internal(*key, {}, m, rnd, sig.data());
    }
  } else if (op == "mlkem") {
    ByteArray<32> d{1}, z{2}, m{3};
    VALGRIND_MAKE_MEM_UNDEFINED(d.data(), d.size());
    auto kp = mlkem_keygen_derand(d, z);
    // The encapsulation key, its hash and z are not secret inside the decapsulation key; s is.
    VALGRIND_MAKE_MEM_DEFINED(kp.encaps_key.data(), kp.encaps_key.size());
    VALGRIND_MAKE_MEM_DEFINED(kp.decaps_key.data() + 1536, kp.decaps_key.size() - 1536);
    VALGRIND_MAKE_MEM_UNDEFINED(m.data(), m.size());
    auto enc = mlkem_encaps_derand(kp.encaps_key, m);
    if (!enc) return 1;
    VALGRIND_MAKE_MEM_DEFINED(enc->ciphertext.data(), enc->ciphertext.size());
    auto ss = mlkem_decaps(kp.decaps_key, enc->ciphertext);
    if (!ss) return 1;
    enc->ciphertext[5] ^= 1;  // the implicit-rejection side too
    auto rejected = mlkem_decaps(kp.decaps_key, enc->ciphertext);
    if (!rejected) return 1;
  } else {
    std::fprintf(stderr, "operación desconocida: %s\n", argv[1]);
    return 2;
  }
  return 0;
}
