/*
 * Gives each ZkError kind its display text, builds a Commitment from a raw byte slice, and renders
 * a nullifier for debugging.
 */
#include "crypto-zk/zk_error.hpp"

#include "common/hex.hpp"

namespace veko {

std::string ZkError::message() const {
  // Only RangeProof, SerializationError and InvalidNullifier append the inner text, and
  // LeafNotFound shows its index. The other kinds have fixed texts.
  switch (kind_) {
    case Kind::kInvalidRistrettoPoint:
      return "Punto Ristretto255 inválido para compromiso de Pedersen";
    case Kind::kBalanceMismatch:
      return "Discrepancia en la suma de compromisos de balance: entradas != salidas + comisión";
    case Kind::kInvalidExcessSignature:
      return "Firma de exceso Schnorr inválida sobre el generador de cegado H";
    case Kind::kRangeProof:
      return "Prueba de rango inválida: " + text_;
    case Kind::kSerializationError:
      return "Error de serialización ZK: " + text_;
    case Kind::kAccumulatorFull:
      return "Árbol acumulador de compromisos saturado (capacidad máxima alcanzada)";
    case Kind::kLeafNotFound:
      return fmt::format("Hoja con índice {} no encontrada en el árbol acumulador", index_);
    case Kind::kInvalidMembershipProof:
      return "Prueba de pertenencia Merkle post-cuántica inválida";
    case Kind::kUnknownAnchorRoot:
      return "Raíz de ancla del acumulador expirada o no reconocida en consenso";
    case Kind::kInvalidNullifier:
      return "Nullifier post-cuántico inválido: " + text_;
  }
  // Reached only for a Kind value outside the listed enumerators, which yields an empty message.
  return {};
}

std::expected<Commitment, ZkError> commitment_from_slice(ByteSpan bytes) {
  auto h = Hash512::from_slice(bytes);
  // The length error from Hash512::from_slice is kept as the inner text of a SerializationError.
  if (!h) return std::unexpected(ZkError::serialization("Compromiso ZK inválido: " + h.error().message()));
  return Commitment::from_hash(*h);
}

std::string PqcNullifier::debug() const { return "PqcNullifier(" + hex_encode(bytes) + ")"; }

}  // namespace veko
