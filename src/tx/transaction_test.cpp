#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <map>
#include <numeric>
#include <thread>

#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "common/testing/kv_records.hpp"
#include "crypto-pqc/signature.hpp"
#include "ledger/signature_cache.hpp"
#include "testing/range_prover.hpp"
#include "tx/transaction.hpp"

namespace veko {
namespace {

const std::string kPrefix = "Fallo en la serialización de transacción: ";

// An output's rare fields are read-only in place: a changed one is set again.
template <typename T, typename Change>
std::optional<T> changed(const std::optional<T>& field, Change change) {
  std::optional<T> v = field;
  change(*v);
  return v;
}

// Keys are immutable and shared: a changed key is a new one.
SharedBytes flip_byte(const SharedBytes& key, std::size_t i) {
  Bytes b = key.to_bytes();
  b[i] ^= 1;
  return b;
}

AirQuotientProof small_air_proof(std::uint8_t seed) {
  AirQuotientProof p;
  p.trace_len = 8;
  p.trace_root = hash512(Bytes{seed, 1});
  p.quotient_root = hash512(Bytes{seed, 2});
  p.fri.domain_size = 32;
  p.fri.layer_roots = {hash512(Bytes{seed, 3})};
  p.fri.final_poly = {1, 2, 3, 4};
  return p;
}

RangeProof sample_range_proof(std::uint8_t seed) { return RangeProof{64, hash512(Bytes{seed, 9}), small_air_proof(seed)}; }
ExcessSignature sample_excess() { return ExcessSignature{hash512("exceso"), small_air_proof(77)}; }

MerkleBranch sample_branch() {
  MerkleBranch b;
  for (int i = 0; i < 32; ++i) b.auth_path.push_back(hash512(Bytes{static_cast<std::uint8_t>(i)}));
  b.leaf_index = 12345;
  return b;
}

TxInput plain_input(std::string_view prev, std::uint32_t index, Bytes key) {
  TxInput in;
  in.prev_tx_id = hash512(prev);
  in.output_index = index;
  in.signature = Bytes(40, static_cast<std::uint8_t>(index + 1));
  in.public_key = std::move(key);
  in.sequence = 0xFFFFFFFE;
  return in;
}

TxOutput transparent(std::uint64_t amount, std::string_view to) {
  TxOutput o;
  o.amount = Amount(amount);
  o.recipient = hash512(to);
  return o;
}

// Every optional field present somewhere, and keys repeated so back-references are written.
struct Fixture {
  std::vector<TxInput> inputs;
  std::vector<TxOutput> outputs;
  std::optional<ExcessSignature> excess = sample_excess();
  std::uint32_t version = 2;
  std::uint64_t lock_time = 0x0102030405060708ull;

