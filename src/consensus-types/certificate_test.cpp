/*
 * Exercises signature and weight checking against a fixed five-member ML-DSA-87 committee: quorum
 * certificates through verify_qc, the genesis certificate, single votes, timeout votes and
 * certificates, and the weight proof built from a verified certificate. The fixture builds the
 * keys and the validator set once per suite, and every test reads them through member and sign.
 * Table-driven cases assemble each certificate from entries and compare the returned error whole.
 * That pins the order of checks: membership and quorum weight come before any signature, and the
 * first bad signature in list order is the one reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consensus-types/qc.hpp"
#include "consensus-types/signature_check.hpp"
#include "consensus-types/timeout.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {
namespace {

// Expected reason for a corrupted or mismatched signature; errors are compared whole, so this must
// equal the signature layer's text.
const std::string kBadSignature = "Fallo de verificación: la firma PQC es inválida";

// Five real ML-DSA-87 members with weights 3, 1, 1, 1, 1: total 7, quorum 5. Members 0, 1, 2 reach
// the quorum exactly with three signatures (checked on the calling thread); four or five signatures
// go to the worker pool.
class Committee : public ::testing::Test {
 protected:
  // Weights sum to 7 and the tests expect a quorum of 5. Every quorum must therefore include
  // member 0, since the four other members together weigh only 4.
  static void SetUpTestSuite() {
    const std::uint64_t weights[] = {3, 1, 1, 1, 1};
    std::vector<Validator> members;
    for (std::uint8_t i = 0; i < 5; ++i) {
      // Fixed seeds 1 to 5 make each member's key deterministic and distinct, so the committee is
      // identical on every run.
      auto kp = MlDsa87KeyPair::from_seed(Bytes(32, static_cast<std::uint8_t>(i + 1)));
      ASSERT_TRUE(kp.has_value());
      // keys_[i] keeps the private key for the member built from weights[i]; tests pair member(i)
      // and sign(i) by that index.
      members.push_back(Validator::from_key(kp->public_key().to_bytes(), weights[i]));
      keys_->push_back(std::move(*kp));
    }
    auto set = validator_set_new(members);
    ASSERT_TRUE(set.has_value());
    // The set sits behind a static pointer so it is built once for the whole suite and released in
    // TearDownTestSuite.
    set_ = new ValidatorSet(std::move(*set));
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
    keys_->clear();
  }

  static const Validator& member(std::size_t i) { return set_->validators()[i]; }
  static Bytes sign(std::size_t i, const Hash512& digest) { return *(*keys_)[i].sign(digest); }
  static Bytes corrupt(Bytes sig) {
    // Flips one bit while keeping the length, so verification fails on content rather than size;
    // an ML-DSA-87 signature is far longer than 101 bytes.
    sig[100] ^= 0x01;
    return sig;
  }

  static inline std::vector<MlDsa87KeyPair>* keys_ = new std::vector<MlDsa87KeyPair>();
  static inline ValidatorSet* set_ = nullptr;
};

// One certificate entry of a table row: which member signs, and how.
enum class Sig { kGood, kBad, kOtherDigest };
struct Entry {
  int member;  // -1: a key outside the committee
  Sig sig = Sig::kGood;
};

// Three signatures run on the calling thread and four or more on the pool. Both paths must report
// the first bad signature by list position, not by which check finishes first.
TEST_F(Committee, CertificateChecksBelowAndAboveTheThreadingThreshold) {
  const Hash512 block = hash512("bloque certificado");
  // Signatures empty, view 9, height 4; each case copies this shape and appends its own
  // signatures.
  const QuorumCertificate shape{{}, block, 9, 4};
  const Hash512 digest = shape.vote_digest();
  // Same block and height but view 10, so a genuine member signature over it fails as a signature
  // error, not a membership one.
  const Hash512 other_digest = vote_digest(block, 10, 4);
  auto stranger = *MlDsa87KeyPair::from_seed(Bytes(32, 0xEE));
  const Hash512 stranger_id = hash512(stranger.public_key().bytes());

  using E = ConsensusTypesError;
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::optional<E> want;  // none: valid
  };
  auto id = [&](int i) { return member(i).validator_id; };
  // Members 1 to 4 weigh 4 < 5, so that case reports insufficient quorum without ever rejecting
  // member 1's corrupted signature. In the repeat case member 1 counts once: 1 + 1 + 1 = 3.
  const std::vector<Case> cases = {
      {"three signers exactly at quorum, calling thread", {{0}, {1}, {2}}, std::nullopt},
      {"all five on the pool", {{0}, {1}, {2}, {3}, {4}}, std::nullopt},
      {"four signers one short of quorum, bad signatures never looked at", {{1, Sig::kBad}, {2}, {3}, {4}},
       E::insufficient_quorum(4, 5)},
      {"calling thread: second and third bad, second wins", {{0}, {1, Sig::kBad}, {2, Sig::kBad}},
       E::invalid_signature(id(1), kBadSignature)},
      {"pool: second and fourth bad, second wins", {{0}, {3, Sig::kBad}, {1}, {2, Sig::kBad}, {4}},
       E::invalid_signature(id(3), kBadSignature)},
      {"pool: only the last bad", {{0}, {1}, {2}, {3}, {4, Sig::kBad}}, E::invalid_signature(id(4), kBadSignature)},
      {"pool: first bad, later ones bad too", {{2, Sig::kOtherDigest}, {0, Sig::kBad}, {1}, {3}},
       E::invalid_signature(id(2), kBadSignature)},
      {"repeat with a bad signature is skipped", {{0}, {0, Sig::kBad}, {1}, {1, Sig::kBad}, {2}}, std::nullopt},
      {"repeats add no weight", {{1}, {1}, {1}, {1}, {2}, {3}}, E::insufficient_quorum(3, 5)},
      {"non-member at the end fails though quorum is reached", {{0}, {1}, {2}, {3}, {-1}}, E::unknown_validator(stranger_id)},
      {"non-member before a bad signature: membership first", {{0}, {1, Sig::kBad}, {-1}, {2}},
       E::unknown_validator(stranger_id)},
      {"signature over another view", {{0, Sig::kOtherDigest}, {1}, {2}}, E::invalid_signature(id(0), kBadSignature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuorumCertificate qc = shape;
    for (const Entry& e : c.entries) {
      if (e.member < 0) {
        // The stranger signs the correct digest, so only its lack of membership can fail the
        // certificate.
        qc.signatures.push_back({stranger_id, *stranger.sign(digest)});
        continue;
      }
      // kOtherDigest signs the view-10 digest with a real key; kBad signs the right digest and
      // then corrupts one bit.
      Bytes sig = sign(e.member, e.sig == Sig::kOtherDigest ? other_digest : digest);
      if (e.sig == Sig::kBad) sig = corrupt(sig);
      qc.signatures.push_back({id(e.member), sig});
    }
    auto got = verify_qc(qc, *set_);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want) << got.error().message();
    }
  }
}

// An unsigned genesis certificate passes with no weight at all. Adding even a valid member
// signature turns it into a block-structure error.
TEST_F(Committee, GenesisCertificate) {
  EXPECT_TRUE(verify_qc(QuorumCertificate::genesis(), *set_).has_value());
  QuorumCertificate signed_genesis = QuorumCertificate::genesis();
  signed_genesis.signatures.push_back({member(0).validator_id, sign(0, signed_genesis.vote_digest())});
  auto got = verify_qc(signed_genesis, *set_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Estructura de bloque inválida: El QuorumCertificate de Génesis no debe contener firmas");

  // Raising only the height to 1 removes genesis status, so the empty signature list is then
  // judged by weight: 0 against 5.
  QuorumCertificate height_one = QuorumCertificate::genesis();
  height_one.height = 1;
  EXPECT_FALSE(height_one.is_genesis());
  EXPECT_EQ(verify_qc(height_one, *set_).error(), ConsensusTypesError::insufficient_quorum(0, 5));
}

TEST_F(Committee, SingleVotes) {
  Vote vote{hash512("b"), 3, 8, member(2).validator_id, {}};
  // Member 2 signs the vote's own digest, so the unchanged vote verifies.
  vote.signature = sign(2, vote.digest());
  EXPECT_TRUE(vote.verify(*set_).has_value());

  // Keeping member 2's signature but naming member 3 lets the lookup succeed and the signature
  // fail, and the error is reported against member 3.
  Vote wrong_signer = vote;
  wrong_signer.validator_id = member(3).validator_id;
  EXPECT_EQ(wrong_signer.verify(*set_).error(), ConsensusTypesError::invalid_signature(member(3).validator_id, kBadSignature));

  Vote outsider = vote;
  outsider.validator_id = hash512("nadie");
  // An id outside the committee yields unknown_validator carrying that same id.
  EXPECT_EQ(outsider.verify(*set_).error(), ConsensusTypesError::unknown_validator(hash512("nadie")));

  // The reason carries the signature layer's text, whatever it is.
  Vote short_sig = vote;
  // A 10-byte signature is rejected by the signature layer itself. Vote::verify passes that
  // layer's message through as the reason in place of kBadSignature.
  short_sig.signature.resize(10);
  auto got = short_sig.verify(*set_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), verify_pqc_signature(member(2).public_key, short_sig.signature, vote.digest()).error().message());
}

TEST_F(Committee, TimeoutVotesAndCertificates) {
  const std::uint64_t view = 12;
  // The entry declares high_qc_view as high but signs timeout_digest(view, signed_high), so two
  // different values build an entry whose signature does not match its claim.
  auto entry = [&](int i, std::uint64_t high, std::uint64_t signed_high) {
    return TimeoutEntry{member(i).validator_id, high, sign(i, timeout_digest(view, signed_high))};
  };

  // The signature covers view 12 and high view 7; changing the high view to 8 changes the digest,
  // so the same bytes fail.
  TimeoutVote tv{view, member(1).validator_id, 7, sign(1, timeout_digest(view, 7))};
  EXPECT_TRUE(tv.verify(*set_).has_value());
  TimeoutVote moved = tv;
  moved.high_qc_view = 8;  // signed over (12, 7): does not verify for (12, 8)
  EXPECT_EQ(moved.verify(*set_).error(), ConsensusTypesError::invalid_signature(member(1).validator_id, kBadSignature));

  using E = ConsensusTypesError;
  struct Case {
    std::string name;
    std::vector<TimeoutEntry> entries;
    std::optional<E> want;
  };
  // Members 0, 1 and 2 weigh 3 + 1 + 1 = 5 and pass with different high views, each checked
  // against its own digest. The repeated member 0 entry is mismatched (9 against 1) yet passes
  // because repeats are skipped unchecked. With members 1 and 3 both mismatched, member 1 is
  // reported. The non-member case weighs only 3 + 1 = 4 but still reports unknown_validator, so
  // membership is checked before weight.
  const std::vector<Case> cases = {
      {"no entries", {}, E::insufficient_quorum(0, 5)},
      {"three entries, each with its own high view", {entry(0, 3, 3), entry(1, 11, 11), entry(2, 0, 0)}, std::nullopt},
      {"four entries on the pool", {entry(0, 3, 3), entry(1, 4, 4), entry(2, 5, 5), entry(3, 6, 6)}, std::nullopt},
      {"repeat with another high view is skipped", {entry(0, 3, 3), entry(0, 9, 1), entry(1, 4, 4), entry(2, 5, 5)}, std::nullopt},
      {"entry signed for another high view", {entry(0, 3, 3), entry(1, 4, 5), entry(2, 5, 5), entry(3, 6, 2)},
       E::invalid_signature(member(1).validator_id, kBadSignature)},
      {"non-member", {entry(0, 3, 3), entry(1, 4, 4), {hash512("x"), 1, {}}}, E::unknown_validator(hash512("x"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimeoutCertificate tc{view, c.entries};
    auto got = tc.verify(*set_);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want) << got.error().message();
    }
  }
}

TEST_F(Committee, WeightProofOfAVerifiedCertificate) {
  QuorumCertificate qc{{}, hash512("b"), 2, 3};
  // Signers 3, 0, 3 (repeat), 1: bitmap in committee order, weights in first-appearance order.
  for (int i : {3, 0, 3, 1}) qc.signatures.push_back({member(i).validator_id, sign(i, qc.vote_digest())});
  auto proof = build_stark_qc_proof(qc, *set_);
  ASSERT_TRUE(proof.has_value()) << proof.error().message();
  // Bits 0, 1 and 3 are set for members 0, 1 and 3: 1 + 2 + 8 = 11, one byte for a five-member
  // committee.
  EXPECT_EQ(proof->signer_bitmap, (Bytes{0b00001011}));
  EXPECT_EQ(proof->signed_weight, 5u);
  EXPECT_EQ(proof->threshold, 5u);
  EXPECT_EQ(proof->signer_count, 3u);
  EXPECT_EQ(proof->committee_root, committee_root(*set_));
  EXPECT_TRUE(verify_stark_qc_proof(qc, *proof, *set_).has_value());

  // Bound to the certificate's digest and the committee's root.
  QuorumCertificate other = qc;
  other.view = 3;
  // Changing the view changes the vote digest the proof is bound to, and the mismatch is reported
  // as a block-structure error.
  auto wrong = verify_stark_qc_proof(other, *proof, *set_);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ConsensusTypesError::Kind::kInvalidBlockStructure);
  std::vector<Validator> reordered(set_->validators().rbegin(), set_->validators().rend());
  // Reversing the members keeps every key and weight but changes committee_root, so the same proof
  // is rejected.
  EXPECT_FALSE(verify_stark_qc_proof(qc, *proof, *validator_set_new(reordered)).has_value());

  // A certificate that fails its check gives that error unchanged.
  qc.signatures.pop_back();
  // Removing the last signer, member 1, leaves members 3 and 0 with weight 1 + 3 = 4, one short of
  // 5.
  EXPECT_EQ(build_stark_qc_proof(qc, *set_).error(), ConsensusTypesError::insufficient_quorum(4, 5));
}

}  // namespace
}  // namespace veko
