#include "node/cli/tx_builder.hpp"

#include <vector>

#include <fmt/format.h>

#include "crypto-pqc/signature.hpp"
#include "mempool/mempool.hpp"
#include "wallet/keystore.hpp"
#include "wallet/wallet.hpp"

namespace veko {

namespace {

std::size_t longest_signature(std::uint8_t scheme) {
  switch (scheme) {
    case kWalletSchemeMlDsa87:
      return kMlDsa87SignatureBytes;
    case kWalletSchemeFalcon1024:
      return kFalcon1024MaxSignatureBytes;
    default:
      return kHybridSignatureHeaderBytes + kMlDsa87SignatureBytes + kFalcon1024MaxSignatureBytes;
  }
}

// A transfer of `n` of the wallet's inputs as the pool and the block builder weigh it.
bool transfer_fits(const UnlockedWallet& wallet, std::size_t n) {
  TxInput in;
  in.public_key = wallet.public_key;
  in.sequence = kTransferSequence;
  in.signature = Bytes(longest_signature(wallet.scheme), 0);
  std::vector<TxInput> inputs(n, in);
  for (std::size_t i = 0; i < n; ++i) inputs[i].output_index = static_cast<std::uint32_t>(i);
  TxOutput out;
  out.amount = Amount(1);
  out.recipient = wallet.address;
  auto probe = Transaction::create_transparent(kTransferVersion, std::move(inputs), {out, out}, 0);
  return probe && probe->weight() <= kBlockWeightLimit && Mempool::check_signature_hash_work(*probe).has_value();
}

}  // namespace

std::size_t max_transfer_inputs(const UnlockedWallet& wallet) {
  // Every input carries its signature, so no transfer of more inputs than this fits a block.
  std::size_t fits = 0;
  std::size_t too_many = kBlockWeightLimit / longest_signature(wallet.scheme) + 1;
  while (too_many - fits > 1) {
    const std::size_t mid = fits + (too_many - fits) / 2;
    (transfer_fits(wallet, mid) ? fits : too_many) = mid;
  }
  return fits;
}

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
  // One probe of the transfer's own size; the bound itself only for a transfer past it.
  if (!transfer_fits(wallet, taken.size())) {
    const std::size_t most = max_transfer_inputs(wallet);
    Amount reach;
    for (std::size_t i = 0; i < most; ++i) reach = Amount(reach.brenmar + taken[i]->amount.brenmar);  // below total
    const Amount sendable(reach > fee ? reach.brenmar - fee.brenmar : 0);
    return std::unexpected(fmt::format(fmt::runtime(kTooManyInputsText), taken.size(), most, sendable));
  }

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
