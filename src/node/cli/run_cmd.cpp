/*
 * Drives a local BFT committee for a fixed number of rounds and reports each round on stdout. It
 * opens the data directory and makes three fresh key pairs. Each validator's id is the `hash512`
 * of its public key. The committee is built from those validators, and only the first key pair
 * goes to the node service. Each round asks the committee for the leader of the service's current
 * view. A round this node leads proposes a block through `run_round_step`, and any other round
 * only raises the view by one. Any failure ends the process through `fatal` with its stage named.
 */
#include "node/cli/run_cmd.hpp"

#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "consensus-types/error.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "node/cli/console.hpp"
#include "node/cli/fatal.hpp"
#include "node/cluster/files/data_dir.hpp"
#include "node/cluster/standalone/node_service.hpp"
#include "types/amount.hpp"

namespace veko {
namespace {

// Clamps at `UINT64_MAX` instead of wrapping. Example: `UINT64_MAX - 1` plus 5 gives `UINT64_MAX`.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void run_cmd(std::string_view data_dir, std::uint64_t rounds) {
  fmt::print("[Veko] Ejecución del Motor de Consenso BFT\n{}\n", kRule);
  fmt::print("  • Directorio de datos: {}\n", data_dir);
  fmt::print("  • Rondas a ejecutar:   {}\n", rounds);
  std::fflush(stdout);

  auto storage = open_data_dir(data_dir);
  if (!storage) fatal("Fallo al abrir base de datos", storage.error());

  // A, B, C in this order; this process is A. B and C lend only their public keys.
  std::vector<MlDsa87KeyPair> keys;
  // Each of the three pairs is generated independently; a failure on any of them ends the run
  // before the committee exists.
  for (int i = 0; i < 3; ++i) {
    auto key = MlDsa87KeyPair::generate();
    if (!key) fatal("Error al generar ML-DSA-87", key.error());
    keys.push_back(std::move(*key));
  }
  std::vector<Validator> members;
  for (const MlDsa87KeyPair& key : keys) {
    // Each validator entry copies the public key bytes, so the key pairs can still be moved
    // afterwards.
    Bytes public_key = key.public_key().to_bytes();
    const Hash512 id = hash512(public_key);
    members.push_back(Validator{std::move(public_key), id, 1});
  }
  auto committee = validator_set_new(std::move(members));
  if (!committee) fatal("Comité BFT rechazado", committee.error());
  fmt::print("  • Comité BFT activo:   3 validadores (Umbral Quórum: {} votos)\n", committee->quorum());
  std::fflush(stdout);

  // `keys[0]` is moved into the service and is not read again. The other two pairs remain only as
  // the public keys held in the committee.
  auto service = node_service_new(std::move(*storage), *committee, std::move(keys[0]), kRunEmissionHorizon);
  if (!service) fatal("Fallo al inicializar NodeService", service.error());
  fmt::print("{}\n", kRule);

  const Hash512 own_id = service->core.validator_id;
  for (std::uint64_t r = 1; r <= rounds; ++r) {
    const std::uint64_t view = service->core.view;
    const Validator& leader = committee->leader(view);
    fmt::print("[Ronda {}] Vista: {}, Proponente: {}\n", r, View{view}, leader.validator_id);
    // Nobody else proposes in this process, so a round led by another member only raises the view,
    // saturating at the top.
    if (leader.validator_id != own_id) {
      fmt::print("  → Nodo en modo validador esperando propuesta de la red...\n");
      service->core.view = saturating_add(view, 1);
    } else {
      // The timestamp is the base plus 2r, with 2r clamped to `UINT64_MAX` once r > `UINT64_MAX /
      // 2` and then added with saturation. Example: round 3 gives `kRunTimestampBase + 6`.
      auto block = run_round_step(*service, r, saturating_add(kRunTimestampBase, r > UINT64_MAX / 2 ? UINT64_MAX : 2 * r),
                                  {});
      if (!block) fatal("Fallo al proponer bloque", block.error());
      fmt::print("  → Bloque propuesto: #{} | Hash: {}\n", r, block->hash());
      fmt::print("  → Transacciones: {} (Coinbase: {})\n", block->transactions().size(),
                 block->coinbase().outputs().front().amount);
    }
    std::fflush(stdout);
    // When `rounds` is `UINT64_MAX`, `++r` would wrap to 0 and the loop would never end; this
    // break stops after that last round.
    if (r == UINT64_MAX) break;
  }
  fmt::print("{}\n  • Estado: Sincronizado y finalizado en disco exitosamente\n{}\n", kRule, kRule);
  std::fflush(stdout);
}

}  // namespace veko
