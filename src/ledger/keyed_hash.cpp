#include "ledger/keyed_hash.hpp"

#include <chrono>
#include <cstring>
#include <random>

#include <sodium.h>

#include "common/le_codec.hpp"
#include "common/os_random.hpp"

namespace veko {

namespace {

using ProcessKey = ByteArray<crypto_shorthash_siphash24_KEYBYTES>;

ProcessKey draw_process_key() {
  ProcessKey key{};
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

const ProcessKey& process_key() {
  static const ProcessKey key = draw_process_key();
  return key;
}

// SipHash-2-4, the keyed function made for hash tables: a 68-byte outpoint costs about 40 ns, where
// keyed BLAKE3 took about 270 (two compressions and the hasher's set-up), and every look-up of the
// ledger, the mempool and the block tree pays it.
std::size_t keyed(ByteSpan bytes) {
  std::uint8_t out[crypto_shorthash_siphash24_BYTES];
  (void)crypto_shorthash_siphash24(out, bytes.data(), bytes.size(), process_key().data());
  std::size_t v;
  std::memcpy(&v, out, sizeof(v));
  return v;
}

}  // namespace

std::size_t process_keyed_hash(ByteSpan bytes) { return keyed(bytes); }

std::size_t ProcessKeyedHash::operator()(const OutPoint& o) const {
  std::uint8_t bytes[sizeof(o.tx_id.bytes) + 4];
  std::memcpy(bytes, o.tx_id.bytes.data(), sizeof(o.tx_id.bytes));
  store_le32(bytes + sizeof(o.tx_id.bytes), o.index);
  return keyed(ByteSpan(bytes, sizeof(bytes)));
}

std::size_t ProcessKeyedHash::operator()(std::uint64_t v) const {
  std::uint8_t b[8];
  store_le64(b, v);
  return keyed(ByteSpan(b, 8));
}

}  // namespace veko
