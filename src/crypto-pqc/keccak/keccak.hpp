#pragma once
// Keccak-f[1600] and the sponge constructions built on it: SHAKE128/SHAKE256 with incremental absorb
// and squeeze, SHA3-256 and SHA3-512. The state is wiped when a sponge is destroyed, since the
// lattice schemes squeeze secret key material from it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"

namespace veko {

void keccak_f1600(std::array<std::uint64_t, 25>& state);

class KeccakSponge {
 public:
  // rate in bytes (168 SHAKE128, 136 SHAKE256/SHA3-256, 72 SHA3-512); domain byte 0x1F for SHAKE,
  // 0x06 for SHA3.
  KeccakSponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  // Absorbing after the first squeeze is a programming error and is ignored.
  KeccakSponge& absorb(ByteSpan data);
  KeccakSponge& absorb_byte(std::uint8_t b) { return absorb(ByteSpan(&b, 1)); }
  // Pads on the first call; later calls continue the output stream.
  void squeeze(MutableByteSpan out);
  // Squeezes whole blocks (out.size() a multiple of the rate) straight from the permutation.
  void squeeze_blocks(std::uint8_t* out, std::size_t blocks);
  std::size_t rate() const { return rate_; }
  void reset();

 private:
  void finish_absorb();
  std::array<std::uint64_t, 25> s_{};
  std::size_t rate_;
  std::size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  std::uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1F) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr std::size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1F) {}
};

void shake128(ByteSpan in, MutableByteSpan out);
void shake256(ByteSpan in, MutableByteSpan out);
ByteArray<32> sha3_256(ByteSpan in);
ByteArray<64> sha3_512(ByteSpan in);

}  // namespace veko
