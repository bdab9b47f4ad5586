// The system only opens threshold ciphertexts, so the tests deal them here: a random polynomial of
// degree t - 1 whose value at 0 is the secret, shares at x = 1..n, their commitments, and the
// key/tag/keystream layout built directly on BLAKE3. Lagrange golden values come from Python.
#include "threshold/threshold.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "common/hex.hpp"
#include "crypto-hash/blake3.hpp"
#include "crypto-pqc/mlkem/mlkem.hpp"

namespace veko {
namespace {

// Deterministic 32 bytes from a fixed label and only the low two bytes of seed, so seeds equal
// modulo 65536 give the same output.
ByteArray<32> test_bytes32(std::uint64_t seed) {
  ByteArray<32> out;
  Blake3().update(as_bytes("threshold-test")).update(Bytes{static_cast<std::uint8_t>(seed),
                                                           static_cast<std::uint8_t>(seed >> 8)})
      .finalize(out);
  return out;
}

// A ciphertext sealed under the polynomial's constant term, together with every participant's
// share and its commitment.
struct Dealt {
  ThresholdCiphertext ct;
  std::vector<DecryptionShare> shares;  // participant i at position i - 1
};

// Seals `plaintext` under `secret` with the layout the decryption expects.
void seal(ThresholdCiphertext& ct, const Fe25519& secret, ByteSpan plaintext) {
  // A fixed nonce of bytes 0xA0 through 0xDF; no byte overflows, since i stops at 63.
  for (std::size_t i = 0; i < ct.nonce.size(); ++i) ct.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  Bytes material(32 + 64);
  const auto s = secret.to_bytes();
  std::copy(s.begin(), s.end(), material.begin());
  std::copy(ct.nonce.begin(), ct.nonce.end(), material.begin() + 32);
  ByteArray<32> key;
  // Mirrors the layout threshold_decrypt reads: the key comes from the AEAD context over secret ||
  // nonce, the keystream is labelled KEYSTREAM, and the tag covers MAC, nonce and ciphertext. A
  // change to either side breaks every opening test.
  Blake3::derive_key("VEKO-THRESHOLD-AEAD-PQC-V2").update(material).finalize(key);
  Bytes ks(plaintext.size());
  Blake3::keyed(key).update("KEYSTREAM").finalize(ks);
  ct.ciphertext.resize(plaintext.size());
  for (std::size_t i = 0; i < plaintext.size(); ++i) ct.ciphertext[i] = plaintext[i] ^ ks[i];
  Blake3::keyed(key).update("MAC").update(ct.nonce).update(ct.ciphertext).finalize(ct.tag);
}

// Draws t coefficients from the seed. coeffs[0] is the secret that interpolation at 0 recovers
// from any t of the n shares.
Dealt deal(std::uint32_t t, std::uint32_t n, ByteSpan plaintext, std::uint64_t seed = 1) {
  std::vector<Fe25519> coeffs;
  for (std::uint32_t k = 0; k < t; ++k) coeffs.push_back(Fe25519::from_bytes(test_bytes32(seed * 1000 + k)));
  Dealt d;
  for (std::uint32_t id = 1; id <= n; ++id) {
    // Horner's rule at x = id.
    Fe25519 y{};
    // From the top coefficient down, y = y * id + coeffs[k]. For t = 2 and id = 3 this gives
    // coeffs[1] * 3 + coeffs[0].
    for (std::uint32_t k = t; k-- > 0;) y = fe25519_add(fe25519_mul(y, Fe25519::from_u64(id)), coeffs[k]);
    DecryptionShare s;
    s.share.bytes = y.to_bytes();
    // Blinding seeds are offset by 500 from the coefficient seeds, which keeps the two apart while
    // t stays below 500.
    s.blinding.bytes = test_bytes32(seed * 1000 + 500 + id);
    s.participant_id = id;
    // The commitment is made over the canonical share, the same value threshold_decrypt
    // recomputes.
    d.ct.share_commitments.push_back({id, share_commitment(id, y, s.blinding.bytes)});
    d.shares.push_back(s);
  }
  // An attachment is carried so tests can show that opening ignores it.
  d.ct.attachments.push_back({Bytes{1, 2}, Bytes{3}, 7});
  seal(d.ct, coeffs[0], plaintext);
  return d;
}

// threshold_decrypt reads only the threshold, so members, keys and commitment are left empty.
ThresholdKeySet key_set_with_threshold(std::uint64_t t) {
  ThresholdKeySet k;
  k.threshold = t;
  k.total = t;
  return k;
}

// Longer than 64 bytes, so the keystream and tag inputs span more than one BLAKE3 block.
const Bytes kPlain = to_bytes("transacción cifrada de prueba, algo más larga que un bloque de 64 bytes....");

// ids are 1-based. Shares are copied, so callers may alter their copies freely.
std::vector<DecryptionShare> pick(const Dealt& d, std::initializer_list<std::uint32_t> ids) {
  std::vector<DecryptionShare> out;
  for (auto id : ids) out.push_back(d.shares[id - 1]);
  return out;
}

// ---- key set -------------------------------------------------------------------------------------

TEST(ThresholdKeySet, GeneratesWorkingPairsAndARecomputableCommitment) {
  auto ks = generate_threshold_keyset(2, 3, threshold_os_random());
  ASSERT_TRUE(ks.has_value());
  EXPECT_EQ(ks->threshold, 2u);
  EXPECT_EQ(ks->total, 3u);
  ASSERT_EQ(ks->members.size(), 3u);
  ASSERT_EQ(ks->secret_keys.size(), 3u);

  // The commitment from t, n and the public entries alone, transcript built by hand.
  Bytes transcript = {2, 0, 0, 0, 3, 0, 0, 0};
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ks->members[i].index, i + 1);
    EXPECT_EQ(ks->secret_keys[i].index, i + 1);
    ASSERT_EQ(ks->members[i].encapsulation_key.size(), kMlKemEncapsKeySize);
    ASSERT_EQ(ks->secret_keys[i].decapsulation_key.size(), kMlKemDecapsKeySize);
    // The index is written by hand as four little-endian bytes, matching the encoding used by the
    // commitment.
    transcript.insert(transcript.end(), {static_cast<std::uint8_t>(i + 1), 0, 0, 0});
    append(transcript, ks->members[i].encapsulation_key);
    // An encapsulation followed by a decapsulation shows that each stored decapsulation key
    // belongs to its member's encapsulation key.
    auto enc = mlkem_encaps(ks->members[i].encapsulation_key);
    ASSERT_TRUE(enc.has_value());
    auto dec = mlkem_decaps(ks->secret_keys[i].decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(hex_encode(dec->span()), hex_encode(enc->shared_secret.span()));
  }
  // 8 header bytes plus, for each member, 4 index bytes and a 1568-byte key: 8 + 1572 * 3.
  EXPECT_EQ(transcript.size(), 8u + 1572u * 3u);
  EXPECT_EQ(ks->commitment, hash512_tagged("VEKO-THRESHOLD-COMMITTEE-V2", transcript));
  EXPECT_EQ(ks->commitment, threshold_committee_commitment(2, 3, ks->members));

