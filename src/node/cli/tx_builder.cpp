#include "node/cli/tx_builder.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "crypto-pqc/signature.hpp"
#include "mempool/dust.hpp"
#include "mempool/mempool.hpp"
#include "network/service/server.hpp"
#include "rpc/params.hpp"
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

// Whether a block's regular transactions may hold `tx` at all: the pool's, the block builder's and
// every validator's weight rule, in one place (a signature counts at its scheme's longest).
bool fits_a_block(const Transaction& tx) { return Mempool::check_weight(tx).has_value(); }

// The most bytes a transfer may take on its other ways to a block: the node's JSON-RPC reads at most
// kMaxHexParamChars hexadecimal digits of a transaction, and peers relay none larger than
// kMaxGossipTxBytes (a transfer that only the wallet's own node held would wait for that node's turn
// to propose, every other validator's proposals leaving it out).
constexpr std::uint64_t kMaxSubmittedBytes = std::min<std::uint64_t>(kMaxHexParamChars / 2, kMaxGossipTxBytes);

// A transfer of `n` of the wallet's inputs, every signature as long as its scheme makes one, as the
// JSON-RPC, the peers, the pool and the block builder weigh it.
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
  return probe && probe->encoded_len() <= kMaxSubmittedBytes && fits_a_block(*probe) &&
         Mempool::check_signature_hash_work(*probe).has_value();
}

// The dust threshold of the pool the wallet's own node runs (its default lowest fee rate).
u128 wallet_dust_threshold() { return dust_threshold(MempoolConfig{}.min_fee_rate); }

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

TransferReach transfer_reach(std::span<const WalletUtxo> utxos, std::size_t most, Amount fee) {
  u128 sum = 0;
  std::size_t taken = 0;
  for (const WalletUtxo& u : utxos) {
    if (taken == most) break;
    if (u.amount == Amount{}) continue;
    sum = u.amount.brenmar > kU128Max - sum ? kU128Max : sum + u.amount.brenmar;
    ++taken;
  }
  TransferReach reach{taken, Amount(sum), std::nullopt};
  if (sum > fee.brenmar && sum - fee.brenmar >= wallet_dust_threshold()) reach.sendable = Amount(sum - fee.brenmar);
  return reach;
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
    const TransferReach reach = transfer_reach(utxos, most, fee);
    if (reach.sendable) {
      return std::unexpected(fmt::format(fmt::runtime(kTooManyInputsText), taken.size(), most, *reach.sendable));
    }
    return std::unexpected(fmt::format(fmt::runtime(kNothingSendableText), taken.size(), most, reach.count, reach.sum));
  }

  // Plain outputs: an amount and a recipient, nothing confidential.
  std::vector<TxOutput> outputs;
  auto pay = [&outputs](Amount value, const Hash512& to) {
    TxOutput& o = outputs.emplace_back();
    o.amount = value;
    o.recipient = to;
  };
  pay(amount, destination);
  // Change worth less than the pool's dust threshold would have the pool refuse the transfer, and
  // would cost more to spend than it holds: it goes to the fee instead.
  if (const u128 change = total.brenmar - needed->brenmar; change >= wallet_dust_threshold()) {
    pay(Amount(change), wallet.address);
  }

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
