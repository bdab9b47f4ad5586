#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "consensus/block_tree.hpp"
#include "common/parallel.hpp"
#include "consensus/tree_testutil.hpp"
#include "crypto-pqc/falcon_keys.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "crypto-pqc/signature.hpp"

namespace veko {
namespace {

using testing::certificate_for;
using testing::child_of;
using testing::first_block;
using testing::make_block;

// Four real ML-DSA-87 members, plus one key outside every committee (index 4). The same members
// form three committees: equal weights (total 4, quorum 3), the first member heavy (3, 1, 1, 1:
// total 6, quorum 5), and the first three alone (quorum 3).
class Committee : public ::testing::Test {
 protected:
  static constexpr int kStranger = 4;

  static void SetUpTestSuite() {
    for (std::uint8_t i = 0; i < 5; ++i) {
      auto kp = MlDsa87KeyPair::from_seed(Bytes(32, static_cast<std::uint8_t>(0x40 + i)));
      ASSERT_TRUE(kp.has_value());
      keys_->push_back(std::move(*kp));
    }
    equal_ = new ValidatorSet(make_set({1, 1, 1, 1}));
    heavy_ = new ValidatorSet(make_set({3, 1, 1, 1}));
    trio_ = new ValidatorSet(make_set({1, 1, 1}));
  }
  static void TearDownTestSuite() {
    delete equal_;
    delete heavy_;
    delete trio_;
    keys_->clear();
  }
  static ValidatorSet make_set(std::vector<std::uint64_t> weights) {
    std::vector<Validator> members;
    for (std::size_t i = 0; i < weights.size(); ++i) members.push_back(Validator::from_key(key_bytes(i), weights[i]));
    return *validator_set_new(members);
  }
  static Bytes key_bytes(std::size_t i) { return (*keys_)[i].public_key().to_bytes(); }
  static Hash512 id(std::size_t i) { return hash512(key_bytes(i)); }

  static Vote vote(std::size_t voter, const Hash512& block, std::uint64_t view, std::uint64_t height) {
    Vote v{block, view, height, id(voter), {}};
    v.signature = *(*keys_)[voter].sign(v.digest());
    return v;
  }
  static TimeoutVote timeout(std::size_t voter, std::uint64_t view, std::uint64_t high_qc_view) {
    TimeoutVote v{view, id(voter), high_qc_view, {}};
    v.signature = *(*keys_)[voter].sign(timeout_digest(view, high_qc_view));
    return v;
  }

