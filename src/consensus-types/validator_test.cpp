/*
 * Checks the consensus digests against fixed 64-byte values, the total weight and quorum a
 * validator set derives from its members' weights, the order in which set construction checks its
 * members, leader rotation and member lookup, and the display and diagnostic texts of the
 * consensus type errors. The table-driven tests loop over their cases under SCOPED_TRACE, so a
 * failing expectation names its case.
 */
#include <gtest/gtest.h>

#include "consensus-types/error.hpp"
#include "consensus-types/qc.hpp"
#include "consensus-types/timeout.hpp"
#include "consensus-types/validator.hpp"

namespace veko {
namespace {

// Parses a hex text into a hash and dereferences the result without checking it, so every text
// passed here must parse; each expected value below is split over two adjacent literals that
// concatenate into one.
Hash512 hex_hash(std::string_view text) { return *Hash512::from_hex(text); }

// Golden values computed outside this code base from the record definitions (BLAKE3 XOF, 64 bytes).
TEST(ConsensusDigests, MatchIndependentlyComputedValues) {
  // The arguments are block hash, view and height, in the order the Vote and certificate fields
  // use below.
  EXPECT_EQ(vote_digest(Hash512::zero(), 1, 2),
            hex_hash("2219afd02f47c3f6913d14b2c44bdffdae080eddf5a7af7921f59049722dcc15"
                     "4d9c0abd864bcf4c433e2c0389e7b9eae079f8a512d0622831d5f0d067de3750"));
  EXPECT_EQ(timeout_digest(5, 3),
            hex_hash("07213584074c2ce717a11728f15541fc6315262ef848d46914be36060e28169c"
                     "75064f3727eeb2419d582892baceeb3fae7b967b317c053127a297f0990dc568"));

  std::vector<Validator> members;
  // Three members with one-byte keys 1, 2 and 3 and weights equal to their key byte.
  for (std::uint8_t i = 1; i <= 3; ++i) members.push_back(Validator::from_key({i}, i));
  auto set = validator_set_new(members);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(committee_root(*set),
            hex_hash("d7164db0257bd2c226477b6e52400560b683791d8f92c75aecba8d91d67e0f9f"
                     "e1ae8fbe5a8f7dedbabbfd1c82a9f4832d50ea4e8ac799c89125566227aa8297"));
}

TEST(ConsensusDigests, VoteAndCertificateOverTheSameBlockAgree) {
  Hash512 block = hash512("bloque");
  // Same block, view 7 and height 9 as the certificate, so both must hash the same fields in the
  // same order.
  Vote vote{block, 7, 9, Hash512::zero(), {}};
  QuorumCertificate qc{{}, block, 7, 9};
  EXPECT_EQ(vote.digest(), qc.vote_digest());
  QuorumCertificate other_view = qc;
  other_view.view = 8;
  EXPECT_NE(other_view.vote_digest(), qc.vote_digest());
  // Swapping the two numbers changes the digest, so the timeout digest depends on the order of its
  // fields and not only on their values.
  EXPECT_NE(timeout_digest(5, 3), timeout_digest(3, 5));
}

TEST(ValidatorSetNew, QuorumIsMoreThanTwoThirds) {
  struct Case {
    std::vector<std::uint64_t> weights;
    std::uint64_t total, quorum;
  };
  // Each expected quorum is floor(2·total/3)+1, for example 4 → 8/3 = 2, plus 1 = 3. The last case
  // totals UINT64_MAX, whose double does not fit in 64 bits, and still expects
  // 12297829382473034411.
  const Case cases[] = {
      {{1}, 1, 1},       {{2}, 2, 2},       {{1, 1, 1}, 3, 3}, {{1, 1, 1, 1}, 4, 3}, {{5}, 5, 4},
      {{6}, 6, 5},       {{3, 4}, 7, 5},    {{10}, 10, 7},     {{100}, 100, 67},
      {{UINT64_MAX - 1, 1}, UINT64_MAX, 12297829382473034411ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    std::vector<Validator> members;
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      members.push_back(Validator::from_key({static_cast<std::uint8_t>(i + 1)}, c.weights[i]));
    }
    auto set = validator_set_new(members);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(set->total_weight(), c.total);
    EXPECT_EQ(set->quorum(), c.quorum);
  }
}

TEST(ValidatorSetNew, ReportsTheFirstFailingCheckOfTheFirstFailingMember) {
  Validator a = Validator::from_key({1}, 1);
  Validator b = Validator::from_key({2}, 2);
  Validator unbound = b;
  unbound.validator_id = a.validator_id;  // repeats a's identifier but is not the hash of its key
  // Zero weight, an empty key and an all-zero identifier together; the expected error shows that
  // the weight is checked before the key.
  Validator weightless{{}, Hash512::zero(), 0};
  // The identifier is the hash of the empty key, so only the empty-key check can fail here.
  Validator keyless{{}, hash512(Bytes{}), 1};
  // UINT64_MAX plus heavy2's weight of 1 passes 64 bits.
  Validator heavy1 = Validator::from_key({3}, UINT64_MAX);
  Validator heavy2 = Validator::from_key({4}, 1);

  struct Case {
    std::string name;
    std::vector<Validator> members;
    ConsensusTypesError want;
  };
  const Case cases[] = {
      {"empty", {}, ConsensusTypesError::empty_validator_set()},
      {"weight 0 and empty key fail on the weight",
       {a, weightless},
       ConsensusTypesError::invalid_block_structure("Validador con peso 0 no permitido")},
      {"empty key", {keyless}, ConsensusTypesError::invalid_validator_public_key("Clave pública de validador no puede estar vacía")},
      {"identifier not bound to key, even when it repeats",
       {a, unbound},
       ConsensusTypesError::invalid_validator_key_binding(a.validator_id, b.validator_id)},
      {"member listed twice", {a, b, a}, ConsensusTypesError::duplicate_validator_id(a.validator_id)},
      {"total past 64 bits", {heavy1, heavy2}, ConsensusTypesError::insufficient_quorum(0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validator_set_new(c.members);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
  // The overflowing total is reported as an insufficient quorum with both figures 0; this pins
  // that message.
  EXPECT_EQ(ConsensusTypesError::insufficient_quorum(0, 0).message(), "Quórum insuficiente: peso acumulado 0 < requerido 0");
}

TEST(ValidatorSet, LeaderRotationLookupAndRootFollowMemberOrder) {
  std::vector<Validator> members;
  for (std::uint8_t i = 1; i <= 3; ++i) members.push_back(Validator::from_key({i, i}, i));
  auto set = *validator_set_new(members);
  // The leader of view v is members[v % 3] here: views 0, 3 and 6 give the first member, and view
  // 4 gives the second.
  EXPECT_EQ(set.leader(0), members[0]);
  EXPECT_EQ(set.leader(3), members[0]);
  EXPECT_EQ(set.leader(6), members[0]);
  EXPECT_EQ(set.leader(4), members[1]);
  // UINT64_MAX is divisible by 3, so this also selects the first member.
  EXPECT_EQ(set.leader(UINT64_MAX), members[UINT64_MAX % 3]);
  ASSERT_NE(set.get(members[2].validator_id), nullptr);
  EXPECT_EQ(set.get(members[2].validator_id)->weight, 3u);
  EXPECT_EQ(set.get(hash512("nadie")), nullptr);

  std::vector<Validator> reordered{members[1], members[0], members[2]};
  auto other = *validator_set_new(reordered);
  // The same weights give the same quorum, but the committee root and the rotation both depend on
  // the order of the members.
  EXPECT_EQ(other.quorum(), set.quorum());
  EXPECT_NE(committee_root(other), committee_root(set));
  EXPECT_NE(other.leader(0), set.leader(0));

  // The root sees identifiers and weights only.
  members[0].weight = 9;
  EXPECT_NE(committee_root(*validator_set_new(members)), committee_root(set));
}

TEST(ConsensusTypesError, DisplayAndDiagnosticTexts) {
  // The all-zero hash prints as 128 hex digits, two for each of its 64 bytes.
  const std::string zeros(128, '0');
  struct Case {
    ConsensusTypesError error;
    std::string display, debug;
  };
  const Case cases[] = {
      {ConsensusTypesError::empty_validator_set(), "El conjunto de validadores no puede estar vacío", "EmptyValidatorSet"},
      {ConsensusTypesError::unknown_validator(Hash512::zero()), "Validador desconocido: " + zeros,
       "UnknownValidator(" + zeros + ")"},
      {ConsensusTypesError::insufficient_quorum(5, 7), "Quórum insuficiente: peso acumulado 5 < requerido 7",
       "InsufficientQuorum { weight: 5, required: 7 }"},
      {ConsensusTypesError::invalid_signature(Hash512::zero(), "motivo"), "Firma inválida del validador " + zeros + ": motivo",
       "InvalidSignature { voter: " + zeros + ", reason: \"motivo\" }"},
      {ConsensusTypesError::invalid_block_structure(""), "Estructura de bloque inválida: ", "InvalidBlockStructure(\"\")"},
      {ConsensusTypesError::invalid_validator_key_binding(Hash512::zero(), Hash512::zero()),
       "Discrepancia de clave: validator_id " + zeros + " no coincide con hash(public_key) " + zeros,
       "InvalidValidatorKeyBinding { validator_id: " + zeros + ", expected_hash: " + zeros + " }"},
      {ConsensusTypesError::duplicate_validator_id(Hash512::zero()), "Validador duplicado por ID en el comité: " + zeros,
       "DuplicateValidatorId(" + zeros + ")"},
      {ConsensusTypesError::duplicate_validator_public_key({1, 2}), "Clave pública duplicada en el comité de validadores",
       "DuplicateValidatorPublicKey(2 bytes)"},
      {ConsensusTypesError::invalid_validator_public_key("x"), "Clave pública de validador inválida: x",
       "InvalidValidatorPublicKey(\"x\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // Views format with their full decimal value, up to the 64-bit maximum.
  EXPECT_EQ(fmt::format("{}", View{0}), "View(0)");
  EXPECT_EQ(fmt::format("{}", View{7}), "View(7)");
  EXPECT_EQ(fmt::format("{}", View{UINT64_MAX}), "View(18446744073709551615)");
}

}  // namespace
}  // namespace veko
