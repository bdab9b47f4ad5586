// Builds the data directory the method tests query, the way a node makes one: run after
// `veko-node init DIR`, it produces blocks 1 to 103 through the node service (one validator, key
// seed 1, that leads every view; each block pays it the subsidy), with two transfers of the
// validator's to the payee in block 103. Then it prunes the body of height 1, removes the height
// index of 60 and writes the staking snapshot a validator daemon keeps. It prints one JSON object
// with what the tests need to know: addresses, the ids of block 103 and a signed transfer that is
// valid at the tip but in no block.
// Usage: rpc_fixture DIR

#include <cstdio>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "node/cluster/files/genesis.hpp"
#include "node/cluster/standalone/node_service.hpp"
#include "staking/staking_pool.hpp"
#include "storage/block_store.hpp"
#include "storage/staking_snapshot.hpp"
#include "storage/utxo_store.hpp"

namespace veko {
namespace {

constexpr std::uint64_t kTip = 103;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "rpc_fixture: {}\n", what);
  std::exit(1);
}

template <typename T, typename E>
T must(std::expected<T, E> value, std::string_view what) {
  if (!value) die(what);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

TxOutput pay(const Hash512& to, u128 amount) {
  TxOutput o;
  o.amount = Amount(amount);
  o.recipient = to;
  return o;
}

// Spends output 0 of `prev` (worth `amount`) into `to_payee` for the payee and the rest less
// `fee` back to the owner.
Transaction transfer(const MlDsa87KeyPair& owner, const Hash512& owner_address, const Hash512& prev, u128 amount,
                     const Hash512& payee, u128 to_payee, u128 fee) {
  TxInput in;
  in.prev_tx_id = prev;
  in.output_index = 0;
  in.public_key = owner.public_key().to_bytes();
  std::vector<TxInput> inputs{in};
  std::vector<TxOutput> outputs{pay(payee, to_payee), pay(owner_address, amount - to_payee - fee)};
  const Hash512 digest = must(tx_sighash(1, inputs, outputs, 0, 0), "sighash");
  inputs[0].signature = must(owner.sign(digest.span()), "firma");
  return must(Transaction::create_transparent(1, std::move(inputs), std::move(outputs), 0), "transacción");
}

int run(const std::filesystem::path& dir) {
  MlDsa87KeyPair key = must(MlDsa87KeyPair::from_seed(Bytes(32, 1)), "clave");
  const MlDsa87KeyPair signer = key.copy();
  Bytes public_key = key.public_key().to_bytes();
  const Hash512 miner = hash512(public_key);
  Hash512 payee;
  payee.bytes.fill(0xB1);
  const ValidatorSet committee = must(validator_set_new({Validator{public_key, miner, 1}}), "comité");

  NodeService service =
      must(node_service_new(must(Storage::open(dir), "directorio"), committee, std::move(key), kNodeEmissionHorizon),
           "servicio");
  std::vector<Block> blocks;
  for (std::uint64_t h = 1; h <= kTip; ++h) {
    std::vector<Transaction> extra;
    if (h == kTip) {
      for (std::size_t spent : {0, 1}) {
        const Transaction& cb = blocks[spent].coinbase();
        extra.push_back(transfer(signer, miner, tx_id(cb), cb.outputs()[0].amount.brenmar, payee,
                                 1'000'000'000'000'000'000, 1'000'000));
      }
    }
    Block block = must(run_round_step(service, h, kGenesisTimestamp + 2 * h, extra), "bloque");
    if (h == kTip && block.transactions().size() != 3) die("el bloque 103 no tiene tres transacciones");
    blocks.push_back(std::move(block));
  }

  must(save_last_pruned_height(dir, 0), "marca de poda");
  must(prune_blocks_below(dir, 2), "poda");
  std::filesystem::remove(height_index_path(dir, 60));
  must(save_staking_snapshot(dir, StakingPool::create(committee, 1000).to_snapshot()), "staking");

  const Transaction& cb3 = blocks[2].coinbase();
  const Transaction spare =
      transfer(signer, miner, tx_id(cb3), cb3.outputs()[0].amount.brenmar, payee, 1'000'000'000, 1'000'000);
  std::string ids;
  for (const Transaction& tx : blocks.back().transactions()) ids += fmt::format("{}\"{}\"", ids.empty() ? "" : ",", tx_id(tx));
  fmt::print(R"({{"miner":"{}","payee":"{}","tip_ids":[{}],"spare":"{}","spare_id":"{}"}})"
             "\n",
             miner, payee, ids, hex_encode(spare.to_bytes()), tx_id(spare));
  return 0;
}

}  // namespace
}  // namespace veko

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: rpc_fixture DIR\n", stderr);
    return 2;
  }
  return veko::run(argv[1]);
}
