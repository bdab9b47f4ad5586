#pragma once
// The transfer builder of `wallet send`: a signed, transparent transaction that pays an amount to a
// destination from a wallet's unspent outputs, with change back to the wallet.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "crypto-hash/hash512.hpp"
#include "tx/transaction.hpp"
#include "types/amount.hpp"
#include "wallet/protect.hpp"

namespace veko {

// One spendable output as a node reported it.
struct WalletUtxo {
  Hash512 tx_id;
  std::uint32_t index = 0;
  Amount amount;
  bool operator==(const WalletUtxo&) const = default;
};

// Takes outputs first fit in the list's order until they cover amount + fee; pays the amount to the
// destination, then the change to the wallet's own address when it is at least the pool's dust
// threshold (a smaller change goes to the fee: the pool would refuse it, and spending it would cost
// more than it holds), and signs every input with the wallet's key over its signature hash. The fee
// is what no output claims. An output listed at 0 is passed over: its amount is hidden behind a
// commitment, which a transparent transfer cannot spend.
//
// The list is taken as reported: it is neither sorted nor checked for repeats or ownership, and the
// amounts are the node's word. They must be, since the signature hash does not cover the amounts of
// the outputs spent; `wallet send` therefore asks only its own node (loopback) or an onion address.
//
// Errors, checked in this order: "El monto a enviar debe ser mayor que cero", "La dirección de
// destino no puede ser nula (0x00..00)", "No hay UTXOs disponibles para financiar la transacción",
// "Desbordamiento al calcular total necesario: {}", "Desbordamiento al acumular entradas: {}",
// "Saldo insuficiente: requerido {} (monto + comisión), disponible {}", kTooManyInputsText or
// kNothingSendableText (past max_transfer_inputs), "Error al calcular sighash para entrada {}: {}",
// "Error al firmar entrada {}: {}", "Fallo al validar estructura de transacción: {}". Inputs are
// counted from 0.
[[nodiscard]] std::expected<Transaction, std::string> build_transaction(const UnlockedWallet& wallet,
                                                                        std::span<const WalletUtxo> utxos,
                                                                        const Hash512& destination, Amount amount,
                                                                        Amount fee);

inline constexpr std::uint32_t kTransferVersion = 1;
inline constexpr std::uint32_t kTransferSequence = 0xFFFFFFFF;
// The most outputs `wallet send` reads from a node's list, as many as a node lists.
inline constexpr std::size_t kMaxUtxosRead = 4096;

// The most inputs one transfer of this wallet may spend: the most whose transfer (two plain outputs,
// every signature as long as the wallet's scheme makes one) passes every limit on its way to a
// block: the node's JSON-RPC (kMaxHexParamChars hexadecimal digits), the peers' relay
// (kMaxGossipTxBytes), the pool (its bound on the bytes the signature hashes cover) and a block (its
// weight limit). About 420 for ML-DSA-87, 930 for Falcon-1024 and 290 for the hybrid; a transfer past
// it would be refused by the node, reach no other validator or wait in no block.
std::size_t max_transfer_inputs(const UnlockedWallet& wallet);

// What the first `most` entries of `utxos` with an amount hold together (the entries listed at 0
// passed over, as the builder does), saturating; and the most one transfer spending them can send:
// that sum less the fee, or nothing when that is below the pool's dust threshold (no such transfer
// would be taken). Sending `sendable` to the wallet's own address consolidates those outputs into
// one, with exactly `most` inputs or as many as the list has.
struct TransferReach {
  std::size_t count = 0;  // the entries summed
  Amount sum;
  std::optional<Amount> sendable;
};
TransferReach transfer_reach(std::span<const WalletUtxo> utxos, std::size_t most, Amount fee);

// Past max_transfer_inputs: the inputs needed, the bound, and the sendable amount of transfer_reach,
// which is also a consolidating transfer to the wallet's own address.
inline constexpr std::string_view kTooManyInputsText =
    "La transacción necesitaría {} entradas; el máximo es {}. Envía como mucho {} o consolida antes "
    "tus salidas enviándote esa cantidad a tu propia dirección";
// Past max_transfer_inputs when transfer_reach has nothing sendable: the inputs needed, the bound,
// and the count and sum of transfer_reach, which do not pay the fee and an amount the pool takes.
inline constexpr std::string_view kNothingSendableText =
    "La transacción necesitaría {} entradas; el máximo es {}, y las {} primeras salidas de la lista suman "
    "{}: no alcanzan para la comisión y un monto que la red acepte";

}  // namespace veko
