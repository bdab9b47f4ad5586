// Falcon-1024 known answers: testdata/falcon-1024/falcon1024-KAT-first10.rsp holds the first
// records of the round-3 submission's KAT file. Each record's seed drives the NIST AES-256-CTR
// DRBG; key generation draws 48 bytes that seed its SHAKE256, signing draws the 40-byte nonce and
// then 48 bytes that seed the sampler. sm = be16(1 + |s2|) || nonce || msg || 0x2A || s2.

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "crypto-pqc/falcon/falcon.hpp"

namespace veko {
namespace {

// The DRBG state starts as an all-zero key and V and is mixed with the record seed through update.
// The entropy must hold at least 48 bytes, because update reads 48 bytes from it.
class NistDrbg {
 public:
  explicit NistDrbg(const Bytes& entropy) {
    key_.fill(0);
    v_.fill(0);
    update(entropy.data());
  }
  // Each block increments V and then encrypts it; the last block is truncated to len.
  // update(nullptr) then rekeys after every call, so drawing 40 and then 48 bytes differs from
  // drawing 88 bytes at once.
  Bytes draw(std::size_t len) {
    Bytes out;
    while (out.size() < len) {
      increment();
      auto block = aes(v_);
      for (std::size_t i = 0; i < 16 && out.size() < len; i++) out.push_back(block[i]);
    }
    update(nullptr);
    return out;
  }

 private:
  // V is a 128-bit big-endian counter, and carries pass through 0xFF bytes: for example, …01 FF
  // becomes …02 00.
  void increment() {
    for (int j = 15; j >= 0; j--) {
      if (v_[j] == 0xFF) {
        v_[j] = 0;
      } else {
        v_[j]++;
        break;
      }
    }
  }
  // This encrypts one block with key_, using a fresh context for each block.
  std::array<std::uint8_t, 16> aes(const std::array<std::uint8_t, 16>& in) {
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }
  // Three counter blocks give 48 bytes, which are XORed with the provided bytes when there are
  // any. The first 32 bytes become the key and the last 16 become V.
  void update(const std::uint8_t* provided) {
    std::array<std::uint8_t, 48> temp{};
    for (int i = 0; i < 3; i++) {
      increment();
      auto block = aes(v_);
      std::copy(block.begin(), block.end(), temp.begin() + 16 * i);
    }
    if (provided != nullptr) {
      for (int i = 0; i < 48; i++) temp[i] ^= provided[i];
    }
    std::copy(temp.begin(), temp.begin() + 32, key_.begin());
    std::copy(temp.begin() + 32, temp.end(), v_.begin());
  }
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 16> v_{};
};

// Parses "name = value" lines and strips a trailing CR. Each "count" line opens a new record;
// lines before the first one are dropped.
std::vector<std::map<std::string, std::string>> read_records(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::map<std::string, std::string>> recs;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key == "count") recs.emplace_back();
    if (!recs.empty()) recs.back()[key] = line.substr(eq + 3);
  }
  return recs;
}

// On malformed hex the test is marked failed and empty bytes are returned, so the remaining checks
// still run.
Bytes unhex(const std::string& s) {
  auto r = hex_decode(s);
  EXPECT_TRUE(r.has_value()) << s.substr(0, 32);
  return r ? *r : Bytes{};
}

TEST(FalconKat, EveryRecordReproducesKeysAndSignedMessage) {
  auto recs = read_records("testdata/falcon-1024/falcon1024-KAT-first10.rsp");
  ASSERT_FALSE(recs.empty());
  for (auto& r : recs) {
    SCOPED_TRACE("count = " + r["count"]);
    NistDrbg drbg(unhex(r["seed"]));
    Bytes msg = unhex(r["msg"]);
    ASSERT_EQ(msg.size(), std::stoul(r["mlen"]));

    Bytes pk(falcon::kPublicKeyBytes), sk(falcon::kSecretKeyBytes);
    falcon::keygen(drbg.draw(48), pk.data(), sk.data());
    EXPECT_EQ(hex_encode(pk), hex_encode(unhex(r["pk"])));
    EXPECT_EQ(hex_encode(sk), hex_encode(unhex(r["sk"])));

    // Decoding the freshly generated key also checks that its encoding is canonical and that G can
    // be rebuilt.
    auto key = falcon::SigningKey::from_bytes(sk);
    ASSERT_TRUE(key.has_value());
    Bytes nonce = drbg.draw(40);
    Bytes seed = drbg.draw(48);
    // The submission's fixed signature buffer leaves 1287 bytes for s2.
    Bytes s2 = key->sign(nonce, seed, {msg}, 1287);
    Bytes sm;
    // This counts s2 plus the 0x2A byte. For example, an s2 of 1270 bytes gives 1271 = 0x04F7,
    // written as 0x04 then 0xF7.
    std::size_t sig_len = s2.size() + 1;
    sm.push_back(static_cast<std::uint8_t>(sig_len >> 8));
    sm.push_back(static_cast<std::uint8_t>(sig_len));
    sm.insert(sm.end(), nonce.begin(), nonce.end());
    sm.insert(sm.end(), msg.begin(), msg.end());
    sm.push_back(0x2A);
    sm.insert(sm.end(), s2.begin(), s2.end());
    EXPECT_EQ(sm.size(), std::stoul(r["smlen"]));
    EXPECT_EQ(hex_encode(sm), hex_encode(unhex(r["sm"])));

    auto vk = falcon::VerifyingKey::from_bytes(pk);
    ASSERT_TRUE(vk.has_value());
    // Verification closes the loop: the same nonce and message parts must accept the s2 that was
    // just produced.
    EXPECT_TRUE(vk->verify(nonce, s2, {msg}));
  }
}

}  // namespace
}  // namespace veko
