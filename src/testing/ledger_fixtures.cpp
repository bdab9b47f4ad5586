/*
 * Builds test wallets, outputs, transactions and ledger entries. Key pairs are derived from a
 * 32-byte seed of one repeated byte and cached per key type and seed in function-local maps; each
 * Wallet wraps a signing closure that holds its key pair through a shared_ptr. build assembles
 * inputs, signs each over tx_sighash for its own index, and can rebuild the transaction with a
 * balance proof from forge_excess. That proof takes its commitments from the state and its AIR
 * proof from a fixed trace. fund and add_shielded_leaf write straight into a UtxoState.
 */
#include "testing/ledger_fixtures.hpp"

#include <map>
#include <memory>

#include "crypto-pqc/falcon_keys.hpp"
#include "crypto-pqc/signature.hpp"
#include "crypto-zk/stark/air.hpp"
#include "testing/range_prover.hpp"

namespace veko::testing {

namespace {

template <typename KeyPair, typename Sign>
const Wallet& cached(std::map<std::uint8_t, std::unique_ptr<Wallet>>& cache, std::uint8_t seed, Sign sign) {
  auto it = cache.find(seed);
  // Keys are generated only on the first request for a seed; later calls return the same Wallet,
  // valid for the rest of the process.
  if (it == cache.end()) {
    auto keys = std::make_shared<KeyPair>(KeyPair::from_seed(Bytes(32, seed)).value());
    Bytes pk = keys->public_key().to_bytes();
    // The address is the hash of the encoded public key.
    const Hash512 addr = hash512(pk);
    // The closure holds the key pair through the shared_ptr, so any copy of sign keeps it alive.
    auto w = std::make_unique<Wallet>(Wallet{[keys, sign](ByteSpan m) { return sign(*keys, m); }, std::move(pk), addr});
    it = cache.emplace(seed, std::move(w)).first;
  }
  return *it->second;
}

}  // namespace

const Wallet& wallet(std::uint8_t seed) {
  static std::map<std::uint8_t, std::unique_ptr<Wallet>> cache;
  return cached<MlDsa87KeyPair>(cache, seed, [](const MlDsa87KeyPair& k, ByteSpan m) { return k.sign(m).value(); });
}

const Wallet& falcon_wallet(std::uint8_t seed) {
  static std::map<std::uint8_t, std::unique_ptr<Wallet>> cache;
  return cached<Falcon1024KeyPair>(cache, seed,
                                   [](const Falcon1024KeyPair& k, ByteSpan m) { return k.sign(m).value(); });
}

const Wallet& hybrid_wallet(std::uint8_t seed) {
  static std::map<std::uint8_t, std::unique_ptr<Wallet>> cache;
  // Hybrid signatures come back as an object and are turned into bytes here.
  return cached<HybridKeyPair>(cache, seed,
                               [](const HybridKeyPair& k, ByteSpan m) { return k.sign(m).value().to_bytes(); });
}

Hash512 address_of(std::uint8_t byte) {
  Hash512 h;
  h.bytes.fill(byte);
  return h;
}

TxOutput pay(const Hash512& to, u128 amount) {
  TxOutput o;
  o.amount = Amount(amount);
  o.recipient = to;
  return o;
}

TxOutput fee(u128 amount) { return pay(Hash512::zero(), amount); }

TxOutput hidden(const Hash512& to, const Commitment& c, u128 value) {
  // A committed output shows amount 0; the value is carried only in the range proof.
  TxOutput o = pay(to, 0);
  o.set_commitment(c);
  o.set_range_proof(make_range_proof(c, 64, value).value());
  return o;
}

PqcNullifier nullifier(std::uint8_t byte) {
  PqcNullifier n;
  n.bytes.fill(byte);
  return n;
}

Commitment commitment_of(std::uint8_t byte) {
  Commitment c;
  c.bytes.fill(byte);
  return c;
}

Transaction build(const UtxoState& state, const std::vector<Spend>& spends, std::vector<TxOutput> outputs,
                  std::uint64_t lock_time, const std::vector<ShieldedSpend>& shielded, bool with_excess) {
  std::vector<TxInput> inputs;
  std::vector<const Wallet*> signers;
  for (const Spend& s : spends) {
    TxInput in;
    in.prev_tx_id = s.outpoint.tx_id;
    in.output_index = s.outpoint.index;
    in.public_key = s.signer->public_key;
    inputs.push_back(std::move(in));
    signers.push_back(s.signer);
  }
  for (const ShieldedSpend& s : shielded) {
    TxInput in;
    in.prev_tx_id = hash512("shielded");
    // Shielded inputs share one constant prev id, and the leaf index is truncated to 32 bits as
    // the output index.
    in.output_index = static_cast<std::uint32_t>(s.leaf);
    in.public_key = s.signer->public_key;
    in.nullifier = s.nullifier;
    in.anchor_root = state.accumulator.root();
    // The branch is set only when the accumulator yields one for this leaf.
    if (auto b = state.accumulator.branch(s.leaf)) in.merkle_branch = *b;
    inputs.push_back(std::move(in));
    signers.push_back(s.signer);
  }
  // Signing waits until every input and output is in place, because each sighash covers them;
  // version 1 here must match the version passed to create.
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const Hash512 digest = tx_sighash(1, inputs, outputs, lock_time, j).value();
    inputs[j].signature = signers[j]->sign(digest.span());
  }
  Transaction tx = Transaction::create(1, std::move(inputs), std::move(outputs), lock_time, std::nullopt).value();
  if (!with_excess) return tx;
  // The proof needs the transaction's own sighash(0), so the transaction is built first, then
  // recreated with the same fields plus the proof.
  const ExcessSignature excess = forge_excess(state, tx);
  return Transaction::create(tx.version(), tx.inputs(), tx.outputs(), tx.lock_time(), excess).value();
}