  Fixture() {
    Bytes k1(2592, 0x11), k2(2592, 0x22);
    TxInput a = plain_input("a", 0, k1);
    a.nullifier = PqcNullifier{hash512("nullifier").bytes};
    a.anchor_root = hash512("ancla");
    a.merkle_branch = sample_branch();
    inputs = {a, plain_input("b", 1, k1), plain_input("c", 2, k2), plain_input("d", 3, k2), plain_input("e", 4, k1)};

    TxOutput conf;
    conf.recipient = hash512("conf");
    conf.set_commitment(Commitment{hash512("commitment").bytes});
    conf.set_range_proof(sample_range_proof(5));
    TxOutput note;
    note.recipient = hash512("note");
    note.set_kem_ciphertext(Bytes(1568, 0x33));
    note.set_pqc_commitment(hash512("pqc"));
    note.set_encrypted_payload(Bytes{1, 2, 3});
    TxOutput tagged = transparent(7, "tagged");
    tagged.set_pqc_commitment(hash512("solo pqc"));  // alone it does not make the output confidential
    outputs = {conf, note, tagged, transparent(1, "plain")};
  }
  Transaction build() const { return *Transaction::create(version, inputs, outputs, lock_time, excess); }
};

TEST(TransactionWire, FullFixtureRoundTripsByteForByte) {
  Transaction tx = Fixture().build();
  Bytes enc = tx.to_bytes();
  EXPECT_EQ(tx.encoded_len(), enc.size());

  // Input 1 repeats input 0's key, input 3 repeats input 2's, input 4 repeats input 0's: each costs a
  // 4-byte back-reference instead of 2592 bytes.
  std::size_t input1_key_field = 8 + (64 + 4 + 4 + 40 + 4 + 2592 + 4 + 3 + 128 + 4 + 2056) + 64 + 4 + 4 + 40;
  ByteReader at(ByteSpan(enc).subspan(input1_key_field));
  EXPECT_EQ(*at.u32(), 0x80000000u);

  auto back = Transaction::from_bytes(enc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->first, tx);
  EXPECT_EQ(back->second, enc.size());
  EXPECT_EQ(back->first.to_bytes(), enc);
  EXPECT_EQ(back->first.inputs()[4].public_key, Bytes(2592, 0x11));
  EXPECT_EQ(back->first.inputs()[3].public_key, Bytes(2592, 0x22));

  // Bytes after a transaction are the caller's.
  Bytes longer = enc;
  longer.insert(longer.end(), {9, 9, 9});
  auto prefix = Transaction::from_bytes(longer);
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->second, enc.size());
}

// A one-input regular transaction with every input field, laid out so that cutting it at a chosen
// offset stops the decoder inside one named field.
struct Layout {
  Bytes bytes;
  std::size_t key_field, seq, nul_tag, anchor_tag, branch_tag, out_count, out0, out_commit_tag, range_tag,
      kem_tag, pqc_tag, payload_tag, lock, excess_tag;
};

Layout layout() {
  TxInput in = plain_input("prev", 0, Bytes(10, 0x44));
  in.signature = Bytes(200, 0x55);
  in.nullifier = PqcNullifier{hash512("n").bytes};
  in.anchor_root = hash512("r");
  in.merkle_branch = sample_branch();
  TxOutput note;
  note.recipient = hash512("note");
  note.set_commitment(Commitment{hash512("c").bytes});
  note.set_range_proof(sample_range_proof(1));
  note.set_kem_ciphertext(Bytes(100, 1));
  note.set_pqc_commitment(hash512("p"));
  note.set_encrypted_payload(Bytes(100, 2));
  auto tx = Transaction::create(1, {in}, {note}, 9, sample_excess());
  EXPECT_TRUE(tx.has_value());
  Layout l;
  l.bytes = tx->to_bytes();
  l.key_field = 8 + 72 + 200;
  l.seq = l.key_field + 4 + 10;
  l.nul_tag = l.seq + 4;
  l.anchor_tag = l.nul_tag + 65;
  l.branch_tag = l.anchor_tag + 65;
  l.out_count = l.branch_tag + 1 + 4 + 2056;
  l.out0 = l.out_count + 4;
  l.out_commit_tag = l.out0 + 80;
  l.range_tag = l.out_commit_tag + 65;
  l.kem_tag = l.range_tag + 1 + 4 + note.range_proof()->encode().size();
  l.pqc_tag = l.kem_tag + 1 + 4 + 100;
  l.payload_tag = l.pqc_tag + 65;
  l.lock = l.payload_tag + 1 + 4 + 100;
  l.excess_tag = l.lock + 8;
  EXPECT_EQ(l.bytes.size(), l.excess_tag + 1 + 4 + sample_excess().encode().size());
  return l;
}

Bytes cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }
Bytes patched(Bytes b, std::size_t at, std::initializer_list<std::uint8_t> v) {
  std::copy(v.begin(), v.end(), b.begin() + at);
  return b;
}
Bytes patched_u32(Bytes b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

TEST(TransactionWire, RefusesMalformedBytesWithExactTexts) {
  const Layout l = layout();
  ASSERT_TRUE(Transaction::from_bytes(l.bytes).has_value());

  // Two inputs: input 0 without a key, input 1 pointing at it; and input 0 pointing at itself.
  auto two_inputs = [](std::uint32_t key0, std::uint32_t key1) {
    ByteWriter w;
    w.u32(1).u32(2);
    for (std::uint32_t k : {key0, key1}) w.raw(hash512("x")).u32(0).u32(0).u32(k).u32(0).u8(0).u8(0).u8(0);
    w.u32(1).u128v(1).raw(hash512("y")).raw(Bytes(5, 0)).u64(0).u8(0);
    return w.take();
  };
  Bytes huge_count(8 + 83 * 20001, 0);
  huge_count = patched_u32(huge_count, 4, 20001);
  Bytes empty_tx(21, 0);
  Bytes bad_branch = patched_u32(l.bytes, l.branch_tag + 1, 2055);
  // Input 0 takes 183 bytes, so two inputs pass the count bound while input 1's head is cut.
  Bytes second_head_cut;
  {
    ByteWriter w;
    w.u32(1).u32(2).raw(hash512("x")).u32(0).u32(100).raw(Bytes(100, 0)).u32(0).u32(0).u8(0).u8(0).u8(0);
    w.raw(Bytes(20, 0));
    second_head_cut = w.take();
  }
  Bytes coinbase_with_excess;
  {
    ByteWriter w;
    w.u32(1).u32(1).raw(Hash512::zero()).u32(kCoinbaseOutputIndex).u32(0).u32(0).u32(0).u8(0).u8(0).u8(0);
    w.u32(1).u128v(5).raw(hash512("y")).raw(Bytes(5, 0)).u64(0).u8(1).var_bytes(sample_excess().encode());
    coinbase_with_excess = w.take();
  }
  Bytes nonzero_confidential = patched(l.bytes, l.out0, {1});  // a confidential output may not carry a value

  struct Case {
    std::string name;
    Bytes input;
    std::string want;  // after the common prefix, unless it starts with "!"
  };
  const Case cases[] = {
      {"20 bytes", Bytes(20, 0xFF), "Longitud insuficiente para transacción"},
      {"21 bytes, no inputs, no outputs", empty_tx, "!La transacción regular debe contener al menos una entrada"},
      {"input count above 20,000 with room for it", huge_count, "Conteo de entradas (20001) excede el límite físico restante (20001)"},
      {"input count above the bytes left", patched_u32(cut(l.bytes, 300), 4, 4),
       "Conteo de entradas (4) excede el límite físico restante (3)"},
      {"second input head cut", second_head_cut, "Entrada de transacción truncada"},
      {"signature bytes fit, key field does not", cut(l.bytes, l.key_field + 3), "Firma de entrada truncada"},
      {"self reference on input 0", two_inputs(0x80000000, 0), "Índice de referencia deduplicada de clave pública fuera de rango: 0 >= 0"},
      {"forward reference", two_inputs(0, 0x80000001), "Índice de referencia deduplicada de clave pública fuera de rango: 1 >= 1"},
      {"reference to an empty key", two_inputs(0, 0x80000000), "La entrada referenciada 0 no posee una clave pública válida"},
      {"key bytes cut", cut(l.bytes, l.seq - 1), "Clave pública de entrada truncada"},
      {"sequence cut", cut(l.bytes, l.seq + 2), "Secuencia de entrada truncada"},
      {"ends after the sequence", cut(l.bytes, l.nul_tag), "Falta tag de Nullifier"},
      {"nullifier tag 2", patched(l.bytes, l.nul_tag, {2}), "Tag booleano inválido (2) para Nullifier"},
      {"nullifier cut", cut(l.bytes, l.nul_tag + 30), "Nullifier de entrada truncado"},
      {"anchor tag missing", cut(l.bytes, l.anchor_tag), "Falta tag de raíz de ancla"},
      {"anchor tag 255", patched(l.bytes, l.anchor_tag, {255}), "Tag booleano inválido (255) para raíz de ancla"},
      {"anchor cut", cut(l.bytes, l.anchor_tag + 64), "Raíz de ancla de entrada truncada"},
      {"branch tag missing", cut(l.bytes, l.branch_tag), "Falta tag de MerkleBranch"},
      {"branch length cut", cut(l.bytes, l.branch_tag + 3), "Longitud de MerkleBranch truncada"},
      {"branch bytes cut", cut(l.bytes, l.branch_tag + 1000), "Bytes de MerkleBranch truncados"},
      {"branch of 2055 bytes", bad_branch,
       "Error de serialización ZK: Longitud de MerkleBranch inválida: esperados 2056 bytes, encontrados 2055"},
      {"output count missing", cut(l.bytes, l.out_count + 2), "Falta conteo de salidas"},
      {"output count above the bytes left", cut(l.bytes, l.out0 + 84), "Conteo de salidas (1) excede el límite físico restante (0)"},
      {"output count above 20,000", patched_u32(l.bytes, l.out_count, 20001),
       "Conteo de salidas (20001) excede el límite físico restante (" +
           std::to_string((l.bytes.size() - l.out0) / 85) + ")"},
      {"commitment tag 3", patched(l.bytes, l.out_commit_tag, {3}), "Tag booleano inválido (3) para commitment"},
      {"commitment cut", cut(l.bytes, l.out_commit_tag + 10), "Compromiso ZK truncado"},
      {"range proof length cut", cut(l.bytes, l.range_tag + 2), "Longitud de RangeProof truncada"},
      {"range proof bytes cut", cut(l.bytes, l.range_tag + 50), "Bytes de RangeProof truncados"},
      {"range proof shorter than its header", patched_u32(l.bytes, l.range_tag + 1, 10),
       "Error de serialización ZK: Longitud insuficiente para RangeProof STARK"},
      {"kem tag missing", cut(l.bytes, l.kem_tag), "Falta tag de kem_ciphertext"},
      {"kem length cut", cut(l.bytes, l.kem_tag + 4), "Longitud de kem_ciphertext truncada"},
      {"kem bytes cut", cut(l.bytes, l.kem_tag + 50), "Bytes de kem_ciphertext truncados"},
      {"pqc commitment tag missing", cut(l.bytes, l.pqc_tag), "Falta tag de pqc_commitment"},
      {"pqc commitment cut", cut(l.bytes, l.pqc_tag + 64), "pqc_commitment truncado"},
      {"payload tag missing", cut(l.bytes, l.payload_tag), "Falta tag de encrypted_payload"},
      {"payload length cut", cut(l.bytes, l.payload_tag + 1), "Longitud de encrypted_payload truncada"},
      {"payload bytes cut", cut(l.bytes, l.payload_tag + 104), "Bytes de encrypted_payload truncados"},
      {"lock time cut", cut(l.bytes, l.lock + 7), "Lock time truncado"},
      {"excess tag missing", cut(l.bytes, l.excess_tag), "Falta tag de ExcessSignature"},
      {"excess tag 2", patched(l.bytes, l.excess_tag, {2}), "Tag booleano inválido (2) para ExcessSignature"},
      {"excess length cut", cut(l.bytes, l.excess_tag + 4), "Longitud de ExcessSignature truncada"},
      {"excess bytes cut", cut(l.bytes, l.bytes.size() - 1), "ExcessSignature truncada"},
      {"excess shorter than its header", patched_u32(l.bytes, l.excess_tag + 1, 67),
       "Error de serialización ZK: ExcessSignature STARK truncado"},
      {"coinbase with a balance proof", coinbase_with_excess, "Una transacción Coinbase no puede contener ExcessSignature"},
      {"confidential output with a value", nonzero_confidential, "!El monto de la salida es inválido o excede el límite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.input.empty());
    auto got = Transaction::from_bytes(c.input);
    ASSERT_FALSE(got.has_value());
    std::string want = c.want.starts_with("!") ? c.want.substr(1) : kPrefix + c.want;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(TransactionWire, SurvivesEveryTruncationAndByteFlip) {
  // Peers choose these bytes: every prefix and every single-byte change must end in a value or an
  // error, never a crash, and a decoded value must survive its own re-encoding. (The proof records
  // may ignore bytes inside their length-prefixed slots, so the re-encoding can be shorter.)
  const Bytes good = layout().bytes;
  auto check = [](const Bytes& b) {
    auto got = Transaction::from_bytes(b);
    if (!got) return;
    ASSERT_LE(got->second, b.size());
    auto again = Transaction::from_bytes(got->first.to_bytes());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->first, got->first);
  };
  for (std::size_t n = 0; n < good.size(); ++n) check(cut(good, n));
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t v : {0x00, 0x01, 0x80, 0xFF}) {
      Bytes b = good;
      b[i] = v;
      check(b);
    }
  }
}

// Raw wire form: input 0 carries a key of `key_len` bytes, every later input a key field of
// `later_key_field` (a back-reference to input 0, or 0 for the fill from input 0) and no signature.
Bytes shared_key_tx(std::size_t inputs, std::size_t key_len, std::uint32_t later_key_field, bool zero_prev) {
  ByteWriter w;
  w.u32(1).u32(static_cast<std::uint32_t>(inputs));
  for (std::size_t i = 0; i < inputs; ++i) {
    w.raw(zero_prev && i > 0 ? Hash512{} : hash512("prev")).u32(static_cast<std::uint32_t>(i)).u32(0);
    if (i == 0) {
      w.var_bytes(Bytes(key_len, 0x42));
    } else {
      w.u32(later_key_field);
    }
    w.u32(0).u8(0).u8(0).u8(0);
  }
  w.u32(1).u128v(1).raw(hash512("to")).u8(0).u8(0).u8(0).u8(0).u8(0);
  w.u64(0).u8(0);
  return w.take();
}

TEST(TransactionWire, SharedKeysCannotMultiplyMemoryBeyondTheInputLength) {
  // One 20,000-byte key shared by 2,000 inputs of 83 bytes: 40 MB of copies from 186 kB of input,
  // growing with the square of the length. Refused before the copies pile up.
  struct Case {
    const char* name;
    std::uint32_t key_field;
    bool zero_prev;
  };
  const Case cases[] = {
      {"back-reference", 0x80000000u, false},
      {"fill from input 0", 0, false},
      {"fill at assembly", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes hostile = shared_key_tx(2000, 20000, c.key_field, c.zero_prev);
    auto got = Transaction::from_bytes(hostile);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), TxError::Kind::kSerialization);
    EXPECT_NE(got.error().message().find("exceden el límite de expansión"), std::string::npos) << got.error().message();

    // Real hybrid-sized keys shared by many inputs stay well inside the bound.
    const Bytes fine = shared_key_tx(2000, 4386, c.key_field, c.zero_prev);
    auto ok = Transaction::from_bytes(fine);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->second, fine.size());
    for (const TxInput& in : ok->first.inputs()) EXPECT_EQ(in.public_key.size(), 4386u);
  }
}