  // A second run with fresh randomness must differ, which shows the keys come from the draw.
  auto again = generate_threshold_keyset(2, 3, threshold_os_random());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->commitment, ks->commitment);
  EXPECT_NE(again->members[0].encapsulation_key, ks->members[0].encapsulation_key);
}

TEST(ThresholdKeySet, SingleMember) {
  auto ks = generate_threshold_keyset(1, 1, threshold_os_random());
  ASSERT_TRUE(ks.has_value());
  ASSERT_EQ(ks->members.size(), 1u);
  EXPECT_EQ(ks->members[0].index, 1u);
  Bytes transcript = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  append(transcript, ks->members[0].encapsulation_key);
  // 12 header bytes (t, n and one index) plus one 1568-byte key.
  EXPECT_EQ(transcript.size(), 1580u);
  EXPECT_EQ(ks->commitment, hash512_tagged("VEKO-THRESHOLD-COMMITTEE-V2", transcript));
}

TEST(ThresholdKeySet, RefusesBadThresholdWithoutDrawing) {
  int draws = 0;
  ThresholdRandomSource counting = [&](MutableByteSpan out) -> std::expected<void, std::string> {
    ++draws;
    std::fill(out.begin(), out.end(), 0x42);
    return {};
  };
  struct Case {
    std::uint64_t t, n;
  };
  // t = 0, t > n, and n = 0 with either t. All fail before any draw, as the zero draw count
  // confirms afterwards.
  for (auto c : {Case{0, 3}, Case{4, 3}, Case{0, 0}, Case{1, 0}}) {
    SCOPED_TRACE(c.t);
    auto r = generate_threshold_keyset(c.t, c.n, counting);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ThresholdError::invalid_threshold(c.t, c.n));
  }
  EXPECT_EQ(draws, 0);
  EXPECT_EQ(generate_threshold_keyset(4, 3, counting).error().message(),
            "Umbral inválido: 4 requerido sobre un total de 3 participantes");
}

