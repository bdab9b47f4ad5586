// Golden digests from Python's hashlib and hmac modules: the FIPS 180-4 example messages, inputs of
// byte (7i + 1) mod 256 whose lengths straddle the one- and two-final-block boundary, and the RFC 4231
// HMAC-SHA256 test cases. Every check runs on each path this processor can take.
#include "crypto-hash/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.hpp"

namespace veko {
namespace {

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + 1) % 256);
  return b;
}

std::vector<Sha256Path> available_paths() {
  std::vector<Sha256Path> paths{Sha256Path::kPortable};
  if (sha256_cpu_has_sha_extensions()) paths.push_back(Sha256Path::kShaExtensions);
  return paths;
}

// Pins the path for the scope of one check and restores first-use detection afterwards.
struct PinnedPath {
  explicit PinnedPath(Sha256Path p) { EXPECT_TRUE(sha256_force_path(p)); }
  ~PinnedPath() { sha256_reset_path(); }
};

std::string path_name(Sha256Path p) { return p == Sha256Path::kPortable ? "portable" : "sha-extensions"; }

TEST(Sha256, FipsExamplesOnEveryPath) {
  struct Case {
    std::string message;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto path : available_paths()) {
    PinnedPath pin(path);
    for (const auto& c : cases) {
      SCOPED_TRACE(path_name(path) + " len " + std::to_string(c.message.size()));
      EXPECT_EQ(hex_encode(sha256(as_bytes(c.message))), c.digest);
    }
  }
}

TEST(Sha256, PaddingBoundariesOnEveryPath) {
  struct Case {
    std::size_t len;
    std::string_view digest;
  };
  // 55 bytes: the length fits in the last block; 56 to 63: a second padding block; 64 and 65: one
  // whole block and then a fresh tail.
  constexpr Case cases[] = {
      {1, "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"},
      {55, "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe"},
      {56, "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5"},
      {63, "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3"},
      {64, "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b"},
      {65, "9f7dc47107b750a1f3d35db5d9547f24ef40da5b731b9540d4f43710a154f6c9"},
      {119, "a3ed307b730fa77c07531300c6e4a282330011d4d4caf6bb7b63ae05950f4b66"},
      {120, "8e3b15d9fea7472655aa069620b7f8c2e55ee1499f763200a7515fe826e99d20"},
      {128, "e462c130fef8c97e34f7dc3ff3ad2f8b3533ab849af21c10531552a2852387a4"},
      {1000, "095ecb62e30793ab4b954cd6a0586d0cc91f7ea5b1332694d8da780e98676d78"},
  };
  for (auto path : available_paths()) {
    PinnedPath pin(path);
    for (const auto& c : cases) {
      SCOPED_TRACE(path_name(path) + " len " + std::to_string(c.len));
      const Bytes msg = pattern(c.len);
      EXPECT_EQ(hex_encode(sha256(msg)), c.digest);
      // Fed in uneven pieces, the incremental form must buffer across block edges correctly.
      Sha256 h;
      for (std::size_t off = 0; off < msg.size();) {
        const std::size_t take = std::min<std::size_t>(msg.size() - off, 1 + off % 37);
        h.update(ByteSpan(msg.data() + off, take));
        off += take;
      }
      EXPECT_EQ(hex_encode(h.finalize()), c.digest);
    }
  }
}

TEST(Sha256, BothPathsCompressAlike) {
  if (!sha256_cpu_has_sha_extensions()) GTEST_SKIP() << "processor lacks the SHA extensions";
  const Bytes data = pattern(64 * 9);
  // A start state that is not the initial value, so a swapped or misplaced word would show.
  const Sha256State start = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210,
                             0xdeadbeef, 0x0badf00d, 0xcafebabe, 0x13579bdf};
  for (std::uint64_t n : {0u, 1u, 2u, 9u}) {
    SCOPED_TRACE(n);
    Sha256State soft = start, hard = start;
    {
      PinnedPath pin(Sha256Path::kPortable);
      sha256_compress(soft, data.data(), n);
    }
    {
      PinnedPath pin(Sha256Path::kShaExtensions);
      sha256_compress(hard, data.data(), n);
    }
    EXPECT_EQ(soft, hard);
    if (n == 0) {
      EXPECT_EQ(soft, start);
    }
  }
}

TEST(Sha256, PathSelection) {
  sha256_reset_path();
  const bool hw = sha256_cpu_has_sha_extensions();
  EXPECT_EQ(sha256_active_path(), hw ? Sha256Path::kShaExtensions : Sha256Path::kPortable);
  // Pinning hardware the processor lacks is refused and leaves the decision alone.
  EXPECT_EQ(sha256_force_path(Sha256Path::kShaExtensions), hw);
  EXPECT_TRUE(sha256_force_path(Sha256Path::kPortable));
  EXPECT_EQ(sha256_active_path(), Sha256Path::kPortable);
  sha256_reset_path();
}

TEST(HmacSha256, Rfc4231Cases) {
  struct Case {
    std::string name;
    Bytes key, data;
    std::string_view mac;  // truncated to its length where the case asks for it
  };
  Bytes key4(25);
  for (std::size_t i = 0; i < 25; ++i) key4[i] = static_cast<std::uint8_t>(i + 1);
  const Case cases[] = {
      {"1", Bytes(20, 0x0b), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2 short key", to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 truncated", Bytes(20, 0x0c), to_bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6 long key", Bytes(131, 0xaa), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7 long key and data", Bytes(131, 0xaa),
       to_bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
                "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (auto path : available_paths()) {
    PinnedPath pin(path);
    for (const auto& c : cases) {
      SCOPED_TRACE(path_name(path) + " case " + c.name);
      EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
    }
  }
}

TEST(HmacSha256, EmptyKeyAndEmptyInputs) {
  // Empty byte strings may have no storage at all; golden values from Python's hashlib and hmac.
  EXPECT_EQ(hex_encode(sha256(Bytes{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(hmac_sha256(Bytes{}, Bytes{})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256, KeyOfExactlyOneBlockIsNotHashed) {
  // 64 bytes is used as is; 65 bytes is hashed first. Golden values from Python's hmac.
  const Bytes msg = to_bytes("veko");
  EXPECT_EQ(hex_encode(hmac_sha256(pattern(64), msg)), "8d2e0d364c22769aa90e41056cb9d32f55f0ecdc259473e8e4dc676659b8352a");
  EXPECT_EQ(hex_encode(hmac_sha256(pattern(65), msg)), "d9ae245a9669f87f88aa7eabf46f9b667e560dc022dc6525fc5a73a7e6370ae2");
}

}  // namespace
}  // namespace veko
