// What decoding may cost in memory: a peer's record of n bytes must never take more than a small
// multiple of n while it is decoded, whatever it declares (its own executable: the heap meter
// replaces operator new for the whole process).
#include <gtest/gtest.h>

#include <functional>

#include "consensus-types/block_records.hpp"
#include "network/message/frame.hpp"
#include "testing/heap_meter.hpp"
#include "testing/hostile_records.hpp"

namespace veko {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMaxPeakPerByte = 8;

enum class Decoder { kTransaction, kBlock };

struct Case {
  const char* name;
  std::function<Bytes()> record;
  Decoder decoder;
};

const Case kCases[] = {
    {"1 MiB transaction, every input back-references input 0's key",
     [] { return testing::key_amplified_tx_within(kMiB); }, Decoder::kTransaction},
    {"20,000 inputs sharing input 0's key by back-reference",
     [] { return testing::key_amplified_tx(20000, testing::max_shared_key_len(20000)); }, Decoder::kTransaction},
    {"20,000 inputs sharing input 0's key by the input-0 fill",
     [] { return testing::key_amplified_tx(20000, testing::max_shared_key_len(20000), /*fill=*/true); },
     Decoder::kTransaction},
    {"20,000 smallest outputs", [] { return testing::many_outputs_tx(20000); }, Decoder::kTransaction},
    {"8 MiB block of 20,000-input transactions", [] { return testing::key_amplified_block(8 * kMiB); },
     Decoder::kBlock},
    {"the largest block one sealed frame carries, of 20,000-input transactions",
     [] { return testing::key_amplified_block(kMaxSealedPlaintext); }, Decoder::kBlock},
    {"block of 33,000 smallest transactions", [] { return testing::smallest_tx_block(33000); }, Decoder::kBlock},
};

TEST(HostileDecodeMemory, PeakHeapStaysWithinEightTimesTheRecord) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Bytes record = c.record();
    std::size_t peak = 0;
    if (c.decoder == Decoder::kTransaction) {
      testing::HeapMeter meter;
      auto tx = decode_transaction(record);
      peak = meter.peak();
      ASSERT_TRUE(tx.has_value()) << tx.error().text();
      EXPECT_EQ(tx->second, record.size());
    } else {
      testing::HeapMeter meter;
      auto block = decode_block(record);
      peak = meter.peak();
      // Everything was decoded: only the block rules refuse it.
      ASSERT_FALSE(block.has_value());
      EXPECT_EQ(block.error().text(),
                "Estructura de bloque inválida: La primera transacción del bloque debe ser de tipo Coinbase");
    }
    EXPECT_LE(peak, kMaxPeakPerByte * record.size())
        << record.size() << "-byte record took " << peak << " bytes of heap";
  }
}

}  // namespace
}  // namespace veko