TEST(TransactionWire, CoinbaseShapeDecidesTheConstructor) {
  // Coinbase-shaped: the output rules are left to block application, so amount 0 is accepted.
  auto zero_coinbase = Transaction::coinbase(3, Amount(0), hash512("x"), {});
  ASSERT_TRUE(zero_coinbase.has_value());
  auto back = Transaction::from_bytes(zero_coinbase->to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->first.is_coinbase());

  // The same input with a nullifier is a regular transaction, whose transparent output needs a value.
  TxInput in = zero_coinbase->inputs()[0];
  in.nullifier = PqcNullifier{};
  std::vector<TxOutput> outs = zero_coinbase->outputs();
  auto regular = Transaction::create(1, {in}, outs, 3, std::nullopt);
  ASSERT_FALSE(regular.has_value());
  EXPECT_EQ(regular.error(), TxError::invalid_output_amount());
  outs[0].amount = Amount(5);
  auto ok = Transaction::create(1, {in}, outs, 3, std::nullopt);
  ASSERT_TRUE(ok.has_value());
  auto decoded = Transaction::from_bytes(ok->to_bytes());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->first.is_coinbase());

  // Sequence is not part of the coinbase test.
  TxInput seq0 = zero_coinbase->inputs()[0];
  seq0.sequence = 0;
  EXPECT_TRUE(TxInput::is_coinbase_input(seq0, 1));
  EXPECT_FALSE(TxInput::is_coinbase_input(seq0, 2));

  auto not_coinbase = Transaction::create_coinbase(1, plain_input("p", 0, {}), outs, 0);
  ASSERT_FALSE(not_coinbase.has_value());
  EXPECT_EQ(not_coinbase.error().message(), kPrefix + "La entrada suministrada no es de tipo Coinbase");
  EXPECT_EQ(Transaction::create_coinbase(1, seq0, {}, 0).error(), TxError::empty_outputs());
}