ExcessSignature forge_excess(const UtxoState& state, const Transaction& tx) {
  std::vector<Commitment> ins, outs;
  for (const TxInput& in : tx.inputs()) {
    if (in.nullifier) {
      // The leaf comes from the branch, or 0 when there is none.
      const std::uint64_t leaf = in.merkle_branch ? in.merkle_branch->leaf_index : 0;
      // A leaf index past the recorded commitments contributes a default Commitment.
      ins.push_back(leaf < state.leaf_commitments.size() ? Commitment::from_hash(state.leaf_commitments[leaf])
                                                         : Commitment{});
    } else if (const std::optional<UtxoEntry> e = state.get_utxo(in.outpoint())) {
      ins.push_back(e->output.commitment() ? *e->output.commitment()
                                         : Commitment::from_hash(public_amount_commitment(e->output.amount.brenmar)));
    }
  }
  u128 v = 0;
  for (const TxOutput& o : tx.outputs()) {
    // Fee outputs are summed into v rather than committed.
    if (is_fee_output(o)) {
      v += o.amount.brenmar;
      continue;
    }
    outs.push_back(o.commitment() ? *o.commitment() : Commitment::from_hash(public_amount_commitment(o.amount.brenmar)));
  }
  const Hash512 message = tx.sighash(0).value();
  // v is reduced modulo the Goldilocks prime, e.g. a fee of 5 gives last = 5.
  const FieldElement last = static_cast<FieldElement>(v % kGoldilocksP);
  // A 16-step trace starting at 7 and ending at last; the other steps are zero.
  std::vector<FieldElement> trace(16, 0);
  trace[0] = 7;
  trace[15] = last;
  ExcessSignature s;
  s.proof = air_prove(trace, kBalanceFinalDegree, kBalanceQueries, 16, last).value();
  s.binding = balance_proof_binding(ins, outs, v, message.span());
  return s;
}

OutPoint fund(UtxoState& state, const Hash512& owner, u128 amount, std::uint64_t height, bool is_coinbase,
              std::optional<Commitment> commitment) {
  static std::uint32_t counter = 0;
  // The counter is incremented before the index is read, so the first call gives "fund-0" with
  // index 1, then "fund-1" with 2, then "fund-2" with 0.
  const OutPoint o{hash512(fmt::format("fund-{}", counter++)), counter % 3};
  UtxoEntry e;
  // With a commitment, the output shows 0 and the amount goes into the range proof.
  e.output = pay(owner, commitment ? 0 : amount);
  e.output.set_commitment(commitment);
  if (commitment) e.output.set_range_proof(make_range_proof(*commitment, 64, amount).value());
  e.height = height;
  e.is_coinbase = is_coinbase;
  state.insert_utxo(o, std::move(e));
  return o;
}

std::uint64_t add_shielded_leaf(UtxoState& state, const Hash512& pqc_commitment, const Hash512& leaf_commitment) {
  // The leaf commitment is pushed right after its accumulator leaf, keeping the two sequences in
  // step.
  const std::uint64_t index = accumulator_append(state.accumulator, Commitment::from_hash(pqc_commitment)).value();
  state.push_leaf_commitment(leaf_commitment);
  return index;
}

Transaction coinbase(std::uint64_t height, u128 amount, const Hash512& to) {
  return Transaction::coinbase(height, Amount(amount), to, {}).value();
}

bool same_state(const UtxoState& a, const UtxoState& b) {
  // Compares the accumulator's leaves, root and recent roots plus every container of the state
  // with ==.
  return a.accumulator.leaves() == b.accumulator.leaves() && a.accumulator.root() == b.accumulator.root() &&
         a.accumulator.recent_roots() == b.accumulator.recent_roots() && a.leaf_commitments == b.leaf_commitments &&
         a.utxos == b.utxos && a.spent_nullifiers == b.spent_nullifiers && a.spent_leaf_indices == b.spent_leaf_indices;
}

}  // namespace veko::testing
