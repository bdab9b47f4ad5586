/*
 * Tests the Spanish display text of every ConsensusError kind, and the conversions from storage,
 * mempool and QC-verification errors. It also checks that message() and fmt formatting give the
 * same string.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "consensus/consensus_error.hpp"

namespace veko {
namespace {

// Sets all 64 bytes to one value, so the hash's hexadecimal text is that byte's two digits
// repeated.
Hash512 filled(std::uint8_t byte) {
  Hash512 h;
  h.bytes.fill(byte);
  return h;
}

// Repeats a two-digit pair 64 times, giving the 128 digits expected for a hash made by filled. For
// example, hex_of("ab") is the text expected for filled(0xab).
std::string hex_of(const char* pair) {
  std::string s;
  for (int i = 0; i < 64; ++i) s += pair;
  return s;
}

TEST(ConsensusError, DisplayTextsInVariantOrder) {
  using K = ConsensusError::Kind;
  struct Case {
    ConsensusError error;
    K kind;
    std::string text;
  };
  // Cases must be listed in Kind order, because the loop checks that the i-th case's kind casts to
  // i.
  const std::vector<Case> cases = {
      {ConsensusError::invalid_proposal("sin coinbase"), K::kInvalidProposal, "Propuesta BFT inválida: sin coinbase"},
      {ConsensusError::stale_view(4, 9), K::kStaleView, "Vista atrasada: propuesta (4) < vista actual (9)"},
      {ConsensusError::safe_node_violation("x"), K::kSafeNodeViolation, "Violación de regla SafeNode BFT: x"},
      {ConsensusError::invalid_qc(ConsensusTypesError::insufficient_quorum(2, 3)), K::kInvalidQc,
       "Certificado QC inválido: Quórum insuficiente: peso acumulado 2 < requerido 3"},
      {ConsensusError::double_vote(filled(0xab)), K::kDoubleVote,
       "Intento de doble voto por el validador: " + hex_of("ab")},
      {ConsensusError::unauthorized_leader(filled(0x01), filled(0xfe)), K::kUnauthorizedLeader,
       "Líder no autorizado: se esperaba " + hex_of("01") + ", propuso " + hex_of("fe")},
      {ConsensusError::ledger("gasto doble"), K::kLedger, "Error en el libro mayor UTXO durante consenso: gasto doble"},
      {ConsensusError::cr_list("lista"), K::kCrList, "Error de censura en crList: lista"},
      {ConsensusError::threshold("umbral"), K::kThreshold, "Error de criptografía por umbral en consenso: umbral"},
      {ConsensusError::zero_knowledge("rango"), K::kZeroKnowledge, "Error de prueba Zero-Knowledge en consenso: rango"},
      {ConsensusError::persistence("disco"), K::kPersistence, "Error de persistencia del consenso: disco"},
  };
  // Pins the table at 11 entries, one per kind, so the index-to-kind check below covers every
  // position.
  ASSERT_EQ(cases.size(), 11u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].text);
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
    // The fmt formatter must produce exactly message(), so logs and returned errors read the same.
    EXPECT_EQ(fmt::format("{}", cases[i].error), cases[i].text);
  }
}

TEST(ConsensusError, ConversionsCarryTheSourceText) {
  // Only the description reaches the expected text; the error code from std::errc does not appear
  // in it.
  auto storage = StorageError::io(std::make_error_code(std::errc::no_space_on_device), "No queda espacio");
  // from_storage puts the persistence prefix in front of the storage error's own full text.
  auto persistence = ConsensusError::from_storage(storage);
  EXPECT_EQ(persistence.kind(), ConsensusError::Kind::kPersistence);
  EXPECT_EQ(persistence.message(),
            "Error de persistencia del consenso: Error de E/S en almacenamiento: No queda espacio");

  auto mempool = ConsensusError::from_mempool("Mempool llena");
  // Mempool failures are reported under kCrList, not under a kind of their own.
  EXPECT_EQ(mempool.kind(), ConsensusError::Kind::kCrList);
  EXPECT_EQ(mempool.message(), "Error de censura en crList: Mempool llena");

  // The verification error is kept whole, not only its text.
  auto inner = ConsensusTypesError::unknown_validator(filled(0x5c));
  auto wrapped = ConsensusError::invalid_qc(inner);
  ASSERT_TRUE(wrapped.qc_error().has_value());
  EXPECT_EQ(*wrapped.qc_error(), inner);
  EXPECT_EQ(wrapped.message(), "Certificado QC inválido: Validador desconocido: " + hex_of("5c"));
}

}  // namespace
}  // namespace veko
