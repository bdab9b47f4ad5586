// Random payloads for every message type: each decodes or fails cleanly (run it under the sanitizers
// too), anything that decodes re-encodes to a payload that decodes to the same message, and no decode
// makes an allocation larger than its payload warrants, whatever counts it declares.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "common/le_codec.hpp"
#include "common/testing/mutate.hpp"
#include "network/message/message.hpp"
#include "network/message/message_fixtures.hpp"

namespace {

// The largest single request made while `g_watch` is set on this thread.
thread_local bool g_watch = false;
thread_local std::size_t g_largest = 0;

void* allocate(std::size_t n) {
  if (g_watch && n > g_largest) g_largest = n;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace veko {
namespace {

using Msg = NetworkMessage;

// A decoded message may be larger in memory than its bytes (vector headers, optional fields, keys
// that a transaction shares by back-reference), but never by a declared count alone: one allocation
// may hold at most a fixed slack plus a multiple of the payload's length.
constexpr std::size_t kAllocationSlack = 64 * 1024;
constexpr std::size_t kAllocationPerByte = 64;

constexpr int kRounds = 100000;

std::vector<Bytes> seeds_for(std::uint8_t type) {
  std::vector<Bytes> out;
  for (const auto& [name, msg] : test_support::golden_messages()) {
    if (message_type(msg) == type) out.push_back(network_message_encode(msg));
  }
  return out;
}

std::vector<Bytes> all_payloads() {
  std::vector<Bytes> out;
  for (const auto& [name, msg] : test_support::golden_messages()) out.push_back(network_message_encode(msg));
  return out;
}

class RandomPayloads : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(RandomPayloads, DecodeOrFailCleanlyWithBoundedAllocations) {
  const std::uint8_t type = GetParam();
  const std::vector<Bytes> seeds = seeds_for(type);
  const std::vector<Bytes> donors = all_payloads();
  ASSERT_FALSE(seeds.empty());
  std::mt19937_64 rng(0x5645'4B4F'0000'0000ULL | type);

  std::size_t decoded = 0, worst = 0, worst_payload = 0;
  for (int round = 0; round < kRounds; ++round) {
    Bytes payload;
    switch (rng() % 4) {
      case 0: {  // fresh random bytes
        payload.resize(rng() % 400);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        break;
      }
      default: {  // one to three kinds of damage to a valid payload
        payload = seeds[rng() % seeds.size()];
        const int times = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < times; ++i) payload = test_support::mutate(payload, rng, donors[rng() % donors.size()]);
        break;
      }
    }

    g_largest = 0;
    g_watch = true;
    auto got = network_message_decode(type, payload);
    g_watch = false;
    if (g_largest > worst) {
      worst = g_largest;
      worst_payload = payload.size();
    }
    ASSERT_LE(g_largest, kAllocationSlack + kAllocationPerByte * payload.size())
        << "round " << round << ", payload of " << payload.size() << " bytes";

    if (!got) {
      ASSERT_EQ(got.error().kind(), NetworkError::Kind::kSerialization) << got.error().message();
      continue;
    }
    ++decoded;
    ASSERT_EQ(message_type(*got), type);
    const Bytes canonical = network_message_encode(*got);
    ASSERT_EQ(encoded_size(*got), canonical.size());
    auto again = network_message_decode(type, canonical);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    ASSERT_TRUE(*again == *got) << "round " << round;
    ASSERT_EQ(network_message_encode(*again), canonical);
  }
  RecordProperty("decoded", static_cast<int>(decoded));
  RecordProperty("largest_allocation", static_cast<int>(worst));
  std::printf("type 0x%02x: %zu of %d decoded; largest allocation %zu bytes (payload %zu bytes)\n", type, decoded,
              kRounds, worst, worst_payload);
}

// Each list declares the largest count its cap allows while carrying as few bytes as its checks let
// through: the decode must fail (or decode what is there) without reserving for the declared count.
TEST(DeclaredCounts, AtTheirCapsReserveOnlyWhatThePayloadHolds) {
  auto with_count = [](std::size_t prefix, std::uint32_t count, std::size_t rest) {
    Bytes b(prefix + 4 + rest, 0);
    store_le32(b.data() + prefix, count);
    return b;
  };
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
  };
  const Case cases[] = {
      {"BlockTxsResponse 10,000 entries in 68 bytes", 0x25, with_count(64, kMaxBlockTxsEntries, 0)},
      {"BlockTxsResponse 10,000 entries in 76 bytes", 0x25, with_count(64, kMaxBlockTxsEntries, 8)},
      {"GossipTimeoutCert 10,000 entries in 12 bytes", 0x17, with_count(8, kMaxTimeoutCertEntries, 0)},
      {"GossipTimeoutCert 10,000 entries in 88 bytes", 0x17, with_count(8, kMaxTimeoutCertEntries, 76)},
      {"PeersList 64 entries in 4 bytes", 0x23, with_count(0, kMaxPeersListEntries, 0)},
      {"GetBlockTxs 20,000 indexes in 68 bytes", 0x24, with_count(64, kMaxBlockTxIndexes, 0)},
      {"GossipCrList 512 entries in 2,052 bytes", 0x14, with_count(0, 512, 2048)},
      {"BlocksResponse 256 entries in 1,028 bytes", 0x21, with_count(0, 256, 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_largest = 0;
    g_watch = true;
    auto got = network_message_decode(c.type, c.payload);
    g_watch = false;
    EXPECT_FALSE(got.has_value());
    // Tighter than the random test's bound: room for as many entries as the bytes could hold (a
    // decoded transaction takes about 15 times its shortest encoding), not for the declared count.
    EXPECT_LE(g_largest, 1024 + 32 * c.payload.size());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryType, RandomPayloads,
                         ::testing::Values(0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
                                           0x16, 0x17, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27),
                         [](const auto& info) {
                           char name[8];
                           std::snprintf(name, sizeof(name), "x%02x", info.param);
                           return std::string(name);
                         });

}  // namespace
}  // namespace veko
