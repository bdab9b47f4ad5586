// Writes the seed corpora of the fuzz targets, made through the library API: signed transactions of
// the three schemes (transparent, confidential, shielded, with an encrypted note, and the lenient
// byte forms the decoder also accepts), blocks, real certificates and proofs, keys, signatures and
// ciphertexts, wallet payloads, snapshots and log records.
//
//   build/fuzz/fuzz_make_corpus testdata/fuzz
//
// Signatures are randomised, so a new run changes some bytes; every seed stays valid for the fixed
// world of fixtures.hpp, which the semantic targets judge them against.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "consensus-types/block_records.hpp"
#include "consensus-types/records.hpp"
#include "crypto-hash/address.hpp"
#include "crypto-pqc/mlkem/mlkem.hpp"
#include "crypto-zk/stark/qc_proof.hpp"
#include "fixtures.hpp"
#include "monetary/emission.hpp"
#include "fuzz_check.hpp"
#include "storage/account_store.hpp"
#include "storage/chain_meta.hpp"
#include "storage/safety_file.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/utxo_store.hpp"
#include "testing/chain_fixtures.hpp"
#include "testing/hostile_records.hpp"
#include "testing/range_prover.hpp"
#include "wallet/keystore.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testing::address_of;

// Root directory of every seed; main sets it before any put runs, and each target's seeds go into
// a subfolder named after that target.
fs::path g_root;
// Counts every put call, including those that overwrite an earlier file of the same name; main
// prints it at the end.
std::size_t g_written = 0;

