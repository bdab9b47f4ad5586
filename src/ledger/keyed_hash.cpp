#include "ledger/keyed_hash.hpp"

#include <chrono>
#include <cstring>
#include <random>

#include "common/os_random.hpp"
#include "crypto-hash/blake3.hpp"

namespace veko {

namespace {

ByteArray<32> draw_process_key() {
  ByteArray<32> key{};
  if (os_random(key).has_value()) return key;
  // Without the OS source the tables still work; the key is then merely hard to guess.
  std::random_device rd;
  for (std::size_t i = 0; i < key.size(); i += 4) {
    const std::uint32_t v = rd();
    std::memcpy(key.data() + i, &v, 4);
  }
  const auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (std::size_t i = 0; i < 8; ++i) key[i] ^= static_cast<std::uint8_t>(t >> (8 * i));
  return key;
}

const ByteArray<32>& process_key() {
  static const ByteArray<32> key = draw_process_key();
  return key;
}

// The C hasher directly: initialising it per call is cheaper than copying a prepared one, and the
// per-call state holds nothing worth wiping beyond what the static key already exposes in memory.
std::size_t keyed(ByteSpan a, ByteSpan b = {}) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, process_key().data());
  blake3_hasher_update(&h, a.data(), a.size());
  if (!b.empty()) blake3_hasher_update(&h, b.data(), b.size());
  std::uint8_t out[sizeof(std::size_t)];
  blake3_hasher_finalize(&h, out, sizeof(out));
  std::size_t v;
  std::memcpy(&v, out, sizeof(v));
  return v;
}

}  // namespace

std::size_t process_keyed_hash(ByteSpan bytes) { return keyed(bytes); }

std::size_t ProcessKeyedHash::operator()(const OutPoint& o) const {
  std::uint8_t index[4];
  for (int i = 0; i < 4; ++i) index[i] = static_cast<std::uint8_t>(o.index >> (8 * i));
  return keyed(o.tx_id.span(), ByteSpan(index, 4));
}

std::size_t ProcessKeyedHash::operator()(std::uint64_t v) const {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return keyed(ByteSpan(b, 8));
}

}  // namespace veko