TEST(ThresholdKeySet, RandomSourceFailure) {
  // Failing on the first or the third call: the error carries the source's own text, and calls
  // ends at fail_at because generation stops at the failed draw.
  for (int fail_at : {1, 3}) {
    SCOPED_TRACE(fail_at);
    int calls = 0;
    ThresholdRandomSource flaky = [&](MutableByteSpan out) -> std::expected<void, std::string> {
      if (++calls == fail_at) return std::unexpected(std::string("fuente agotada"));
      std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(calls));
      return {};
    };
    auto r = generate_threshold_keyset(2, 4, flaky);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ThresholdError::Kind::kSerialization);
    EXPECT_EQ(r.error().message(),
              "Fallo de serialización en criptografía por umbral: Error ML-KEM-1024 keygen: fuente agotada");
    EXPECT_EQ(calls, fail_at);
  }
}

// ---- Lagrange coefficients -----------------------------------------------------------------------

TEST(ThresholdLagrange, KnownCoefficients) {
  struct Case {
    std::uint32_t id;
    std::vector<std::uint32_t> ids;
    std::string_view want;
  };
  // {1} gives the empty product 1. {1, 2} gives 2 / (2 - 1) = 2 for id 1 and 1 / (1 - 2) = q - 1
  // for id 2. Over {3, 7, 11} the coefficients are 77/32, -33/16 and 21/32, which sum to 1. The
  // list order does not matter, as the case for 7 shows.
  const Case cases[] = {
      {1, {1}, "0100000000000000000000000000000000000000000000000000000000000000"},
      {1, {1, 2}, "0200000000000000000000000000000000000000000000000000000000000000"},
      {2, {1, 2}, "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},  // q - 1
      {3, {3, 7, 11}, "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7b"},
      {7, {11, 3, 7}, "f8ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff27"},
      {11, {3, 7, 11}, "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff5b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = lagrange_coefficient_at_zero(c.id, c.ids);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(hex_encode(got->to_bytes()), c.want);
  }
}

TEST(ThresholdLagrange, Errors) {
  struct Case {
    std::string name;
    std::uint32_t id;
    std::vector<std::uint32_t> ids;
    ThresholdError want;
  };
  // Each case fixes which error wins: id 0 before an empty list, and within ids whichever of a 0
  // or a repeat comes first in the scan.
  const Case cases[] = {
      {"id 0", 0, {1, 2}, ThresholdError::invalid_participant_id(0)},
      {"id 0 before empty list", 0, {}, ThresholdError::invalid_participant_id(0)},
      {"empty list", 1, {}, ThresholdError::insufficient_shares(0, 1)},
      {"0 among ids", 1, {1, 0}, ThresholdError::invalid_participant_id(0)},
      {"0 found before the repeat", 1, {0, 1, 1}, ThresholdError::invalid_participant_id(0)},
      {"repeat", 1, {1, 2, 2}, ThresholdError::lagrange_denominator()},
      {"repeat found before the 0", 2, {2, 2, 0}, ThresholdError::lagrange_denominator()},
      {"absent", 5, {1, 2}, ThresholdError::invalid_participant_id(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = lagrange_coefficient_at_zero(c.id, c.ids);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

// ---- decryption ----------------------------------------------------------------------------------

TEST(ThresholdDecrypt, AnyThreeOfFiveInAnyOrder) {
  const Dealt d = deal(3, 5, kPlain);
  const auto ks = key_set_with_threshold(3);
  int subsets = 0;
  // All 10 three-element subsets of 1..5, each passed as {c, a, b} so the shares arrive out of id
  // order.
  for (std::uint32_t a = 1; a <= 5; ++a)
    for (std::uint32_t b = a + 1; b <= 5; ++b)
      for (std::uint32_t c = b + 1; c <= 5; ++c) {
        SCOPED_TRACE(std::to_string(a) + std::to_string(b) + std::to_string(c));
        auto got = threshold_decrypt(ks, d.ct, pick(d, {c, a, b}));
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, kPlain);
        ++subsets;
      }
  EXPECT_EQ(subsets, 10);
  // Two shares are not enough for a threshold of three.
  auto two = threshold_decrypt(ks, d.ct, pick(d, {4, 2}));
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error(), ThresholdError::insufficient_shares(2, 3));
}

TEST(ThresholdDecrypt, SkipsSharesThatFailTheirCommitment) {
  // Threshold 2 over four participants, so two surviving shares are enough.
  const Dealt d = deal(2, 4, kPlain);
  const auto ks = key_set_with_threshold(2);
  auto wrong_value = d.shares[0];
  wrong_value.share.bytes[5] ^= 1;
  auto wrong_blinding = d.shares[1];
  wrong_blinding.blinding.bytes[0] ^= 1;
  auto no_entry = d.shares[2];
  no_entry.participant_id = 9;  // no commitment for participant 9

  // Shares 1 and 2 fail their commitments and id 9 has none, leaving shares 3 and 4. Because
  // no_entry carries id 9, the real id 3 behind it is not treated as a repeat.
  auto ok = threshold_decrypt(ks, d.ct, {wrong_value, wrong_blinding, no_entry, d.shares[2], d.shares[3]});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, kPlain);

  // Only share 4 survives, since wrong_value fails and no_entry has no commitment: 1 of 2.
  auto short_of_one = threshold_decrypt(ks, d.ct, {wrong_value, d.shares[3], no_entry});
  ASSERT_FALSE(short_of_one.has_value());
  EXPECT_EQ(short_of_one.error(), ThresholdError::insufficient_shares(1, 2));
  EXPECT_EQ(short_of_one.error().message(),
            "Cuotas insuficientes para reconstrucción por umbral: 1 disponibles, 2 requeridas");
}

TEST(ThresholdDecrypt, ARepeatedIdIsSkippedEvenAfterAFailedFirst) {
  const Dealt d = deal(1, 2, kPlain);
  auto bad_first = d.shares[0];
  bad_first.blinding.bytes[31] ^= 0x80;
  // The failed first share marks id 1 as seen, so the good copy behind it is skipped and nothing
  // is kept.
  auto got = threshold_decrypt(key_set_with_threshold(1), d.ct, {bad_first, d.shares[0]});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ThresholdError::insufficient_shares(0, 1));
}

TEST(ThresholdDecrypt, UsesOnlyTheFirstThresholdMatchingShares) {
  // Participant 3's commitment is made over a value off the polynomial: the share matches its
  // commitment but would rebuild the wrong secret.
  Dealt d = deal(2, 3, kPlain);
  DecryptionShare rogue = d.shares[2];
  rogue.share.bytes[0] ^= 0x55;
  d.ct.share_commitments[2].commitment =
      share_commitment(3, Fe25519::from_bytes(rogue.share.bytes), rogue.blinding.bytes);
  const auto ks = key_set_with_threshold(2);

  // Selection stops after the first two shares, before reaching rogue.
  auto first_two = threshold_decrypt(ks, d.ct, {d.shares[0], d.shares[1], rogue});
  ASSERT_TRUE(first_two.has_value());
  EXPECT_EQ(*first_two, kPlain);
  // rogue passes its commitment and joins share 1. The wrong secret they rebuild is caught only by
  // the tag.
  auto rogue_first = threshold_decrypt(ks, d.ct, {rogue, d.shares[0], d.shares[1]});
  ASSERT_FALSE(rogue_first.has_value());
  EXPECT_EQ(rogue_first.error(), ThresholdError::mac_mismatch());
}

TEST(ThresholdDecrypt, FirstCommitmentEntryOfAnIdCounts) {
  Dealt d = deal(1, 1, kPlain);
  // A later entry for the same participant is ignored, whatever it says.
  d.ct.share_commitments.push_back({1, Hash512{}});
  EXPECT_TRUE(threshold_decrypt(key_set_with_threshold(1), d.ct, d.shares).has_value());
  // An earlier bogus entry shadows the right one.
  d.ct.share_commitments.insert(d.ct.share_commitments.begin(), ShareCommitment{1, Hash512{}});
  auto got = threshold_decrypt(key_set_with_threshold(1), d.ct, d.shares);
  ASSERT_FALSE(got.has_value());
  // The bogus first entry is the one looked up, so the real share fails and none is kept.
  EXPECT_EQ(got.error(), ThresholdError::insufficient_shares(0, 1));
}

TEST(ThresholdDecrypt, AnyAlteredByteFailsTheTagBeforeDecryption) {
  const Dealt d = deal(2, 3, kPlain);
  const auto ks = key_set_with_threshold(2);
  const auto shares = pick(d, {1, 3});
  struct Case {
    std::string name;
    std::function<void(ThresholdCiphertext&)> alter;
  };
  // Each alteration touches the tag's input or the tag itself.
  const Case cases[] = {
      {"ciphertext first byte", [](ThresholdCiphertext& c) { c.ciphertext[0] ^= 1; }},
      {"ciphertext last byte", [](ThresholdCiphertext& c) { c.ciphertext.back() ^= 0x80; }},
      {"ciphertext truncated", [](ThresholdCiphertext& c) { c.ciphertext.pop_back(); }},
      {"nonce", [](ThresholdCiphertext& c) { c.nonce[63] ^= 1; }},
      {"tag", [](ThresholdCiphertext& c) { c.tag[15] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters a fresh copy, so the changes do not accumulate.
    ThresholdCiphertext ct = d.ct;
    c.alter(ct);
    auto got = threshold_decrypt(ks, ct, shares);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ThresholdError::mac_mismatch());
    EXPECT_EQ(got.error().message(), "Tag de autenticación MAC no coincide en el descifrado simétrico");
  }
  // The carried attachments are not authenticated and not read.
  ThresholdCiphertext ct = d.ct;
  ct.attachments.clear();
  EXPECT_TRUE(threshold_decrypt(ks, ct, shares).has_value());
}

TEST(ThresholdDecrypt, EmptyPayload) {
  // A zero-length plaintext: no keystream is needed, and the tag still covers the label and nonce.
  const Dealt d = deal(2, 2, Bytes{});
  auto got = threshold_decrypt(key_set_with_threshold(2), d.ct, d.shares);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST(ThresholdDecrypt, ThresholdOneUsesTheShareReduced) {
  // A share spelled q + 5 is the value 5, in its commitment and in the interpolation.
  ThresholdCiphertext ct;
  const Fe25519 five = Fe25519::from_u64(5);
  DecryptionShare s;
  auto q_plus_5 = hex_decode("f2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  ASSERT_TRUE(q_plus_5.has_value());
  std::copy(q_plus_5->begin(), q_plus_5->end(), s.share.bytes.begin());
  s.blinding.bytes = test_bytes32(77);
  s.participant_id = 4;
  ct.share_commitments.push_back({4, share_commitment(4, five, s.blinding.bytes)});
  EXPECT_EQ(share_commitment(4, Fe25519::from_bytes(s.share.bytes), s.blinding.bytes),
            ct.share_commitments[0].commitment);
  seal(ct, five, kPlain);
  // With a single share its coefficient is the empty product 1, so the rebuilt secret is the
  // reduced share, 5, the value seal used.
  auto got = threshold_decrypt(key_set_with_threshold(1), ct, {s});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kPlain);
}

TEST(ThresholdDecrypt, ParticipantZeroFailsInInterpolation) {
  ThresholdCiphertext ct;
  DecryptionShare s;
  s.share.bytes = test_bytes32(3);
  s.blinding.bytes = test_bytes32(4);
  s.participant_id = 0;
  // The commitment matches, so the share passes selection and reaches interpolation, which rejects
  // id 0 before the tag is checked.
  ct.share_commitments.push_back({0, share_commitment(0, Fe25519::from_bytes(s.share.bytes), s.blinding.bytes)});
  seal(ct, Fe25519::from_bytes(s.share.bytes), kPlain);
  auto got = threshold_decrypt(key_set_with_threshold(1), ct, {s});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ThresholdError::invalid_participant_id(0));
  EXPECT_EQ(got.error().message(), "Identificador de participante inválido: 0 (debe ser >= 1)");
}

TEST(ThresholdDecrypt, AZeroThresholdOpensNothing) {
  // With t = 0 the empty sum would be the secret; a sealed payload under secret 0 must not open.
  ThresholdCiphertext ct;
  seal(ct, Fe25519{}, kPlain);
  auto got = threshold_decrypt(key_set_with_threshold(0), ct, {});
  ASSERT_FALSE(got.has_value());
  // The refusal concerns the threshold, so no share or tag is looked at.
  EXPECT_EQ(got.error().kind(), ThresholdError::Kind::kInvalidThreshold);
}

// Golden values from a Python script that drives the b3sum tool (no code of ours): the committee
// commitment over hand-made keys, both share commitments, and a payload sealed for ids 1 and 2, whose
// secret is 2 * s1 - s2 (mod q) with s2 given as q + 5.
TEST(ThresholdGolden, CommitmentsAndOpeningMatchAnIndependentComputation) {
  auto unhex = [](std::string_view h) {
    auto b = hex_decode(h);
    EXPECT_TRUE(b.has_value());
    return b.value_or(Bytes{});
  };
  auto array32 = [&](std::string_view h) {
    ByteArray<32> a{};
    const Bytes b = unhex(h);
    std::copy(b.begin(), b.end(), a.begin());
    return a;
  };

  std::vector<ThresholdMember> members;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    Bytes ek(kMlKemEncapsKeySize);
    // Byte j of member i is (j * 7 + i * 13) truncated to 8 bits, a pattern an independent script
    // can rebuild.
    for (std::size_t j = 0; j < ek.size(); ++j) ek[j] = static_cast<std::uint8_t>(j * 7 + i * 13);
    members.push_back({i, ek});
  }
  EXPECT_EQ(threshold_committee_commitment(2, 3, members).to_hex(),
            "6f454544501b89b49ec4b6f2604056cb98cd0f356e6a50ff8fb4c9d80f54de85"
            "62f09f8e8d450ed35c313d3d38568a0ba2c1fb2650eff2655958baf4c8f296c0");

  DecryptionShare s1, s2;
  s1.participant_id = 1;
  s1.share.bytes = array32("05162738495a6b7c8d9eafc0d1e2f30415263748596a7b8c9daebfd0e1f20314");
  s1.blinding.bytes = array32("2124272a2d303336393c3f4245484b4e5154575a5d606366696c6f7275787b7e");
  s2.participant_id = 2;
  // s2 is spelled q + 5, so the golden run exercises reduction in both the commitment and the
  // interpolation.
  s2.share.bytes = array32("f2ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  s2.blinding.bytes = array32("909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

  ThresholdCiphertext ct;
  ct.share_commitments.push_back(
      {1, Hash512::from_hex("9d4cdbe30d0f39b84f17e0cc436ba93f35b0b07d56657872523061340670b3b2"
                            "2cce5524d7eb6b1d9b3212ee718d9af1cf62fe96060d3a1df68ac330a5ccf4db")
              .value()});
  ct.share_commitments.push_back(
      {2, Hash512::from_hex("15f122bf39d49af4fd51005a5a277820c46016051cd35c9e7e1e52451160a984"
                            "98350ba2fa81ee1aa9557fef2324d02a8838aa2c390b24dcb4f815f72dfb0e69")
              .value()});
  EXPECT_EQ(share_commitment(1, Fe25519::from_bytes(s1.share.bytes), s1.blinding.bytes),
            ct.share_commitments[0].commitment);
  EXPECT_EQ(share_commitment(2, Fe25519::from_bytes(s2.share.bytes), s2.blinding.bytes),
            ct.share_commitments[1].commitment);

  const Bytes nonce = unhex(
      "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  std::copy(nonce.begin(), nonce.end(), ct.nonce.begin());
  ct.ciphertext = unhex(
      "8ac21f3e3f495b400c1dc9edb836909cfc2a714479c253e6b44e75a96c3d430306cb8996cc75d9acdf917e64221b256d"
      "1c2f92ac295b7683aa4fd689c7a6a8ec13f8f64fa99ed3abc5");
  const Bytes tag = unhex("d9743544ca63bea101759cade136e7f7");
  std::copy(tag.begin(), tag.end(), ct.tag.begin());

  // Shares are given as s2 then s1, so ids are {2, 1}. Id 2 gets 1 / (1 - 2) = -1 and id 1 gets 2
  // / (2 - 1) = 2, giving 2 * s1 - s2 with s2 taken as 5.
  auto got = threshold_decrypt(key_set_with_threshold(2), ct, {s2, s1});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, to_bytes("Pago cifrado por umbral: 70 bytes de texto para cruzar un bloque BLAKE3.."));
}

TEST(ThresholdError, DisplayTexts) {
  const std::pair<ThresholdError, std::string_view> cases[] = {
      {ThresholdError::invalid_threshold(5, 3), "Umbral inválido: 5 requerido sobre un total de 3 participantes"},
      {ThresholdError::invalid_participant_id(0), "Identificador de participante inválido: 0 (debe ser >= 1)"},
      {ThresholdError::vss_share_mismatch(7), "La cuota VSS del participante 7 no coincide con los compromisos públicos"},
      {ThresholdError::invalid_dleq_proof(2),
       "Prueba de igualdad de logaritmo discreto (DLEQ) inválida para el participante 2"},
      {ThresholdError::insufficient_shares(0, 1),
       "Cuotas insuficientes para reconstrucción por umbral: 0 disponibles, 1 requeridas"},
      {ThresholdError::invalid_ristretto_point(), "Punto Ristretto255 inválido en la curva"},
      {ThresholdError::mac_mismatch(), "Tag de autenticación MAC no coincide en el descifrado simétrico"},
      {ThresholdError::lagrange_denominator(),
       "Denominador nulo o participantes duplicados durante la interpolación de Lagrange"},
      {ThresholdError::serialization("x"), "Fallo de serialización en criptografía por umbral: x"},
  };
  // Each of the nine kinds is formatted once and compared with its expected text.
  for (const auto& [err, text] : cases) EXPECT_EQ(fmt::format("{}", err), text);
}

}  // namespace
}  // namespace veko
