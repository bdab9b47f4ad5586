/*
 * Tests the ZK error type and two helpers that go with it. Each error kind's display text is
 * checked three ways: its kind tag, message() and fmt formatting. Commitment parsing from a byte
 * slice must accept exactly 64 bytes and reject other lengths with a serialization error that
 * names the length. PqcNullifier's debug text is checked, and so is its use as an unordered_set
 * key.
 */
#include "crypto-zk/zk_error.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace veko {
namespace {

TEST(ZkError, DisplayTexts) {
  struct Case {
    ZkError err;
    std::string_view want;
  };
  // The cases are listed in the same order as ZkError::Kind, so each case's array index doubles as
  // its expected kind value.
  const Case cases[] = {
      {ZkError::invalid_ristretto_point(), "Punto Ristretto255 inválido para compromiso de Pedersen"},
      {ZkError::balance_mismatch(),
       "Discrepancia en la suma de compromisos de balance: entradas != salidas + comisión"},
      {ZkError::invalid_excess_signature(), "Firma de exceso Schnorr inválida sobre el generador de cegado H"},
      {ZkError::range_proof("Rango de bits fuera de límites"),
       "Prueba de rango inválida: Rango de bits fuera de límites"},
      {ZkError::serialization("FriProof truncado"), "Error de serialización ZK: FriProof truncado"},
      {ZkError::accumulator_full(), "Árbol acumulador de compromisos saturado (capacidad máxima alcanzada)"},
      {ZkError::leaf_not_found(7), "Hoja con índice 7 no encontrada en el árbol acumulador"},
      {ZkError::invalid_membership_proof(), "Prueba de pertenencia Merkle post-cuántica inválida"},
      {ZkError::unknown_anchor_root(), "Raíz de ancla del acumulador expirada o no reconocida en consenso"},
      {ZkError::invalid_nullifier("repetido"), "Nullifier post-cuántico inválido: repetido"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // SCOPED_TRACE(i) tags any failure with the case index, so a mismatch names the error it came
    // from.
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].err.kind()), i);  // tags follow the declared order
    EXPECT_EQ(cases[i].err.message(), cases[i].want);
    // The fmt formatter must give exactly the same text as message(), not a decorated form.
    EXPECT_EQ(fmt::format("{}", cases[i].err), cases[i].want);
  }
}

TEST(CommitmentFromSlice, CopiesExactly64BytesAndNamesOtherLengths) {
  Bytes b(64);
  // i * 3 makes every byte distinct (0, 3, 6, ...), so a shifted or partial copy would not equal
  // b.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 3);
  auto c = commitment_from_slice(b);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(to_bytes(c->span()), b);

  // These lengths are empty, one short and one long. Each must fail, and the nested message must
  // report the actual length, e.g. "se encontraron 63".
  for (std::size_t len : {0, 63, 65}) {
    SCOPED_TRACE(len);
    auto bad = commitment_from_slice(Bytes(len, 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), ZkError::Kind::kSerializationError);
    EXPECT_EQ(bad.error().message(),
              fmt::format("Error de serialización ZK: Compromiso ZK inválido: Longitud de hash inválida: se "
                          "esperaban 64 bytes, se encontraron {}",
                          len));
  }
}

TEST(PqcNullifier, DebugFormAndHashSetKey) {
  PqcNullifier zero;
  // debug() prints the 64 bytes as 128 hex digits inside the prefix; a default-constructed
  // nullifier gives the text shown.
  EXPECT_EQ(zero.debug(), "PqcNullifier(" + std::string(128, '0') + ")");
  PqcNullifier other;
  // Byte 63 is printed last, so setting it changes only the final two digits to "ab".
  other.bytes[63] = 0xab;
  EXPECT_EQ(other.debug(), "PqcNullifier(" + std::string(126, '0') + "ab)");
  // zero is listed twice; the equal copy collapses, so the set holds two keys.
  std::unordered_set<PqcNullifier> set{zero, other, zero};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace veko