TEST(TransactionCreate, OutputRules) {
  TxOutput base = transparent(5, "r");
  auto with = [&](std::function<void(TxOutput&)> f) {
    TxOutput o = base;
    f(o);
    return o;
  };
  struct Case {
    std::string name;
    TxOutput output;
    bool ok;
  };
  const Case cases[] = {
      {"transparent with value", base, true},
      {"transparent with amount 0", with([](TxOutput& o) { o.amount = Amount(0); }), false},
      {"range proof without commitment", with([](TxOutput& o) { o.amount = Amount(0); o.set_range_proof(sample_range_proof(1)); }), false},
      {"commitment without range proof", with([](TxOutput& o) { o.amount = Amount(0); o.set_commitment(Commitment{}); }), false},
      {"confidential with amount 0",
       with([](TxOutput& o) { o.amount = Amount(0); o.set_commitment(Commitment{}); o.set_range_proof(sample_range_proof(1)); }), true},
      {"confidential with a value", with([](TxOutput& o) { o.set_commitment(Commitment{}); o.set_range_proof(sample_range_proof(1)); }), false},
      {"kem without payload",
       with([](TxOutput& o) { o.amount = Amount(0); o.set_kem_ciphertext(Bytes{1}); o.set_pqc_commitment(Hash512{}); }), false},
      {"payload without kem", with([](TxOutput& o) { o.amount = Amount(0); o.set_encrypted_payload(Bytes{1}); o.set_pqc_commitment(Hash512{}); }),
       false},
      {"full note with amount 0",
       with([](TxOutput& o) {
         o.amount = Amount(0);
         o.set_kem_ciphertext(Bytes{1});
         o.set_pqc_commitment(Hash512{});
         o.set_encrypted_payload(Bytes{2});
       }),
       true},
      {"pqc commitment alone with a value", with([](TxOutput& o) { o.set_pqc_commitment(Hash512{}); }), true},
      {"pqc commitment alone with amount 0", with([](TxOutput& o) { o.amount = Amount(0); o.set_pqc_commitment(Hash512{}); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad output second: the first failing output is reported, after the list checks.
    auto got = Transaction::create_transparent(1, {plain_input("a", 0, {})}, {base, c.output}, 0);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().message(), "El monto de la salida es inválido o excede el límite");
    }
  }
  EXPECT_EQ(Transaction::create_transparent(1, {}, {}, 0).error(), TxError::empty_inputs());
  EXPECT_EQ(Transaction::create_transparent(1, {plain_input("a", 0, {})}, {}, 0).error(), TxError::empty_outputs());
}

TEST(TransactionCreate, LaterInputsWithoutKeyInheritInputZerosKey) {
  Bytes k(32, 7);
  auto tx = *Transaction::create_transparent(1, {plain_input("a", 0, k), plain_input("b", 1, {}), plain_input("c", 2, {})},
                                             {transparent(1, "r")}, 0);
  for (const TxInput& in : tx.inputs()) EXPECT_EQ(in.public_key, k);
  // With no key on input 0 nothing is filled.
  auto bare = *Transaction::create_transparent(1, {plain_input("a", 0, {}), plain_input("b", 1, {})}, {transparent(1, "r")}, 0);
  EXPECT_TRUE(bare.inputs()[1].public_key.empty());
  auto back = Transaction::from_bytes(bare.to_bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first, bare);
}

// The copies one owner can make of one transaction: same identifier, every signature of a length
// its key's scheme produces, for an input that spends a note any key of any scheme, range proofs
// of any bit width and a balance proof of any trace length, every proof one that verifies. Each copy
// weighs the same, and none is longer than its weight; the longest possible copy is exactly it.
TEST(TransactionWeight, EveryCopyOfOneIdentifierWeighsTheSame) {
  const Bytes mldsa(kMlDsa87PublicKeyBytes, 0x11), falcon(kFalcon1024PublicKeyBytes, 0x22);
  Bytes hybrid_tagged(kHybridPublicKeyBytes + 1, 0x33);
  hybrid_tagged[0] = PqcScheme::Hybrid;
  auto hybrid_sig = [](std::size_t falcon_len) {
    Bytes sig(kHybridSignatureHeaderBytes + kMlDsa87SignatureBytes + falcon_len, 0x44);
    store_le32(sig.data(), kMlDsa87SignatureBytes);
    store_le32(sig.data() + 4 + kMlDsa87SignatureBytes, static_cast<std::uint32_t>(falcon_len));
    return sig;
  };
  auto signed_input = [](std::string_view prev, Bytes key, Bytes sig) {
    TxInput in = plain_input(prev, 0, std::move(key));
    in.signature = std::move(sig);
    return in;
  };
  auto note = [](TxInput in) {
    in.nullifier = PqcNullifier{hash512(in.prev_tx_id.span()).bytes};
    in.anchor_root = hash512("ancla");
    in.merkle_branch = sample_branch();
    return in;
  };
  auto copy = [](std::vector<TxInput> inputs, std::vector<TxOutput> outputs = {transparent(5, "r")},
                 std::optional<ExcessSignature> excess = std::nullopt) {
    return *Transaction::create(1, std::move(inputs), std::move(outputs), 0, std::move(excess));
  };

  // Two hidden outputs and the balance proof over them; neither proof is covered by the identifier.
  const Commitment c1{hash512("c1").bytes}, c2{hash512("c2").bytes}, spent{hash512("gastado").bytes};
  const std::vector<Commitment> ins{spent}, outs{c1, c2};
  const Hash512 message = hash512("sighash 0");
  auto hidden = [](const Commitment& c, RangeProof proof) {
    EXPECT_TRUE(range_proof_verify(proof, c).has_value()) << proof.bits;
    TxOutput o;
    o.recipient = hash512("oculto");
    o.set_commitment(c);
    o.set_range_proof(std::move(proof));
    return o;
  };
  auto proved = [&](std::uint32_t bits1, std::uint32_t bits2) {
    return std::vector<TxOutput>{hidden(c1, *testing::make_range_proof(c1, bits1, 200)),
                                 hidden(c2, *testing::make_range_proof(c2, bits2, 100))};
  };
  auto balance = [&](ExcessSignature proof) {
    EXPECT_TRUE(proof.verify(ins, outs, 0, message.span()).has_value()) << proof.proof.trace_len;
    return proof;
  };
  std::vector<FieldElement> sixteen_rows(16, 0);
  sixteen_rows[0] = 7;  // the balance proof's usual shape: 16 rows ending in the public value
  ExcessSignature usual{balance_proof_binding(ins, outs, 0, message.span()),
                        *air_prove(sixteen_rows, kBalanceFinalDegree, kBalanceQueries, 16, 0)};
  const TxInput owner = signed_input("a", mldsa, Bytes(kMlDsa87SignatureBytes, 1));

  struct Case {
    std::string_view name;
    std::vector<Transaction> copies;  // the longest a valid copy can be comes first
  };
  const std::vector<Case> cases = {
      {"ML-DSA-87: one length",
       {copy({signed_input("a", mldsa, Bytes(kMlDsa87SignatureBytes, 1)), signed_input("b", mldsa, Bytes(kMlDsa87SignatureBytes, 2))})}},
      {"Falcon-1024, key repeated",
       {copy({signed_input("a", falcon, Bytes(kFalcon1024MaxSignatureBytes, 1)),
              signed_input("b", falcon, Bytes(kFalcon1024MaxSignatureBytes, 2))}),
        copy({signed_input("a", falcon, Bytes(kFalcon1024MinSignatureBytes, 1)), signed_input("b", falcon, Bytes(1290, 2))})}},
      {"hybrid, tagged key",
       {copy({signed_input("a", hybrid_tagged, hybrid_sig(kFalcon1024MaxSignatureBytes))}),
        copy({signed_input("a", hybrid_tagged, hybrid_sig(kFalcon1024MinSignatureBytes))})}},
      // A note input's key is the signer's choice; a transparent key that repeats it is then a
      // back-reference on the wire or not.
      {"note input, any scheme",
       {copy({note(signed_input("n", hybrid_tagged, hybrid_sig(kFalcon1024MaxSignatureBytes))),
              signed_input("t", falcon, Bytes(kFalcon1024MaxSignatureBytes, 3))}),
        copy({note(signed_input("n", falcon, Bytes(kFalcon1024MinSignatureBytes, 1))), signed_input("t", falcon, Bytes(1300, 3))}),
        copy({note(signed_input("n", mldsa, Bytes(kMlDsa87SignatureBytes, 1))), signed_input("t", falcon, Bytes(2000, 3))})}},
      // Whoever signs picks each range proof's width; anyone can make a balance proof of any trace
      // length up to the longest a proof can declare.
      {"hidden outputs: range proofs of any width, balance proof of any trace length",
       {copy({owner}, {hidden(c1, testing::longest_range_proof(c1)), hidden(c2, testing::longest_range_proof(c2))},
             balance(testing::longest_balance_proof(ins, outs, 0, message.span(), kAirMaxTraceLen))),
        copy({owner}, proved(8, 128), balance(usual)),
        copy({owner}, proved(64, 32), balance(testing::longest_balance_proof(ins, outs, 0, message.span(), 1 << 12))),
        copy({owner}, proved(16, 8), balance(testing::longest_balance_proof(ins, outs, 0, message.span(), 16)))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transaction& longest = c.copies.front();
    EXPECT_EQ(longest.weight(), longest.encoded_len());
    for (const Transaction& copy : c.copies) {
      EXPECT_EQ(tx_id(copy), tx_id(longest));
      EXPECT_EQ(copy.weight(), longest.weight()) << "encoded " << copy.encoded_len();
      EXPECT_LE(copy.encoded_len(), copy.weight());
      // Decoded from the wire, as a peer's copy arrives.
      EXPECT_EQ(Transaction::from_bytes(copy.to_bytes())->first.weight(), longest.weight());
    }
  }
  // An input whose key names no scheme verifies nowhere, note input or not: it counts as carried.
  Fixture unknown_keys;
  for (TxInput& in : unknown_keys.inputs) in.public_key = Bytes(100, 0x55);
  unknown_keys.outputs = {transparent(5, "r")};
  unknown_keys.excess.reset();
  EXPECT_EQ(unknown_keys.build().weight(), unknown_keys.build().encoded_len());
  EXPECT_EQ(Transaction::coinbase(7, Amount(50), hash512("r"), Bytes{1, 2})->weight(),
            Transaction::coinbase(7, Amount(50), hash512("r"), Bytes{1, 2})->encoded_len());
}

// Each shape an output may take, built with the setters, against byte forms and digests laid out by
// an independent script: the rare fields behind their pointer are written, hashed and weighed as
// fields inline are, and come back from the wire as they went.
TEST(TransactionWire, OutputShapesMatchIndependentValues) {
  const Commitment commitment{hash512("commitment").bytes};
  const Hash512 note = hash512("note commitment");
  auto shaped = [](std::uint64_t amount, std::function<void(TxOutput&)> fields = {}) {
    TxOutput o = transparent(amount, "shaped");
    if (fields) fields(o);
    return o;
  };
  auto hide = [&](TxOutput& o) { o.set_commitment(commitment).set_range_proof(sample_range_proof(5)); };
  auto carry_note = [&](TxOutput& o) {
    o.set_kem_ciphertext(Bytes(40, 0x33)).set_pqc_commitment(note).set_encrypted_payload(Bytes(9, 0x44));
  };
  const std::map<std::string, TxOutput> shapes = {
      {"plain", shaped(5)},
      {"hidden amount", shaped(0, hide)},
      {"note", shaped(0, carry_note)},
      {"note with empty ciphertext and payload",
       shaped(0, [&](TxOutput& o) { o.set_kem_ciphertext(Bytes{}).set_pqc_commitment(note).set_encrypted_payload(Bytes{}); })},
      {"note commitment alone", shaped(7, [&](TxOutput& o) { o.set_pqc_commitment(note); })},
      {"hidden amount with note commitment", shaped(0, [&](TxOutput& o) { hide(o), o.set_pqc_commitment(note); })},
      {"every field", shaped(0, [&](TxOutput& o) { hide(o), carry_note(o); })},
  };
  const auto records = test_support::read_kv_records("testdata/tx/output_shapes_golden.txt");
  ASSERT_EQ(records.size(), shapes.size());
  for (const auto& g : records) {
    SCOPED_TRACE(g.at("name"));
    const TxOutput& output = shapes.at(g.at("name"));
    Bytes key(24);
    std::iota(key.begin(), key.end(), std::uint8_t{1});
    TxInput in = plain_input("shape-in", 0, key);
    in.signature = Bytes(10, 9);
    in.sequence = 0;
    const Transaction tx = *Transaction::create(3, {in}, {output, transparent(1, "plain")}, 42, std::nullopt);
    EXPECT_EQ(hex_encode(tx.to_bytes()), g.at("tx_wire"));
    EXPECT_EQ(tx.id().to_hex(), g.at("tx_id"));
    EXPECT_EQ(tx.sighash(0)->to_hex(), g.at("sighash0"));
    // The key names no scheme, so the signature counts as carried; a range proof counts at the
    // longest that verifies.
    const std::size_t proof = output.range_proof() ? output.range_proof()->encoded_size() : 0;
    EXPECT_EQ(tx.weight(), tx.encoded_len() - proof + (proof != 0 ? kRangeProofMaxEncodedSize : 0));

    const Bytes wire = *hex_decode(g.at("tx_wire"));
    auto back = Transaction::from_bytes(wire);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    const Transaction& decoded = back->first;
    EXPECT_EQ(back->second, wire.size());
    EXPECT_EQ(decoded, tx);
    EXPECT_EQ(decoded.outputs()[0], output);
    EXPECT_EQ(decoded.outputs()[0].is_plain(), output.is_plain());
    EXPECT_TRUE(decoded.outputs()[1].is_plain());
    EXPECT_EQ(decoded.to_bytes(), wire);
    EXPECT_EQ(decoded.id(), tx.id());
    EXPECT_EQ(decoded.sighash(0), tx.sighash(0));
    EXPECT_EQ(decoded.weight(), tx.weight());
    EXPECT_EQ(decoded.is_confidential(), output_hides_amount(output));
  }
}

// The rare fields are one block shared by an output's copies: a copy costs no copy of them, a change
// to one copy is never seen by another, and an output whose rare fields are all taken away is plain.
TEST(TxOutputFields, CopiesShareTheBlockAndNeverSeeEachOthersChanges) {
  TxOutput note = transparent(0, "note");
  note.set_kem_ciphertext(Bytes(1568, 0x33)).set_pqc_commitment(hash512("pqc")).set_encrypted_payload(Bytes{1, 2});
  ASSERT_FALSE(note.is_plain());
  const TxOutput kept = note;
  EXPECT_TRUE(kept.shares_fields_with(note));
  const Bytes* ciphertext = &*kept.kem_ciphertext();

  TxOutput changed = note;
  changed.set_encrypted_payload(Bytes{9});
  EXPECT_FALSE(changed.shares_fields_with(kept));
  EXPECT_EQ(changed.encrypted_payload(), Bytes{9});
  EXPECT_EQ(kept.encrypted_payload(), (Bytes{1, 2}));
  EXPECT_EQ(&*kept.kem_ciphertext(), ciphertext);  // the kept copy's block is the one it had
  EXPECT_EQ(kept, note);
  EXPECT_NE(changed, note);

  // Equal fields in two blocks are equal outputs; taking every rare field away leaves a plain one.
  TxOutput rebuilt = transparent(0, "note");
  rebuilt.set_pqc_commitment(hash512("pqc")).set_kem_ciphertext(Bytes(1568, 0x33)).set_encrypted_payload(Bytes{1, 2});
  EXPECT_FALSE(rebuilt.shares_fields_with(note));
  EXPECT_EQ(rebuilt, note);
  changed.set_kem_ciphertext(std::nullopt).set_pqc_commitment(std::nullopt).set_encrypted_payload(std::nullopt);
  EXPECT_TRUE(changed.is_plain());
  EXPECT_EQ(changed, transparent(0, "note"));
  EXPECT_FALSE(changed.kem_ciphertext().has_value());
  EXPECT_FALSE(changed.range_proof().has_value());

  // A range proof set on a copy stays off the others.
  TxOutput hidden = kept;
  hidden.set_commitment(Commitment{}).set_range_proof(sample_range_proof(2));
  EXPECT_FALSE(kept.commitment().has_value());
  EXPECT_FALSE(kept.range_proof().has_value());
  EXPECT_EQ(hidden.range_proof(), sample_range_proof(2));
  hidden.set_range_proof(std::nullopt);
  EXPECT_FALSE(hidden.range_proof().has_value());
  EXPECT_TRUE(hidden.commitment().has_value());
}

// Which changes move the identifier and which move input 0's signature hash.
TEST(TransactionDigests, FieldsCoveredByIdentifierAndSignatureHash) {
  const Fixture base;
  const Transaction tx0 = base.build();
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    bool moves_id, moves_sighash0;
  };
  const Case cases[] = {
      {"input 0 signature", [](Fixture& f) { f.inputs[0].signature[0] ^= 1; }, false, false},
      {"input 1 signature", [](Fixture& f) { f.inputs[1].signature.push_back(0); }, false, false},
      {"input 0 public key", [](Fixture& f) { f.inputs[0].public_key = flip_byte(f.inputs[0].public_key, 5); }, false, true},
      {"input 2 public key", [](Fixture& f) { f.inputs[2].public_key = flip_byte(f.inputs[2].public_key, 5); }, false, false},
      {"output range proof", [](Fixture& f) { f.outputs[0].set_range_proof(changed(f.outputs[0].range_proof(), [](RangeProof& p) { p.bits = 32; })); }, false, true},
      {"excess signature", [](Fixture& f) { f.excess->binding = hash512("otra"); }, false, false},
      {"excess signature dropped", [](Fixture& f) { f.excess.reset(); }, false, false},
      // A note input's leaf is signed; its siblings are not, since only one set verifies for a
      // signed leaf and anchor.
      {"merkle branch leaf", [](Fixture& f) { f.inputs[0].merkle_branch->leaf_index = 1; }, true, true},
      {"merkle branch siblings", [](Fixture& f) { f.inputs[0].merkle_branch->auth_path[3].bytes[0] ^= 1; }, true, false},
      {"sequence", [](Fixture& f) { f.inputs[3].sequence = 0; }, true, true},
      {"nullifier", [](Fixture& f) { f.inputs[0].nullifier->bytes[0] ^= 1; }, true, true},
      {"anchor root", [](Fixture& f) { f.inputs[0].anchor_root = hash512("x"); }, true, true},
      {"prev tx id", [](Fixture& f) { f.inputs[4].prev_tx_id = hash512("x"); }, true, true},
      {"output index", [](Fixture& f) { f.inputs[4].output_index = 99; }, true, true},
      {"lock time", [](Fixture& f) { ++f.lock_time; }, true, true},
      {"version", [](Fixture& f) { ++f.version; }, true, true},
      {"amount", [](Fixture& f) { f.outputs[3].amount = Amount(2); }, true, true},
      {"recipient", [](Fixture& f) { f.outputs[3].recipient = hash512("x"); }, true, true},
      {"commitment", [](Fixture& f) { f.outputs[0].set_commitment(changed(f.outputs[0].commitment(), [](Commitment& c) { c.bytes[0] ^= 1; })); }, true, true},
      {"kem ciphertext", [](Fixture& f) { f.outputs[1].set_kem_ciphertext(changed(f.outputs[1].kem_ciphertext(), [](Bytes& b) { b.push_back(0); })); }, true, true},
      {"pqc commitment", [](Fixture& f) { f.outputs[2].set_pqc_commitment(hash512("x")); }, true, true},
      {"encrypted payload", [](Fixture& f) { f.outputs[1].set_encrypted_payload(changed(f.outputs[1].encrypted_payload(), [](Bytes& b) { b.at(0) ^= 1; })); }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.change(f);
    Transaction tx = f.build();
    EXPECT_EQ(tx_id(tx) != tx_id(tx0), c.moves_id);
    EXPECT_EQ(*tx.sighash(0) != *tx0.sighash(0), c.moves_sighash0);
  }
}

TEST(TransactionDigests, SignatureHashPerInput) {
  Transaction tx = Fixture().build();
  EXPECT_NE(*tx.sighash(0), *tx.sighash(1));
  EXPECT_EQ(*tx.sighash(4), *tx_sighash(tx.version(), tx.inputs(), tx.outputs(), tx.lock_time(), 4));
  auto out = tx.sighash(5);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Índice de entrada 5 fuera de rango (total: 5)");

  // Before assembly, input 1 without a key signs with input 0's key: the same hash as after the
  // constructor copied the key in.
  Bytes k(16, 3);
  std::vector<TxInput> ins{plain_input("a", 0, k), plain_input("b", 1, {})};
  std::vector<TxOutput> outs{transparent(1, "r")};
  Hash512 before = *tx_sighash(1, ins, outs, 0, 1);
  Transaction built = *Transaction::create_transparent(1, ins, outs, 0);
  EXPECT_EQ(*built.sighash(1), before);
  ins[1].public_key = Bytes(16, 4);
  EXPECT_NE(*tx_sighash(1, ins, outs, 0, 1), before);
}

// Wire form, identifier and signature hashes of a transaction that uses every optional field and
// key back-references, and of a coinbase, laid out from scratch and hashed with b3sum by
// testdata/tx/digest_golden.py.
TEST(TransactionDigests, MatchIndependentlyComputedValues) {
  auto records = test_support::read_kv_records("testdata/tx/digest_golden.txt");
  ASSERT_EQ(records.size(), 1u);
  const auto& g = records[0];
  auto wire = hex_decode(g.at("tx_wire"));
  ASSERT_TRUE(wire.has_value());

  auto decoded = Transaction::from_bytes(*wire);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const Transaction& tx = decoded->first;
  EXPECT_EQ(decoded->second, wire->size());
  EXPECT_EQ(tx.to_bytes(), *wire);
  EXPECT_EQ(tx.encoded_len(), wire->size());
  EXPECT_EQ(tx_id(tx).to_hex(), g.at("tx_id"));
  // One sighasher serves every input, in the order validation asks.
  TxSighasher all(tx);
  for (std::uint64_t i = 0; i < tx.inputs().size(); ++i) {
    SCOPED_TRACE(i);
    auto h = tx.sighash(i);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->to_hex(), g.at(fmt::format("sighash{}", i)));
    EXPECT_EQ(all.sighash(i), h);
  }
  const std::uint64_t n = tx.inputs().size();
  // Input by input, in any order, the digests are those of the whole list, which is ready once every
  // input has been asked for.
  const Transaction lazy = decoded->first;
  const Transaction fresh = Transaction::from_bytes(*wire)->first;
  for (std::uint64_t i : {std::uint64_t{2}, std::uint64_t{0}, n - 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fresh.signature_digest(i).sighash.to_hex(), g.at(fmt::format("sighash{}", i)));
    EXPECT_EQ(fresh.signature_digest(i).check_key, lazy.input_digests()[i].check_key);
    EXPECT_EQ(fresh.signature_digest(i).key_hash, lazy.input_digests()[i].key_hash);
  }
  EXPECT_FALSE(fresh.input_digests_ready());
  for (std::uint64_t i = 0; i < n; ++i) (void)fresh.signature_digest(i);
  EXPECT_TRUE(fresh.input_digests_ready());
  EXPECT_TRUE(std::ranges::equal(fresh.input_digests(), lazy.input_digests(), [](const auto& a, const auto& b) {
    return a.sighash == b.sighash && a.key_hash == b.key_hash && a.check_key == b.check_key;
  }));
  // Out of order it starts its shared prefix over.
  for (std::uint64_t i = n; i-- > 0;) EXPECT_EQ(all.sighash(i)->to_hex(), g.at(fmt::format("sighash{}", i))) << i;
  EXPECT_EQ(all.sighash(n).error(), TxError::input_index_out_of_range(n, n));
  // The wallet signs from the parts, before the key fill: a keyless input signs with input 0's key.
  std::vector<TxInput> keyless = tx.inputs();
  keyless[3].public_key = SharedBytes();
  auto h3 = tx_sighash(tx.version(), keyless, tx.outputs(), tx.lock_time(), 3);
  ASSERT_TRUE(h3.has_value());
  EXPECT_EQ(h3->to_hex(), g.at("sighash3_keyless"));

  auto reward = Transaction::coinbase(7, Amount(*parse_u128("70192246188829643366")), hash512("miner"),
                                      as_bytes("veko-extra"));
  ASSERT_TRUE(reward.has_value());
  EXPECT_EQ(hex_encode(reward->to_bytes()), g.at("coinbase_wire"));
  EXPECT_EQ(reward->encoded_len(), reward->to_bytes().size());
  EXPECT_EQ(tx_id(*reward).to_hex(), g.at("coinbase_tx_id"));
}

// The digests validation reads are computed once per transaction and shared by its copies; they
// must be exactly what the direct computations give, for every input (shared keys, the input-0
// fill, a confidential input), whichever thread asks first.
TEST(TransactionDigests, InputDigestsAreTheDirectValuesSharedByCopies) {
  const Transaction tx = Fixture().build();
  auto expect_direct = [](const Transaction& t, std::span<const TxInputDigests> got) {
    ASSERT_EQ(got.size(), t.inputs().size());
    for (std::size_t j = 0; j < got.size(); ++j) {
      SCOPED_TRACE(j);
      const TxInput& in = t.inputs()[j];
      const Hash512 sighash = *tx_sighash(t.version(), t.inputs(), t.outputs(), t.lock_time(), j);
      EXPECT_EQ(got[j].sighash, sighash);
      EXPECT_EQ(got[j].key_hash, hash512(in.public_key));
      EXPECT_EQ(got[j].check_key, signature_check_key(sighash.span(), in.public_key, in.signature));
    }
  };
  EXPECT_FALSE(tx.input_digests_ready());
  // Many threads ask at once: one computes, every one reads the same values.
  const Transaction copy = tx;
  std::vector<std::span<const TxInputDigests>> seen(8);
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = (i % 2 == 0 ? tx : copy).input_digests(); });
    }
    for (auto& t : threads) t.join();
  }
  for (const auto& s : seen) EXPECT_EQ(s.data(), seen[0].data());
  expect_direct(tx, seen[0]);
  EXPECT_TRUE(copy.input_digests_ready());
  EXPECT_EQ(copy.id(), hash512_tagged(kTxTag, tx_id_preimage(tx)));

  // A transaction decoded from the same bytes is equal but computes its own.
  const Transaction decoded = Transaction::from_bytes(tx.to_bytes())->first;
  EXPECT_EQ(decoded, tx);
  EXPECT_FALSE(decoded.input_digests_ready());
  expect_direct(decoded, decoded.input_digests());

  // A transaction differing in one signature differs only in that input's check key.
  Fixture f;
  f.inputs[2].signature[0] ^= 1;
  const Transaction other = f.build();
  EXPECT_NE(other, tx);
  EXPECT_EQ(other.id(), tx.id());
  expect_direct(other, other.input_digests());
  EXPECT_NE(other.input_digests()[2].check_key, tx.input_digests()[2].check_key);
  EXPECT_EQ(other.input_digests()[1].check_key, tx.input_digests()[1].check_key);

  // Moved from, a transaction is empty and the copy it shared its body with is untouched.
  Transaction moved = copy;
  const Transaction taken = std::move(moved);
  EXPECT_TRUE(moved.inputs().empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(moved.input_digests().empty());
  EXPECT_EQ(taken, tx);
  expect_direct(copy, copy.input_digests());
}

