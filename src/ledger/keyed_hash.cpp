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

const Blake3& keyed_hasher() {
  static const Blake3 hasher = Blake3::keyed(draw_process_key());
  return hasher;
}

std::size_t finish(const Blake3& h) {
  std::uint8_t out[sizeof(std::size_t)];
  h.finalize(out);
  std::size_t v;
  std::memcpy(&v, out, sizeof(v));
  return v;
}

}  // namespace

std::size_t process_keyed_hash(ByteSpan bytes) {
  Blake3 h = keyed_hasher();
  h.update(bytes);
  return finish(h);
}

std::size_t ProcessKeyedHash::operator()(const OutPoint& o) const {
  Blake3 h = keyed_hasher();
  std::uint8_t index[4];
  for (int i = 0; i < 4; ++i) index[i] = static_cast<std::uint8_t>(o.index >> (8 * i));
  h.update(o.tx_id.span()).update(ByteSpan(index, 4));
  return finish(h);
}

std::size_t ProcessKeyedHash::operator()(std::uint64_t v) const {
  Blake3 h = keyed_hasher();
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(ByteSpan(b, 8));
  return finish(h);
}

}  // namespace veko
