#include "testing/hostile_records.hpp"

#include <algorithm>

#include "common/le_codec.hpp"
#include "consensus-types/block_records.hpp"

namespace veko::testing {

namespace {

constexpr std::size_t kInputLen = 83;    // a back-referenced input with an empty signature
constexpr std::size_t kTxOverhead = 106;  // counts, one output, lock time, presence byte
constexpr std::size_t kMaxInputs = 20000;
constexpr std::uint64_t kBackstop = 64;  // the decoder's key-expansion refusal limit

std::size_t tx_len(std::size_t inputs, std::size_t key_len) { return kInputLen * inputs + key_len + kTxOverhead; }

}  // namespace

std::size_t max_shared_key_len(std::size_t inputs) {
  // inputs * k <= 64 * (83 * inputs + k + 106), solved for k.
  if (inputs <= kBackstop) return 0x7FFFFFFF;
  return static_cast<std::size_t>(kBackstop * (kInputLen * inputs + kTxOverhead) / (inputs - kBackstop));
}

Bytes key_amplified_tx(std::size_t inputs, std::size_t key_len, bool fill) {
  ByteWriter w(tx_len(inputs, key_len));
  w.u32(1).u32(static_cast<std::uint32_t>(inputs));
  for (std::size_t i = 0; i < inputs; ++i) {
    Hash512 prev;
    prev.bytes.fill(0x5A);
    store_le32(prev.bytes.data(), static_cast<std::uint32_t>(i));
    w.raw(prev).u32(static_cast<std::uint32_t>(i)).u32(0);  // outpoint, empty signature
    if (i == 0) {
      Bytes key(key_len, 0xC3);
      key[0] = 3;  // looks like a tagged hybrid key; the decoder does not look inside
      w.var_bytes(key);
    } else {
      w.u32(fill ? 0 : 0x80000000);
    }
    w.u32(0xFFFFFFFF).u8(0).u8(0).u8(0);  // sequence, no nullifier, anchor or branch
  }
  w.u32(1);
  Hash512 recipient;
  recipient.bytes.fill(0x77);
  w.u128v(1).raw(recipient).u8(0).u8(0).u8(0).u8(0).u8(0);
  w.u64(0).u8(0);
  return w.take();
}

Bytes key_amplified_tx_within(std::size_t target_len, bool fill) {
  std::size_t inputs = std::min<std::size_t>(kMaxInputs, target_len / kInputLen);
  while (inputs > 1) {
    const std::size_t key = std::min<std::size_t>(max_shared_key_len(inputs), 0x7FFFFFFF);
    if (tx_len(inputs, key) <= target_len) return key_amplified_tx(inputs, key, fill);
    // Fewer inputs leave room for the key: step down by what the key over-runs.
    const std::size_t over = tx_len(inputs, key) - target_len;
    inputs -= std::max<std::size_t>(1, (over + kInputLen - 1) / kInputLen);
  }
  return key_amplified_tx(1, 1, fill);
}

Bytes key_amplified_block(std::size_t target_len) {
  const Bytes header = encode_block_header(BlockHeader{});
  const Bytes full = key_amplified_tx(kMaxInputs, max_shared_key_len(kMaxInputs));
  std::size_t used = 4 + header.size() + 4;
  std::vector<Bytes> txs;
  while (used + 4 + full.size() <= target_len) {
    txs.push_back(full);
    used += 4 + full.size();
  }
  // A last transaction of at least a few hundred inputs, when that much room is left.
  if (target_len > used + 4 + 100 * kInputLen) {
    txs.push_back(key_amplified_tx_within(target_len - used - 4));
    used += 4 + txs.back().size();
  }
  ByteWriter w(used);
  w.var_bytes(header).u32(static_cast<std::uint32_t>(txs.size()));
  for (const Bytes& tx : txs) w.var_bytes(tx);
  return w.take();
}

}  // namespace veko::testing
