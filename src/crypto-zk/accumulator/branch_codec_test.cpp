// Byte form of MerkleBranch.
#include <gtest/gtest.h>

#include "common/le_codec.hpp"
#include "crypto-zk/accumulator/tree.hpp"

namespace veko {
namespace {

// Index 0xFFFFFFFF (2^32 − 1, the largest allowed) followed by 32 path entries of patterned bytes.
// Entry 1 starts at pattern byte 64, so its first byte is (64 × 7) mod 256 = 192.
TEST(MerkleBranchCodec, RoundTripsExactly2056Bytes) {
  Bytes bytes = ByteWriter().u64(0xFFFFFFFF).take();
  for (int i = 0; i < 32 * 64; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  auto b = MerkleBranch::decode(bytes);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->leaf_index, 0xFFFFFFFFu);
  ASSERT_EQ(b->auth_path.size(), 32u);
  EXPECT_EQ(b->auth_path[1].bytes[0], static_cast<std::uint8_t>(64 * 7));
  EXPECT_EQ(b->encode(), bytes);
  EXPECT_EQ(b->encoded_size(), bytes.size());
}

TEST(MerkleBranchCodec, RefusesWrongLengthAndIndex) {
  // 2055 and 2057 bracket the only accepted length, 8 + 32 × 64 = 2056.
  for (std::size_t len : {0, 2055, 2057}) {
    SCOPED_TRACE(len);
    auto got = MerkleBranch::decode(Bytes(len, 0));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              fmt::format("Error de serialización ZK: Longitud de MerkleBranch inválida: esperados 2056 bytes, "
                          "encontrados {}",
                          len));
  }
  // A correctly sized encoding with index 2^32 is still refused, because the index must be below
  // the capacity 2^32.
  Bytes bytes = ByteWriter().u64(std::uint64_t{1} << 32).take();
  bytes.resize(2056, 0);
  auto got = MerkleBranch::decode(bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "Índice de hoja fuera de rango en MerkleBranch deserializada: 4294967296 >= 4294967296 (profundidad 32)");
}

}  // namespace
}  // namespace veko
