/*
 * Checks that copies of SharedBytes share one buffer yet compare by content, that an empty value
 * holds no buffer, and that reassigning one copy leaves the others unchanged.
 */
#include <gtest/gtest.h>

#include "common/shared_bytes.hpp"

namespace veko {
namespace {

TEST(SharedBytes, CopiesShareTheBufferAndCompareByContent) {
  const SharedBytes a(Bytes{1, 2, 3});
  const SharedBytes copy = a;
  EXPECT_TRUE(copy.shares_buffer_with(a));
  EXPECT_EQ(copy.data(), a.data());

  // Built from a span, so the bytes are copied into a fresh buffer.
  const SharedBytes same_bytes{a.span()};
  EXPECT_FALSE(same_bytes.shares_buffer_with(a));
  EXPECT_EQ(same_bytes, a);
  EXPECT_EQ(a, (Bytes{1, 2, 3}));
  EXPECT_NE(a, SharedBytes(Bytes{1, 2}));
  EXPECT_NE(a, SharedBytes(Bytes{1, 2, 4}));
}

TEST(SharedBytes, EmptyHoldsNoBuffer) {
  const SharedBytes empty;
  const SharedBytes from_empty{Bytes{}};
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty, from_empty);
  // Both hold a null buffer, so they count as sharing one.
  EXPECT_TRUE(empty.shares_buffer_with(from_empty));
  EXPECT_EQ(empty.to_bytes(), Bytes{});
  EXPECT_EQ(empty.span().size(), 0u);
}

TEST(SharedBytes, ReassigningOneCopyLeavesTheOthersAlone) {
  SharedBytes a(Bytes{9, 9});
  const SharedBytes b = a;
  a = Bytes{7};
  EXPECT_EQ(b, (Bytes{9, 9}));
  EXPECT_EQ(a, (Bytes{7}));
}

}  // namespace
}  // namespace veko
