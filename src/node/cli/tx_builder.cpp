#include "node/cli/tx_builder.hpp"

#include <vector>

#include <fmt/format.h>

#include "wallet/wallet.hpp"

namespace veko {

std::expected<Transaction, std::string> build_transaction(const UnlockedWallet& wallet, std::span<const WalletUtxo> utxos,
                                                          const Hash512& destination, Amount amount, Amount fee) {
  if (amount == Amount{}) return std::unexpected("El monto a enviar debe ser mayor que cero");
  if (destination.is_zero()) return std::unexpected("La dirección de destino no puede ser nula (0x00..00)");
  if (utxos.empty()) return std::unexpected("No hay UTXOs disponibles para financiar la transacción");

  auto needed = amount.checked_add(fee);
  if (!needed) return std::unexpected(fmt::format("Desbordamiento al calcular total necesario: {}", needed.error().message()));

  Amount total;
  std::vector<const WalletUtxo*> taken;
  for (const WalletUtxo& u : utxos) {
    // An output listed at 0 hides its amount behind a commitment: spending it needs a balance proof
    // this wallet does not make, and a transfer that spent it would be refused.
    if (u.amount == Amount{}) continue;
    auto sum = total.checked_add(u.amount);
    if (!sum) return std::unexpected(fmt::format("Desbordamiento al acumular entradas: {}", sum.error().message()));
    total = *sum;
    taken.push_back(&u);
    if (total >= *needed) break;
  }
  if (total < *needed)
    return std::unexpected(fmt::format("Saldo insuficiente: requerido {} (monto + comisión), disponible {}", *needed, total));
  if (taken.size() > kMaxSignedInputs)
    return std::unexpected(fmt::format("La transacción necesitaría {} entradas; el máximo es {}", taken.size(), kMaxSignedInputs));

  // Plain outputs: an amount and a recipient, nothing confidential.
  std::vector<TxOutput> outputs;
  auto pay = [&outputs](Amount value, const Hash512& to) {
    TxOutput& o = outputs.emplace_back();
    o.amount = value;
    o.recipient = to;
  };
  pay(amount, destination);
  if (total > *needed) pay(Amount(total.brenmar - needed->brenmar), wallet.address);

  // Transparent inputs: the outpoint, the wallet's key, no nullifier, anchor or branch; unsigned yet.
  std::vector<TxInput> inputs;
  inputs.reserve(taken.size());
  for (const WalletUtxo* u : taken) {
    TxInput& in = inputs.emplace_back();
    in.prev_tx_id = u->tx_id;
    in.output_index = u->index;
    in.public_key = wallet.public_key;
    in.sequence = kTransferSequence;
  }

  // Each signature hash covers every input's outpoint and the signed input's key but no signature,
  // so all of them are taken from the unsigned inputs (the shared bytes laid out once, not once per
  // input) before the first signature is written.
  std::vector<Hash512> digests;
  digests.reserve(inputs.size());
  {
    TxSighasher hasher(kTransferVersion, inputs, outputs, 0);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      auto digest = hasher.sighash(i);
      if (!digest) return std::unexpected(fmt::format("Error al calcular sighash para entrada {}: {}", i, digest.error().message()));
      digests.push_back(*digest);
    }
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto signature = wallet_sign(wallet, digests[i].span());
    if (!signature) return std::unexpected(fmt::format("Error al firmar entrada {}: {}", i, signature.error().message()));
    inputs[i].signature = std::move(*signature);
  }

  auto tx = Transaction::create_transparent(kTransferVersion, std::move(inputs), std::move(outputs), 0);
  if (!tx) return std::unexpected(fmt::format("Fallo al validar estructura de transacción: {}", tx.error().message()));
  return std::move(*tx);
}

}  // namespace veko