// Writes one seed as a raw binary file, creating the target folder on first use and truncating any
// file of that name left by an earlier run.
void put(std::string_view target, std::string_view name, ByteSpan bytes) {
  const fs::path dir = g_root / std::string(target);
  fs::create_directories(dir);
  std::ofstream out(dir / std::string(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++g_written;
}
// Text seeds are written as their bytes, with no terminator added.
void put(std::string_view target, std::string_view name, std::string_view text) { put(target, name, as_bytes(text)); }

// ---- transactions and blocks against the fuzz ledger -----------------------------------------

struct NamedTx {
  std::string name;
  Transaction tx;
};

// A shielded note: hidden amount with its range proof, and the encrypted note beside it.
TxOutput note_output(std::uint8_t seed) {
  // The last argument of hidden is passed through as given; the KEM ciphertext and payload are
  // constant fills of the seed byte (and seed + 1), not the output of an encapsulation, and the
  // commitment is a hash of a name built from the seed.
  TxOutput o = testing::hidden(address_of(seed), testing::commitment_of(seed), 9);
  o.set_kem_ciphertext(Bytes(1568, seed));
  o.set_pqc_commitment(hash512(fmt::format("note-{}", seed)));
  o.set_encrypted_payload(Bytes(96, static_cast<std::uint8_t>(seed + 1)));
  return o;
}

// Every transaction is built by the test helpers against the fuzz ledger state, spending the named
// outputs of that ledger with the wallet that owns them.
std::vector<NamedTx> transactions() {
  const fuzz::FuzzLedger& l = fuzz::fuzz_ledger();
  const UtxoState& s = l.state;
  const testing::Wallet& mldsa = testing::wallet(1);
  const testing::Wallet& falcon = testing::falcon_wallet(2);
  const testing::Wallet& hybrid = testing::hybrid_wallet(3);
  using testing::build, testing::fee, testing::pay;
  std::vector<NamedTx> out;
  // Each of the first three seeds spends one output of one signature scheme, so the ledger_tx
  // target reaches the verifier of every scheme.
  out.push_back({"mldsa", build(s, {{l.mldsa_a, &mldsa}}, {pay(address_of(0x21), 900'000), fee(100'000)})});
  out.push_back({"falcon", build(s, {{l.falcon, &falcon}}, {pay(address_of(0x22), 2'999'000), fee(1'000)})});
  out.push_back({"hybrid", build(s, {{l.hybrid, &hybrid}}, {pay(address_of(0x23), 3'000'000), fee(1'000'000)})});
  // Three inputs signed by the same wallet, with change paid back to that wallet's own address.
  out.push_back({"shared_key", build(s, {{l.mldsa_a, &mldsa}, {l.mldsa_b, &mldsa}, {l.matured_coinbase, &mldsa}},
                                     {pay(address_of(0x24), 1'000'000), pay(mldsa.address, 52'000), fee(500)})});
  out.push_back({"confidential",
                 build(s, {{l.committed, &mldsa}, {l.mldsa_b, &mldsa}}, {testing::hidden(address_of(0x25), testing::commitment_of(0x44), 5), fee(2)},
                       0, {}, /*with_excess=*/true)});
  out.push_back({"shielded", build(s, {{l.mldsa_b, &mldsa}}, {pay(address_of(0x26), 100), fee(2)}, 0,
                                   {{testing::nullifier(0x09), l.shielded_leaf, &mldsa}}, /*with_excess=*/true)});
  out.push_back({"note", build(s, {{l.falcon, &falcon}}, {note_output(0x27), pay(address_of(0x28), 2'000'000), fee(10)}, 0, {},
                               /*with_excess=*/true)});
  // The extra argument 999 is passed as the lock time of this seed.
  out.push_back({"lock_time", build(s, {{l.mldsa_b, &mldsa}}, {pay(address_of(0x29), 2'000), fee(500)}, 999)});
  // The coinbase is built at the ledger height, so the block seeds that carry it are checked at
  // the same height the fuzz targets use.
  out.push_back({"coinbase", testing::coinbase(fuzz::kLedgerHeight, 1'000, address_of(0x2A))});
  return out;
}

// Every transaction goes to both the pure decoder corpus and the ledger corpus; the printed
// verdict shows at generation time whether a seed still validates against the fuzz ledger.
void write_transactions(const std::vector<NamedTx>& txs) {
  const fuzz::FuzzLedger& l = fuzz::fuzz_ledger();
  for (const NamedTx& t : txs) {
    const Bytes bytes = t.tx.to_bytes();
    put("transaction", t.name, bytes);
    put("ledger_tx", t.name, bytes);
    auto verdict = l.state.validate_transaction(t.tx, fuzz::kLedgerHeight);
    std::printf("  %-13s %7zu bytes, %s\n", t.name.c_str(), bytes.size(),
                verdict ? "valid against the fuzz ledger" : verdict.error().message().c_str());
  }
  // The lenient forms the decoder accepts as the same transactions.
  const Transaction& shared = txs[3].tx;
  const Transaction& conf = txs[4].tx;
  // These variants go only to the transaction corpus, where the decoder alone judges them.
  put("transaction", "shared_key_in_full", testing::encode_transaction_as(shared, {.full_keys = true}));
  put("transaction", "shared_key_by_fill", testing::encode_transaction_as(shared, {.zero_key_fill = true}));
  put("transaction", "confidential_padded",
      testing::encode_transaction_as(conf, {.range_proof_pad = 7, .excess_pad = 5, .air_pad = 3, .fri_pad = 2}));
  put("transaction", "confidential_unreduced", testing::encode_transaction_as(conf, {.unreduced_coefficient = true}));
  put("transaction", "key_amplified", testing::key_amplified_tx(300, 4386));
  put("transaction", "key_amplified_fill", testing::key_amplified_tx(300, 4386, /*fill=*/true));
}

// Every block seed gets the same parent hash, so blocks differ only in height and transactions.
Block block_of(std::vector<Transaction> txs, std::uint64_t height) {
  return testing::make_block(height, hash512("fuzz-parent"), std::move(txs), Hash512::zero());
}

void write_blocks(const std::vector<NamedTx>& txs) {
  const fuzz::FuzzLedger& l = fuzz::fuzz_ledger();
  const std::uint64_t h = fuzz::kLedgerHeight;
  // Looks a transaction up by its name in the list from transactions(); each name used below is
  // present there.
  auto find = [&](std::string_view name) { return std::find_if(txs.begin(), txs.end(), [&](auto& t) { return t.name == name; })->tx; };
  const Transaction& cb = find("coinbase");
  struct NamedBlock {
    std::string name;
    Block block;
  };
  // Fees: 100,000 + 1,000 + 1,000,000 (mldsa, falcon, hybrid); the coinbase claims less than allowed.
  std::vector<NamedBlock> blocks;
  blocks.push_back({"coinbase_only", block_of({cb}, h)});
  blocks.push_back({"three_schemes", block_of({cb, find("mldsa"), find("falcon"), find("hybrid")}, h)});
  blocks.push_back({"confidential", block_of({cb, find("confidential"), find("note")}, h)});
  blocks.push_back({"shielded", block_of({cb, find("shielded")}, h)});
  // Both mldsa and shared_key spend l.mldsa_a, so this block repeats an output within one block.
  blocks.push_back({"double_spend", block_of({cb, find("mldsa"), find("shared_key")}, h)});
  for (const NamedBlock& b : blocks) {
    const Bytes bytes = encode_block(b.block);
    put("block", b.name, bytes);
    put("ledger_block", b.name, bytes);
    put("block_header", b.name, encode_block_header(b.block.header()));
    // The block is applied to a copy, in the same way as ledger_block_fuzz, so the shared fuzz
    // ledger keeps its state for the later blocks.
    UtxoState state = l.state;
    const std::vector<Transaction> others(b.block.regular_transactions().begin(), b.block.regular_transactions().end());
    auto applied = state.apply_block(b.block.coinbase(), others, h, kEmissionHorizon);
    std::printf("  block %-13s %7zu bytes, %s\n", b.name.c_str(), bytes.size(),
                applied ? "applies to the fuzz ledger" : applied.error().message().c_str());
  }
  // A block seed built only by the helper, written to the decoder corpus alone.
  put("block", "key_amplified", testing::key_amplified_block(64 * 1024));
}

// ---- certificates ----------------------------------------------------------------------------

QuorumCertificate signed_qc() {
  QuorumCertificate qc;
  qc.block_hash = hash512("fuzz-certified-block");
  qc.view = 41;
  qc.height = 40;
  // The digest is taken only after block_hash, view and height are set, so any field it hashes
  // already has its final value when the three wallets sign it.
  const Hash512 digest = qc.vote_digest();
  for (const testing::Wallet* w : {&testing::wallet(1), &testing::falcon_wallet(2), &testing::hybrid_wallet(3)}) {
    // Each signer is named by the hash of its public key, the same form used for the header
    // proposer and the keystore address below.
    qc.signatures.push_back({hash512(w->public_key), w->sign(digest.span())});
  }
  return qc;
}

void write_certificates() {
  const QuorumCertificate qc = signed_qc();
  auto ok = verify_qc(qc, fuzz::fuzz_committee());
  std::printf("  certificate: %s\n", ok ? "verifies against the fuzz committee" : ok.error().message().c_str());
  put("certificate", "genesis", encode_qc(QuorumCertificate::genesis()));
  put("certificate", "three_schemes", encode_qc(qc));
  QuorumCertificate two = qc;
  // Drops the last signature pushed, the hybrid wallet's, leaving the mldsa and falcon signers.
  two.signatures.pop_back();
  put("certificate", "two_signers", encode_qc(two));

  BlockHeader header;
  // The header carries the certificate as its justification: its parent is the certified block,
  // and height and view are each one above the certificate's 40 and 41.
  header.justify_qc = qc;
  header.parent_hash = qc.block_hash;
  header.height = 41;
  header.view = 42;
  header.proposer = hash512(testing::wallet(1).public_key);
  put("block_header", "signed_certificate", encode_block_header(header));

  put("chain_meta", "genesis", encode_chain_meta(ChainMeta{}));
  // Both chain_meta seeds and the locked safety state reuse the same signed certificate, so their
  // decoders see a certificate with real signatures.
  put("chain_meta", "certified", encode_chain_meta(ChainMeta{qc, hash512("fuzz-genesis"), 40, 41}));
  put("safety_state", "fresh", encode_safety_state(SafetyState::fresh()));
  put("safety_state", "locked", encode_safety_state(SafetyState{41, qc}));
}

// ---- proofs ----------------------------------------------------------------------------------

void write_proofs() {
  // A trace of sixteen elements that are zero except the first (7) and the last (5).
  std::vector<FieldElement> trace(16, 0);
  trace[0] = 7;
  trace[15] = 5;
  const AirQuotientProof balance_air = air_prove(trace, kBalanceFinalDegree, kBalanceQueries, 16, 5).value();
  put("air", "boundary", balance_air.encode());
  put("fri", "balance_parameters", balance_air.fri.encode());

  // For each width the committed amount is bits + 3, and the seed is a commitment followed by the
  // proof encoding, the layout range_proof_fuzz reads.
  for (std::uint32_t bits : {8u, 64u, 128u}) {
    const Commitment c = Commitment::from_hash(public_amount_commitment(bits + 3));
    const RangeProof rp = testing::make_range_proof(c, bits, bits + 3).value();
    ByteWriter w;
    w.raw(c.span()).raw(rp.encode());
    put("range_proof", fmt::format("bits{}", bits), w.bytes());
    // Only the 64-bit proof also seeds the air and fri corpora, so those get one range proof
    // besides the balance proof.
    if (bits == 64) {
      put("air", "range64", rp.proof.encode());
      put("fri", "range_parameters", rp.proof.fri.encode());
    }
  }

  // A balance proof over one input and one output commitment, bound to a message.
  const Commitment in = Commitment::from_hash(public_amount_commitment(10));
  const Commitment out = Commitment::from_hash(public_amount_commitment(8));
  const Bytes message(64, 0x4D);
  ExcessSignature sig;
  sig.proof = balance_air;
  // The binding covers one input and one output commitment, the value 5 and the message; the same
  // 5 is written into the seed below so the target can rebuild this binding.
  sig.binding = balance_proof_binding(std::span(&in, 1), std::span(&out, 1), 5, message);
  ByteWriter w;
  // Layout: input count, inputs, output count, outputs, two u64 values, the length-prefixed
  // message, then the signature encoding.
  w.u8(1).raw(in.span()).u8(1).raw(out.span()).u64(5).u64(0);
  fuzz::put_piece(w, message);
  w.raw(sig.encode());
  put("balance_proof", "one_in_one_out", w.bytes());

  const std::uint64_t weights[] = {3, 2, 2};
  const Hash512 digest = hash512("fuzz-vote-digest"), root = hash512("fuzz-committee-root");
  // Three weights summing to 7; the bitmap byte 0x07 has its three low bits set, one per weight.
  const StarkQcProof qp = StarkQcProof::generate(digest, root, weights, 5, Bytes{0x07}).value();
  ByteWriter q;
  // The fields are written from the generated proof, in the order qc_proof_fuzz reads them:
  // 64-byte digest, 64-byte root, weight, threshold, signer count, the length-prefixed bitmap,
  // then the proof.
  q.raw(qp.vote_digest).raw(qp.committee_root).u64(qp.signed_weight).u64(qp.threshold).u32(qp.signer_count);
  fuzz::put_piece(q, qp.signer_bitmap);
  q.raw(qp.proof.encode());
  put("qc_proof", "three_signers", q.bytes());
  put("air", "qc_weights", qp.proof.encode());
}

// ---- keys, signatures, key exchange, wallet --------------------------------------------------

void write_keys() {
  const Bytes message = to_bytes(as_bytes(std::string_view("fuzz message")));
  struct Named {
    const char* name;
    const testing::Wallet* wallet;
    std::uint8_t tag;
  };
  for (const Named& n : {Named{"mldsa", &testing::wallet(1), 1}, Named{"falcon", &testing::falcon_wallet(2), 2},
                         Named{"hybrid", &testing::hybrid_wallet(3), 3}}) {
    // One signature per wallet over the same message, reused by the plain and the tagged key seed.
    const Bytes sig = n.wallet->sign(message);
    for (bool tagged : {false, true}) {
      Bytes key = n.wallet->public_key;
      // The tagged form prefixes the scheme byte 1, 2 or 3, the same number stored as the keystore
      // scheme.
      if (tagged) key.insert(key.begin(), n.tag);
      ByteWriter w;
      // Layout: length-prefixed key, length-prefixed signature, then the message as the rest, as
      // pqc_signature_fuzz splits it.
      fuzz::put_piece(w, key);
      fuzz::put_piece(w, sig);
      w.raw(message);
      put("pqc_signature", fmt::format("{}{}", n.name, tagged ? "_tagged" : ""), w.bytes());
    }

    Keystore ks;
    ks.scheme = n.tag;
    ks.created_at = 1'800'000'000;
    // Salt, nonce, MAC and ciphertext are constant fill bytes, not derived from any password or
    // key.
    ks.salt.fill(0x51);
    ks.nonce.fill(0x52);
    ks.public_key = n.wallet->public_key;
    ks.address = hash512(ks.public_key);
    ks.mac.fill(0x53);
    // The hybrid length is the sum of the two single-scheme lengths.
    ks.ciphertext = Bytes(n.tag == 1 ? 4896 : n.tag == 2 ? 2305 : 4896 + 2305, 0x54);
    put("keystore", n.name, encode_keystore(ks));
  }

  ByteArray<32> d, z, m;
  d.fill(1);
  z.fill(2);
  m.fill(3);
  // Key generation and encapsulation take fixed seeds, so unlike the signatures this seed is the
  // same on every run.
  const MlKemKeyPair kp = mlkem_keygen_derand(d, z);
  const MlKemEncapsulation enc = mlkem_encaps_derand(kp.encaps_key, m).value();
  ByteWriter w;
  // Length-prefixed decapsulation key, then the ciphertext as the rest, as mlkem_decaps_fuzz
  // splits it.
  fuzz::put_piece(w, kp.decaps_key.span());
  w.raw(enc.ciphertext);
  put("mlkem_decaps", "valid", w.bytes());
  Bytes altered = w.take();
  // take() moves the bytes out of the writer; flipping the lowest bit of the last byte alters only
  // the ciphertext, not the key.
  altered.back() ^= 1;
  put("mlkem_decaps", "altered_ciphertext", altered);
}

// ---- snapshots and the log -------------------------------------------------------------------

void write_state_files() {
  put("utxo_snapshot", "fuzz_ledger", encode_utxo_snapshot(fuzz::fuzz_ledger().state, fuzz::kLedgerHeight));
  put("utxo_snapshot", "rich", encode_utxo_snapshot(testing::rich_state(3), 77));
  put("utxo_snapshot", "empty", encode_utxo_snapshot(UtxoState{}, 0));
  UtxoState shapes = testing::output_shapes_state();
  shapes.strip_range_proofs();  // the proofs would make the seed 400 KB; rich holds one
  put("utxo_snapshot", "output_fields", encode_utxo_snapshot(shapes, 88));
  // With a 64-byte hash and a 64-byte address, each record is 64 + 4 + 8 + 64 + 8 + 1 = 149 bytes,
  // after a u32 record count of 2.
  ByteWriter v1;  // version 1: no magic, 149-byte records
  v1.u32(2);
  for (std::uint8_t i = 0; i < 2; ++i) {
    v1.raw(hash512(fmt::format("v1-{}", i))).u32(i).u64(1000 + i).raw(address_of(0x61)).u64(5).u8(i);
  }
  put("utxo_snapshot", "version1", v1.bytes());

  const testing::TestChain chain = testing::make_chain(3);
  Bytes log;
  // The log is the records of the three chain blocks laid end to end.
  for (const Block& b : chain.blocks) {
    const Bytes record = encode_utxo_wal_record(b).value();
    log.insert(log.end(), record.begin(), record.end());
  }
  put("utxo_wal", "three_blocks", log);
  Bytes torn = log;
  // Cutting the last 20 bytes leaves the final record incomplete while the earlier records stay
  // whole.
  torn.resize(torn.size() - 20);
  put("utxo_wal", "torn_tail", torn);
  put("utxo_wal", "empty", Bytes{});

  AccountStore::Map accounts;
  accounts[address_of(0x71)] = AccountEntry{1'000, 1, 10};
  // A balance of 2 to the power 100, beyond the range of 64 bits, beside a zero balance in the
  // next entry.
  accounts[address_of(0x72)] = AccountEntry{u128{1} << 100, 0, 11};
  accounts[address_of(0x73)] = AccountEntry{0, 7, 12};
  put("account_snapshot", "three", encode_accounts_snapshot(accounts));
  put("account_snapshot", "empty", encode_accounts_snapshot({}));

  StakingSnapshot st{{}, 100, 7, fuzz::fuzz_committee(), 12345};
  const CandidateStatus statuses[] = {CandidateStatus::active(), CandidateStatus::unbonding(2000),
                                      CandidateStatus::unbonded(), CandidateStatus::slashed()};
  // One candidate per status, with public keys of lengths 32 to 35 and distinct fill bytes, so
  // every status encoding appears once.
  for (std::uint8_t i = 0; i < 4; ++i) {
    Candidate c;
    c.public_key = Bytes(32 + i, static_cast<std::uint8_t>(0x90 + i));
    c.validator_id = hash512(c.public_key);
    c.bonded = 1'000'000 + i;
    c.registered_at_block = 10 * i;
    c.status = statuses[i];
    st.candidates.push_back(std::move(c));
  }
  put("staking_snapshot", "four_candidates", encode_staking_snapshot(st));
}

// ---- text ------------------------------------------------------------------------------------

// bech32m with the part "veko" (the node reads it but never writes it).
std::string bech32m(ByteSpan payload) {
  // The bech32 alphabet: the value of each 5-bit group indexes one character.
  static constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  auto polymod = [](const std::vector<std::uint8_t>& v) {
    static constexpr std::uint32_t g[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t x : v) {
      // The top five bits of the 30-bit checksum choose which generator words are folded in after
      // the shift.
      const std::uint32_t top = chk >> 25;
      chk = (chk & 0x1ffffff) << 5 ^ x;
      for (int i = 0; i < 5; ++i) chk ^= (top >> i) & 1 ? g[i] : 0;
    }
    return chk;
  };
  std::vector<std::uint8_t> data;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : payload) {
    // acc keeps growing past 32 bits and the high bits wrap away, which is harmless because each
    // group is masked to five bits and never more than 12 bits are pending.
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) data.push_back(static_cast<std::uint8_t>(acc >> (bits -= 5) & 31));
  }
  // Leftover bits are padded with zeros on the right; a 64-byte hash is 512 bits, so 102 full
  // groups plus 2 bits padded to a 103rd.
  if (bits > 0) data.push_back(static_cast<std::uint8_t>(acc << (5 - bits) & 31));
  const std::string hrp = "veko";
  std::vector<std::uint8_t> v;
  // The prefix is expanded as the high three bits of each character, a zero separator, then the
  // low five bits of each, before the data.
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c >> 5));
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c & 31));
  v.insert(v.end(), data.begin(), data.end());
  v.insert(v.end(), 6, 0);
  // The six zero groups make room for the checksum, and the constant xored in here is the one that
  // marks the m variant.
  const std::uint32_t mod = polymod(v) ^ 0x2bc830a3;
  std::string out = hrp + "1";
  for (std::uint8_t x : data) out += kCharset[x];
  // The 30-bit checksum is written as six groups, highest first; for a 64-byte hash the result is
  // 5 + 103 + 6 = 114 characters.
  for (int i = 0; i < 6; ++i) out += kCharset[(mod >> (5 * (5 - i))) & 31];
  return out;
}

void write_text() {
  const Hash512 a = hash512(testing::wallet(1).public_key);
  const std::string b = bech32m(a.span());
  // Checks at generation time that the address parser reads this encoding back to the same hash.
  std::printf("  bech32m address reads back: %s\n", parse_address(b) == a ? "yes" : "NO");
  put("address", "hex", a.to_hex());
  put("address", "hex_0x", "0x" + a.to_hex());
  put("address", "bech32m", b);
  // Bech32 text may also be written in upper case, so the parser gets that form as well.
  put("address", "bech32m_upper", [&] {
    std::string u = b;
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
  }());
  put("amount", "one", "1.00");
  put("amount", "smallest", "0.000000000000000001");
  put("amount", "spaces", " 12.5\t");
  // The digits are 2 to the power 128, minus 1, with 18 decimal places, the same scale as the
  // smallest amount above.
  put("amount", "largest", "340282366920938463463.374607431768211455");
  put("hex", "bytes", "00ff10abCDef");
  // A UTF-8 byte order mark, then surrounding spaces and a newline, around the hex digits.
  put("hex", "bom_and_space", "\xEF\xBB\xBF 0a0b \n");
  put("hex", "empty", "");
}

}  // namespace
}  // namespace veko

int main(int argc, char** argv) {
  using namespace veko;
  g_root = argc > 1 ? argv[1] : "testdata/fuzz";
  std::printf("Seed corpora in %s\n", g_root.c_str());
  // The transactions are built once and shared, so the block seeds embed exactly the transaction
  // bytes written to the transaction corpora.
  const auto txs = transactions();
  write_transactions(txs);
  write_blocks(txs);
  write_certificates();
  write_proofs();
  write_keys();
  write_state_files();
  write_text();
  std::printf("%zu files\n", g_written);
  return 0;
}
