/*
 * Renders a LedgerError as a Spanish message. Each kind reads only the payload fields its factory
 * filled: the outpoint, the two amounts through format_u128, the numbers, the hash or the text.
 */
#include "ledger/ledger_error.hpp"

#include <fmt/format.h>

namespace veko {

std::string LedgerError::message() const {
  switch (kind_) {
    case Kind::kUtxoNotFound:
      // The outpoint is printed through its own fmt formatter.
      return fmt::format("UTXO no encontrado o ya consumido: {}", outpoint_);
    case Kind::kDoubleSpend:
      return fmt::format("Intento de doble gasto detectado para el outpoint: {}", outpoint_);
    case Kind::kInsufficientFunds:
      // a_[0] is the inputs' total and a_[1] the outputs', in the order insufficient_funds stores
      // them.
      return fmt::format("Fondos insuficientes: entradas ({}) < salidas ({})", format_u128(a_[0]), format_u128(a_[1]));
    case Kind::kInvalidFee:
      return "Cálculo de comisiones inválido";
    case Kind::kExcessiveSubsidy:
      return fmt::format("Subsidio de bloque no permitido: reclamado ({}) > permitido ({})", format_u128(a_[0]),
                         format_u128(a_[1]));
    case Kind::kPublicKeyMismatch:
      return "La clave pública no coincide con el hash del destinatario del UTXO";
    case Kind::kSignatureFailure:
      return fmt::format("Fallo de firma criptográfica post-cuántica: {}", text_);
    case Kind::kImmatureCoinbase:
      // For example, created 100, current 150 and maturity 100 reads "creado en #100, actual #150,
      // madurez requerida: 100".
      return fmt::format("Coinbase inmaduro: creado en #{}, actual #{}, madurez requerida: {}", n_[0], n_[1], n_[2]);
    case Kind::kCoinbaseRule:
      return "Regla de coinbase de bloque violada (debe haber exactamente un coinbase al inicio)";
    case Kind::kZkFailure:
      return fmt::format("Fallo de verificación Zero-Knowledge confidencial: {}", text_);
    case Kind::kMonetary:
      return fmt::format("Error monetario en subsidio o emisión: {}", text_);
    case Kind::kNullifierSpent:
      // For this kind, hash_ holds the nullifier's bytes, which are shown inside the
      // PqcNullifier(...) wrapper.
      return fmt::format("Doble gasto post-cuántico detectado: el Nullifier PqcNullifier({}) ya fue gastado", hash_);
    case Kind::kInvalidMembershipProof:
      return fmt::format("Prueba de pertenencia en acumulador post-cuántico inválida: {}", text_);
    case Kind::kUnknownAnchor:
      return fmt::format("Raíz ancla del acumulador {} desconocida o expirada en el historial de consenso", hash_);
    case Kind::kPrivacyPolicy:
      return "Rechazo de política: la transacción viola la privacidad estricta forzosa (100% confidencial)";
    case Kind::kAccountNotFound:
      return fmt::format("Cuenta no encontrada en el estado consolidado: {}", hash_);
    case Kind::kInsufficientBalance:
      return fmt::format("Saldo insuficiente en cuenta: disponible {}, requerido {}", format_u128(a_[0]),
                         format_u128(a_[1]));
    case Kind::kInvalidNonce:
      // n_[0] is the expected nonce and n_[1] the received one.
      return fmt::format("Nonce de transacción en cuenta inválido: esperado {}, recibido {}", n_[0], n_[1]);
    case Kind::kBalanceOverflow:
      return "Desbordamiento aritmético en saldo de cuenta consolidada";
    case Kind::kAccountSerialization:
      return fmt::format("Error de serialización de cuenta: {}", text_);
    case Kind::kTimeLocked:
      // The lock time comes first and the current height second, matching time_locked's arguments.
      return fmt::format("Transacción bloqueada por tiempo: lock_time #{} > altura actual #{}", n_[0], n_[1]);
  }
  // Reached only by a kind value outside the enumerators, since every enumerator has its case
  // above; it yields an empty message.
  return {};
}

}  // namespace veko