  static inline std::vector<MlDsa87KeyPair>* keys_ = new std::vector<MlDsa87KeyPair>();
  static inline ValidatorSet* equal_ = nullptr;
  static inline ValidatorSet* heavy_ = nullptr;
  static inline ValidatorSet* trio_ = nullptr;
};

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().message(); }

TEST_F(Committee, VotesReachQuorumByWeightAndKeepGrowing) {
  ASSERT_EQ(equal_->quorum(), 3u);
  ASSERT_EQ(heavy_->quorum(), 5u);
  struct Case {
    std::string name;
    const ValidatorSet* set;
    std::vector<std::size_t> voters;
    std::vector<std::size_t> want_signatures;  // after each vote; 0: no certificate
  };
  const std::vector<Case> cases = {
      {"equal weights, third vote", equal_, {0, 1, 2, 3}, {0, 0, 3, 4}},
      {"heavy member first: 3 + 1 + 1", heavy_, {0, 1, 2, 3}, {0, 0, 3, 4}},
      {"light members first: 1 + 1 + 1 is short of 5", heavy_, {1, 2, 3, 0}, {0, 0, 0, 4}},
  };
  const Block block = make_block(hash512("padre"), QuorumCertificate::genesis(), 3, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTree tree;
    tree.insert_block(block);
    std::optional<QuorumCertificate> first;
    std::vector<QcSignature> arrived;
    for (std::size_t i = 0; i < c.voters.size(); ++i) {
      Vote v = vote(c.voters[i], block.hash(), 9, 3);
      arrived.push_back({v.validator_id, v.signature});
      auto got = tree.add_vote(v, *c.set);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      if (c.want_signatures[i] == 0) {
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(tree.high_qc().is_genesis());
        continue;
      }
      ASSERT_TRUE(got->has_value());
      const QuorumCertificate& qc = **got;
      EXPECT_EQ(qc.block_hash, block.hash());
      EXPECT_EQ(qc.view, 9u);
      EXPECT_EQ(qc.height, 3u);
      EXPECT_EQ(qc.signatures, arrived);  // arrival order
      EXPECT_EQ(qc.signatures.size(), c.want_signatures[i]);
      EXPECT_TRUE(verify_qc(qc, *c.set).has_value());
      if (!first) first = qc;
      // The first certificate raised the highest one; a larger one of the same view does not replace it.
      EXPECT_EQ(tree.high_qc(), *first);
    }
  }
}

TEST_F(Committee, VoteRefusals) {
  const Block pending = make_block(hash512("padre"), QuorumCertificate::genesis(), 4, 7);
  const Hash512 other = hash512("otro bloque");
  Vote forged = vote(1, pending.hash(), 7, 4);
  forged.view = 8;  // signed for view 7
  const std::string hex = pending.hash().to_hex();
  struct Case {
    std::string name;
    std::vector<Vote> earlier;
    Vote vote;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"same voter, same block again", {vote(0, pending.hash(), 7, 4)}, vote(0, pending.hash(), 7, 4),
       "Intento de doble voto por el validador: " + id(0).to_hex()},
      {"same voter, another block in the same view", {vote(0, pending.hash(), 7, 4)}, vote(0, other, 7, 4),
       "Intento de doble voto por el validador: " + id(0).to_hex()},
      {"same voter in the next view is no double vote", {vote(0, pending.hash(), 7, 4)}, vote(0, other, 8, 5), "ok"},
      {"voter outside the committee", {}, vote(kStranger, pending.hash(), 7, 4),
       "Certificado QC inválido: Validador desconocido: " + id(kStranger).to_hex()},
      {"signature over another view", {}, forged,
       "Certificado QC inválido: Firma inválida del validador " + id(1).to_hex() +
           ": Fallo de verificación: la firma PQC es inválida"},
      {"height differs from the pending block", {}, vote(2, pending.hash(), 7, 5),
       "Propuesta BFT inválida: Discrepancia en altura de voto: el bloque referenciado " + hex +
           " tiene altura 4, pero el voto especifica 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTree tree;
    tree.insert_block(pending);
    for (const Vote& v : c.earlier) ASSERT_TRUE(tree.add_vote(v, *equal_));
    const std::size_t indexed = tree.vote_index_size();
    const std::size_t counted = tree.vote_count(c.vote.block_hash, c.vote.view, c.vote.height);
    auto got = tree.add_vote(c.vote, *equal_);
    EXPECT_EQ(error_text(got), c.want);
    if (got) continue;
    // A refused vote stores nothing and leaves the earlier one in place.
    EXPECT_EQ(tree.vote_index_size(), indexed);
    EXPECT_EQ(tree.vote_count(c.vote.block_hash, c.vote.view, c.vote.height), counted);
    for (const Vote& v : c.earlier) {
      const VoteRecord* kept = tree.find_vote(v.view, v.validator_id);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(*kept, (VoteRecord{v.block_hash, v.height, v.signature}));
    }
  }
}

TEST_F(Committee, VotesForAnUnknownBlockCountAndFormerMembersAddNothing) {
  BlockTree tree;
  const Hash512 unknown = hash512("aún no recibido");
  ASSERT_FALSE(tree.add_vote(vote(0, unknown, 5, 2), *equal_)->has_value());
  // Member 3 votes while still in the committee; the committee then shrinks to the first three.
  ASSERT_FALSE(tree.add_vote(vote(3, unknown, 5, 2), *equal_)->has_value());
  ASSERT_FALSE(tree.add_vote(vote(1, unknown, 5, 2), *trio_)->has_value());
  auto qc = tree.add_vote(vote(2, unknown, 5, 2), *trio_);
  ASSERT_TRUE(qc.has_value() && qc->has_value());
  EXPECT_EQ((*qc)->signatures.size(), 3u);
  for (const auto& s : (*qc)->signatures) EXPECT_NE(s.validator_id, id(3));
  EXPECT_TRUE(verify_qc(**qc, *trio_).has_value());
  EXPECT_EQ(tree.high_qc(), **qc);

  // When the block arrives with another height, the votes already counted are not looked at again.
  tree.insert_block(make_block(hash512("p"), QuorumCertificate::genesis(), 9, 5));
  EXPECT_EQ(tree.vote_count(unknown, 5, 2), 4u);
}

TEST_F(Committee, TimeoutVotesAggregate) {
  BlockTree tree;
  auto none = [](const auto& r) { return r.has_value() && !r->has_value(); };
  auto entries_of = [](const TimeoutCertificate& tc) {
    std::vector<std::pair<Hash512, std::uint64_t>> out;
    for (const auto& e : tc.entries) out.emplace_back(e.validator_id, e.high_qc_view);
    return out;
  };

  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(0, 12, 3), *equal_)));
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(0, 12, 3), *equal_)));  // repeat: dropped, no error
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(0, 12, 9), *equal_)));  // even with another high view
  EXPECT_EQ(tree.timeout_vote_count(12), 1u);
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(1, 13, 3), *equal_)));  // another view counts apart
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(1, 12, 2), *equal_)));

  auto third = tree.add_timeout_vote(timeout(2, 12, 5), *equal_);
  ASSERT_TRUE(third.has_value() && third->has_value());
  EXPECT_EQ((*third)->view, 12u);
  EXPECT_EQ(entries_of(**third), (std::vector<std::pair<Hash512, std::uint64_t>>{{id(0), 3}, {id(1), 2}, {id(2), 5}}));
  EXPECT_TRUE((*third)->verify(*equal_).has_value());

  auto fourth = tree.add_timeout_vote(timeout(3, 12, 0), *equal_);
  ASSERT_TRUE(fourth.has_value() && fourth->has_value());
  EXPECT_EQ(entries_of(**fourth),
            (std::vector<std::pair<Hash512, std::uint64_t>>{{id(0), 3}, {id(1), 2}, {id(2), 5}, {id(3), 0}}));
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(3, 12, 0), *equal_)));

  auto refused = tree.add_timeout_vote(timeout(kStranger, 12, 1), *equal_);
  EXPECT_EQ(error_text(refused), "Certificado QC inválido: Validador desconocido: " + id(kStranger).to_hex());
  EXPECT_EQ(tree.timeout_vote_count(12), 4u);

  // Member 3 times out while in the committee, which then shrinks to the first three: its vote adds
  // no weight but stays listed in the certificate.
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(3, 20, 4), *equal_)));
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(0, 20, 4), *trio_)));
  ASSERT_TRUE(none(tree.add_timeout_vote(timeout(1, 20, 4), *trio_)));
  auto shrunk = tree.add_timeout_vote(timeout(2, 20, 4), *trio_);
  ASSERT_TRUE(shrunk.has_value() && shrunk->has_value());
  EXPECT_EQ(entries_of(**shrunk),
            (std::vector<std::pair<Hash512, std::uint64_t>>{{id(3), 4}, {id(0), 4}, {id(1), 4}, {id(2), 4}}));
}

