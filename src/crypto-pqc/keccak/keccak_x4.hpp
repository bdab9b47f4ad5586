#pragma once
// Several Keccak sponges stepped together, so that the independent SHAKE streams of matrix expansion
// and secret sampling cost one vectorised permutation per block for four (AVX2) or eight (AVX-512)
// streams. The states sit interleaved, lane word i of stream j at index W i + j, which is the layout
// the vector code loads directly. Output is byte-for-byte that of W separate sponges on every code
// path; on a path without the needed instructions the states are permuted one by one.

#include <cstddef>
#include <cstdint>

namespace veko {

// Keccak-f[1600] on four (eight) interleaved states, with the active code path.
void keccak_f1600_x4(std::uint64_t states[100]);
void keccak_f1600_x8(std::uint64_t states[200]);

template <int W>
class KeccakLanes {
 public:
  static_assert(W == 4 || W == 8);
  static constexpr int kWays = W;
  KeccakLanes() = default;
  KeccakLanes(const KeccakLanes&) = delete;
  KeccakLanes& operator=(const KeccakLanes&) = delete;
  ~KeccakLanes();

  // Starts W streams: stream j absorbs in[j] (len bytes each), then the padding with the domain
  // byte (0x1F for SHAKE). rate as for KeccakSponge.
  void absorb_once(std::size_t rate, std::uint8_t domain, const std::uint8_t* const in[W], std::size_t len);
  // The same with a domain byte and a length per stream, for unrelated hashes computed together
  // (SHA3-256 and SHAKE256 share a rate). Every len[j] / rate must be equal: the streams then take
  // the same number of blocks and finish together.
  void absorb_once(std::size_t rate, const std::uint8_t domain[W], const std::uint8_t* const in[W],
                   const std::size_t len[W]);
  // Writes the next `blocks` whole blocks of stream j to out[j].
  void squeeze_blocks(std::uint8_t* const out[W], std::size_t blocks);

 private:
  void permute();
  alignas(64) std::uint64_t s_[25 * W] = {};
  std::size_t rate_ = 0;
};

using KeccakX4 = KeccakLanes<4>;
using KeccakX8 = KeccakLanes<8>;

extern template class KeccakLanes<4>;
extern template class KeccakLanes<8>;

}  // namespace veko