TEST(TransactionCoinbase, GenesisCoinbaseMatchesIndependentValue) {
  const std::string extra = "Veko Cluster Genesis: Maxima Criptografia, Redundancia BFT, Cero Look-Ahead Bias";
  ASSERT_EQ(extra.size(), 80u);
  auto tx = Transaction::coinbase(0, Amount(0), hash512("veko_genesis_brenmar_cluster"), as_bytes(extra));
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->to_bytes().size(), 277u);
  EXPECT_EQ(tx_id(*tx).to_hex(),
            "d005edf76dd8bb73ce244271f72cf8d30c72801d177f7f809f7371d477f36a3c"
            "68c06e7f856bbd5e20de67eac6d29b19b5c9cfe5b99feeee7fa994b763ce3316");
}

TEST(TransactionCoinbase, BuilderShape) {
  auto tx = *Transaction::coinbase(5, Amount(1000), hash512("r"), Bytes(14, 0xEE));
  const TxInput& in = tx.inputs()[0];
  ASSERT_EQ(in.signature.size(), 22u);
  EXPECT_EQ(Bytes(in.signature.begin(), in.signature.begin() + 8), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(tx.lock_time(), 5u);
  EXPECT_EQ(tx.version(), 1u);
  EXPECT_EQ(in.sequence, 0xFFFFFFFFu);
  EXPECT_TRUE(in.public_key.empty());
  EXPECT_TRUE(TxInput::is_coinbase_input(in, tx.inputs().size()));
  EXPECT_FALSE(tx.is_confidential());
}

TEST(Transaction, ConfidentialityAndOutPointText) {
  Fixture f;
  EXPECT_TRUE(f.build().is_confidential());
  f.excess.reset();
  f.outputs.erase(f.outputs.begin());  // the committed output
  EXPECT_TRUE(f.build().is_confidential());  // the note with kem + pqc commitment
  f.outputs.erase(f.outputs.begin());
  // Inputs with nullifiers and a lone pqc commitment do not make it confidential.
  EXPECT_FALSE(f.build().is_confidential());

  OutPoint op{Hash512::zero(), 3};
  EXPECT_EQ(op.to_string(), std::string(128, '0') + ":3");
  EXPECT_EQ(fmt::format("{}", op).size(), 130u);
}

}  // namespace
}  // namespace veko