// ---- commit_on_qc ----

// G <- A(v1) <- B(v2) <- C(v3); D(v4) skips view 3 above B; E(v3) sits on B but is justified by A.
struct Fixture {
  Block a = first_block(1);
  Block b = child_of(a, 2);
  Block c = child_of(b, 3);
  Block d = child_of(b, 4);
  Block e = make_block(b.hash(), certificate_for(a), 3, 3);
  Block lone = first_block(1, 99);  // another first block, not an ancestor of anything
};

TEST(CommitOnQc, TwoChainRule) {
  const Fixture f;
  struct Case {
    std::string name;
    std::vector<const Block*> pending;
    std::vector<const Block*> committed_before;
    const Block* certified;
    const Block* want;                         // the block returned, or none
    std::vector<const Block*> want_committed;  // the history afterwards, oldest first
  };
  const std::vector<Case> cases = {
      {"consecutive views commit the parent", {&f.a, &f.b}, {}, &f.b, &f.a, {&f.a}},
      {"two uncommitted ancestors, oldest first", {&f.a, &f.b, &f.c}, {}, &f.c, &f.b, {&f.a, &f.b}},
      {"stops at a committed ancestor", {&f.a, &f.b, &f.c}, {&f.a}, &f.c, &f.b, {&f.a, &f.b}},
      {"skipped view", {&f.a, &f.b, &f.d}, {}, &f.d, nullptr, {}},
      {"justify names another block", {&f.a, &f.b, &f.e}, {}, &f.e, nullptr, {}},
      {"missing ancestor", {&f.b, &f.c}, {}, &f.c, nullptr, {}},
      {"parent already committed", {&f.a, &f.b}, {&f.a}, &f.b, nullptr, {&f.a}},
      {"all-zero parent", {&f.a}, {}, &f.a, nullptr, {}},
      {"certified block not held", {&f.a, &f.lone}, {}, &f.b, nullptr, {}},
      {"nothing held", {}, {}, &f.b, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTree tree;
    for (const Block* b : c.pending) tree.insert_block(*b);
    for (const Block* b : c.committed_before) tree.mark_committed(b->hash());
    const QuorumCertificate qc = certificate_for(*c.certified);
    auto got = tree.commit_on_qc(qc);
    if (c.want == nullptr) {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_TRUE(tree.high_qc().is_genesis());  // not raised without a commit
    } else {
      EXPECT_EQ(got, c.want->hash());
      EXPECT_EQ(tree.high_qc(), qc);
    }
    std::vector<Hash512> want_history;
    for (const Block* b : c.want_committed) want_history.push_back(b->hash());
    EXPECT_EQ(std::vector<Hash512>(tree.committed_history().begin(), tree.committed_history().end()), want_history);
    EXPECT_EQ(tree.committed_count(), want_history.size());
    EXPECT_EQ(tree.pending_blocks().size(), c.pending.size());  // nothing pruned at these views
  }
}

TEST(CommitOnQc, MissingAncestorThenArrivalCommitsTheWholeStretch) {
  const Fixture f;
  BlockTree tree;
  tree.insert_block(f.b);
  tree.insert_block(f.c);
  EXPECT_EQ(tree.commit_on_qc(certificate_for(f.c)), std::nullopt);
  EXPECT_FALSE(tree.is_committed(f.b.hash()));
  tree.insert_block(f.a);
  EXPECT_EQ(tree.commit_on_qc(certificate_for(f.c)), f.b.hash());
  EXPECT_TRUE(tree.is_committed(f.a.hash()));
  EXPECT_TRUE(tree.is_committed(f.b.hash()));
  EXPECT_FALSE(tree.is_committed(f.c.hash()));
  // The same certificate again finds its parent committed.
  EXPECT_EQ(tree.commit_on_qc(certificate_for(f.c)), std::nullopt);
  EXPECT_EQ(tree.committed_history().size(), 2u);
}

// ---- pruning ----

TEST_F(Committee, PruneKeepsTheWindowBelowTheHighestCertificate) {
  BlockTree tree;
  const Block committed_old = make_block(hash512("p"), QuorumCertificate::genesis(), 10, 3999);
  const Block committed_edge = make_block(hash512("p"), QuorumCertificate::genesis(), 11, 4000);
  const Block uncommitted_old = make_block(hash512("q"), QuorumCertificate::genesis(), 10, 3999);
  for (const Block* b : {&committed_old, &committed_edge, &uncommitted_old}) tree.insert_block(*b);
  tree.mark_committed(committed_old.hash());
  tree.mark_committed(committed_edge.hash());
  ASSERT_TRUE(tree.add_vote(vote(0, committed_old.hash(), 3999, 10), *equal_));
  ASSERT_TRUE(tree.add_vote(vote(1, committed_old.hash(), 3999, 10), *equal_));
  ASSERT_TRUE(tree.add_vote(vote(0, committed_edge.hash(), 4000, 11), *equal_));
  ASSERT_TRUE(tree.add_timeout_vote(timeout(2, 3999, 1), *equal_));
  ASSERT_TRUE(tree.add_timeout_vote(timeout(2, 4000, 1), *equal_));

  ASSERT_TRUE(tree.raise_high_qc(QuorumCertificate{{}, hash512("alto"), 5000, 20}));
  // Committed blocks the owner has not applied yet stay, however old their views.
  EXPECT_EQ(tree.prune(), (PruneStats{.votes_removed = 2, .pending_blocks_removed = 0, .history_trimmed = 0,
                                      .timeout_votes_removed = 1}));
  EXPECT_NE(tree.get_block(committed_old.hash()), nullptr);
  tree.set_applied_height(10);
  EXPECT_EQ(tree.prune(), (PruneStats{.votes_removed = 0, .pending_blocks_removed = 1}));

  EXPECT_EQ(tree.vote_count(committed_old.hash(), 3999, 10), 0u);
  EXPECT_EQ(tree.find_vote(3999, id(0)), nullptr);
  EXPECT_EQ(tree.find_vote(3999, id(1)), nullptr);
  EXPECT_EQ(tree.vote_count(committed_edge.hash(), 4000, 11), 1u);
  EXPECT_NE(tree.find_vote(4000, id(0)), nullptr);
  EXPECT_EQ(tree.timeout_vote_count(3999), 0u);
  EXPECT_EQ(tree.timeout_vote_count(4000), 1u);
  EXPECT_EQ(tree.get_block(committed_old.hash()), nullptr);
  EXPECT_NE(tree.get_block(committed_edge.hash()), nullptr);
  EXPECT_NE(tree.get_block(uncommitted_old.hash()), nullptr);  // left to drop_uncommitted_at_or_below
  EXPECT_TRUE(tree.is_committed(committed_old.hash()));        // the set shrinks only with the history
  EXPECT_EQ(tree.prune(), PruneStats{});
}

TEST(Prune, HistoryCapTrimsCommittedAndPending) {
  BlockTree tree(1000, 3);
  std::vector<Block> chain{first_block(1)};
  for (std::uint64_t view = 2; view <= 6; ++view) chain.push_back(child_of(chain.back(), view));
  for (const Block& b : chain) tree.insert_block(b);
  // A certificate for the sixth block commits the first five. Until they are applied the history
  // keeps them all; then it keeps the last three.
  ASSERT_EQ(tree.commit_on_qc(certificate_for(chain[5])), chain[4].hash());
  EXPECT_EQ(tree.committed_history().size(), 5u);
  EXPECT_EQ(tree.pending_blocks().size(), 6u);
  tree.set_applied_height(2);
  EXPECT_EQ(tree.prune(), (PruneStats{.votes_removed = 0, .pending_blocks_removed = 2, .history_trimmed = 2}));
  tree.set_applied_height(5);
  EXPECT_EQ(tree.prune(), PruneStats{});
  EXPECT_EQ(std::vector<Hash512>(tree.committed_history().begin(), tree.committed_history().end()),
            (std::vector<Hash512>{chain[2].hash(), chain[3].hash(), chain[4].hash()}));
  EXPECT_EQ(tree.committed_count(), 3u);
  for (int i : {0, 1}) {
    EXPECT_FALSE(tree.is_committed(chain[i].hash()));
    EXPECT_EQ(tree.get_header(chain[i].hash()), nullptr);
  }
  // The three applied ones by their headers, the sixth whole.
  EXPECT_EQ(tree.committed_headers().size(), 3u);
  EXPECT_EQ(tree.pending_blocks().size(), 1u);

  // Marking by hand grows the history past the cap until the next prune trims it.
  tree.mark_committed(hash512("x"));
  tree.mark_committed(hash512("x"));  // already there: not appended twice
  EXPECT_EQ(tree.committed_history().size(), 4u);
  EXPECT_EQ(tree.prune(), (PruneStats{.votes_removed = 0, .pending_blocks_removed = 1, .history_trimmed = 1}));
  EXPECT_EQ(tree.get_header(chain[2].hash()), nullptr);
}

// A committed block that its owner has applied keeps its header only, whichever comes first: the
// commit, the application or the insertion. The header still serves the rules.
TEST_F(Committee, AppliedCommittedBlocksKeepOnlyTheirHeaders) {
  const Fixture f;
  enum class Held { kWhole, kHeader };
  struct Case {
    std::string name;
    std::function<void(BlockTree&)> steps;
    std::vector<std::pair<const Block*, Held>> want;
  };
  const std::vector<Case> cases = {
      {"committed, then applied",
       [&](BlockTree& t) {
         for (const Block* b : {&f.a, &f.b, &f.c}) t.insert_block(*b);
         ASSERT_EQ(t.commit_on_qc(certificate_for(f.c)), f.b.hash());
         t.set_applied_height(1);
       },
       {{&f.a, Held::kHeader}, {&f.b, Held::kWhole}, {&f.c, Held::kWhole}}},
      {"applied, then committed",
       [&](BlockTree& t) {
         t.set_applied_height(1);
         t.insert_block(f.a);
         t.mark_committed(f.a.hash());
       },
       {{&f.a, Held::kHeader}}},
      {"committed and applied, then inserted again",
       [&](BlockTree& t) {
         t.mark_committed(f.a.hash());
         t.set_applied_height(1);
         t.insert_block(f.a);
       },
       {{&f.a, Held::kHeader}}},
      {"by its header alone", [&](BlockTree& t) { t.insert_committed_header(f.a.header()); }, {{&f.a, Held::kHeader}}},
      {"not committed, at the applied height",
       [&](BlockTree& t) {
         t.insert_block(f.lone);
         t.set_applied_height(1);
       },
       {{&f.lone, Held::kWhole}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockTree tree;
    c.steps(tree);
    for (const auto& [block, held] : c.want) {
      const Hash512 hash = block->hash();
      EXPECT_EQ(tree.get_block(hash) != nullptr, held == Held::kWhole);
      ASSERT_NE(tree.get_header(hash), nullptr);
      EXPECT_EQ(*tree.get_header(hash), block->header());
      EXPECT_TRUE(held == Held::kWhole || tree.is_committed(hash));
    }
  }

  // A's header alone: a vote naming it at another height is refused, and a certificate for C still
  // commits B on top of it.
  BlockTree tree;
  tree.insert_committed_header(f.a.header());
  tree.set_applied_height(1);
  tree.insert_block(f.b);
  tree.insert_block(f.c);
  EXPECT_EQ(error_text(tree.add_vote(vote(0, f.a.hash(), 1, 2), *equal_)),
            "Propuesta BFT inválida: Discrepancia en altura de voto: el bloque referenciado " + f.a.hash().to_hex() +
                " tiene altura 1, pero el voto especifica 2");
  EXPECT_EQ(tree.commit_on_qc(certificate_for(f.c)), f.b.hash());
  tree.set_applied_height(2);
  EXPECT_EQ(tree.get_block(f.b.hash()), nullptr);
  EXPECT_EQ(tree.committed_headers().size(), 2u);
  EXPECT_EQ(tree.pending_blocks().size(), 1u);
  // The window drops headers as it dropped whole blocks.
  ASSERT_TRUE(tree.raise_high_qc(QuorumCertificate{{}, hash512("alto"), 1003, 9}));
  EXPECT_EQ(tree.prune(), (PruneStats{.votes_removed = 0, .pending_blocks_removed = 2}));
  EXPECT_TRUE(tree.committed_headers().empty());
}

TEST(Prune, TimedOutViewsStayBounded) {
  // One Falcon-1024 member among three others: its signatures verify several times faster than
  // ML-DSA-87 ones, and this test needs one per view.
  auto falcon = Falcon1024KeyPair::from_seed(Bytes(48, 0x77));
  ASSERT_TRUE(falcon.has_value());
  std::vector<Validator> members{Validator::from_key(falcon->public_key().to_bytes(), 1)};
  // The other three never sign here; any distinct keys do.
  for (std::uint8_t i = 1; i <= 3; ++i) members.push_back(Validator::from_key(Bytes(64, i), 1));
  auto set = validator_set_new(members);
  ASSERT_TRUE(set.has_value());
  const Hash512 voter = members[0].validator_id;

#if defined(__SANITIZE_ADDRESS__)
  // Signing under the sanitizers is slow; the same bound at a tenth of the scale.
  constexpr std::uint64_t kWindow = 100;
#else
  constexpr std::uint64_t kWindow = BlockTree::kViewWindow;
#endif
  constexpr std::uint64_t kViews = 5 * kWindow;
  // Signing dominates the cost; spread it over the check pool.
  std::vector<TimeoutVote> votes(kViews);
  auto signed_all = check_all<int>(kViews, [&](std::size_t i) -> std::expected<void, int> {
    votes[i] = TimeoutVote{i + 1, voter, 0, *falcon->sign(timeout_digest(i + 1, 0))};
    return {};
  });
  ASSERT_TRUE(signed_all.has_value());

  // Without progress the highest certificate stays at genesis, so prune() alone never drops a
  // timeout vote; the worker drops them by its current view.
  BlockTree tree(kWindow, BlockTree::kHistoryCap);
  for (std::uint64_t view = 1; view <= kViews; ++view) {
    ASSERT_TRUE(tree.add_timeout_vote(votes[view - 1], *set));
    tree.prune();
    tree.prune_timeout_votes(view);
    ASSERT_LE(tree.timeout_view_count(), kWindow + 1);  // 1,001 at the node's window
  }
  EXPECT_EQ(tree.timeout_view_count(), kWindow + 1);
  EXPECT_EQ(tree.timeout_vote_count(kViews - kWindow - 1), 0u);
  EXPECT_EQ(tree.timeout_vote_count(kViews - kWindow), 1u);
  EXPECT_EQ(tree.prune_timeout_votes(kViews), 0u);
  EXPECT_EQ(tree.prune_timeout_votes(kViews + 1), 1u);
}

TEST(Prune, UncommittedBlocksAtOrBelowTheCommittedHeightAreDropped) {
  const Fixture f;
  BlockTree tree;
  for (const Block* b : {&f.a, &f.lone, &f.b, &f.c}) tree.insert_block(*b);
  ASSERT_EQ(tree.commit_on_qc(certificate_for(f.b)), f.a.hash());
  // `lone` lost height 1 to `a`; `b` and `c` above it may still be committed.
  EXPECT_EQ(tree.drop_uncommitted_at_or_below(1), 1u);
  EXPECT_EQ(tree.get_block(f.lone.hash()), nullptr);
  EXPECT_NE(tree.get_block(f.a.hash()), nullptr);
  EXPECT_NE(tree.get_block(f.b.hash()), nullptr);
  EXPECT_EQ(tree.drop_uncommitted_at_or_below(1), 0u);
}

TEST(BlockTree, InsertReplacesAndMarkingIsIdempotent) {
  const Fixture f;
  BlockTree tree;
  tree.insert_block(f.a);
  tree.insert_block(f.a);
  EXPECT_EQ(tree.pending_blocks().size(), 1u);
  ASSERT_NE(tree.get_block(f.a.hash()), nullptr);
  EXPECT_EQ(*tree.get_block(f.a.hash()), f.a);
  EXPECT_EQ(tree.get_block(f.b.hash()), nullptr);
  EXPECT_FALSE(tree.raise_high_qc(QuorumCertificate::genesis()));
  EXPECT_TRUE(tree.raise_high_qc(certificate_for(f.a)));
  EXPECT_FALSE(tree.raise_high_qc(certificate_for(f.lone)));  // same view: kept
  EXPECT_EQ(tree.high_qc(), certificate_for(f.a));
}

}  // namespace
}  // namespace veko
