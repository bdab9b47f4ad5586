#pragma once
// Four Keccak sponges stepped together, so that the independent SHAKE streams of matrix expansion
// and secret sampling cost one vectorised permutation per block for four streams. The four states
// sit interleaved, lane word i of stream j at index 4 i + j, which is the layout the vector code
// loads directly. Output is byte-for-byte that of four separate sponges on every code path.

#include <cstddef>
#include <cstdint>

namespace veko {

// Keccak-f[1600] on four interleaved states, with the active code path.
void keccak_f1600_x4(std::uint64_t states[100]);

class KeccakX4 {
 public:
  static constexpr int kWays = 4;
  KeccakX4() = default;
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();

  // Starts four streams: stream j absorbs in[j] (len bytes each), then the padding with the domain
  // byte (0x1F for SHAKE). rate as for KeccakSponge.
  void absorb_once(std::size_t rate, std::uint8_t domain, const std::uint8_t* const in[kWays], std::size_t len);
  // Writes the next `blocks` whole blocks of stream j to out[j].
  void squeeze_blocks(std::uint8_t* const out[kWays], std::size_t blocks);

 private:
  alignas(64) std::uint64_t s_[25 * kWays] = {};
  std::size_t rate_ = 0;
};

}  // namespace veko
