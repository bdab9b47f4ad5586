#pragma once
// What the node asks of the seed directory: its peer list, its committee, its pending transactions,
// and the registration of the node's own onion endpoint; and the job bodies the daemon runs on the
// runtime's pool for blocking jobs. Each request travels as discovery_transport decides.
//
// A reply that does not read never reaches the user as an error: the peer list falls through to
// the next reading, the committee and the pending transactions come back empty. Only transport
// failures are errors, with the transport's texts unchanged.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "node/cluster/discovery/discovery_records.hpp"
#include "node/cluster/discovery/discovery_transport.hpp"

namespace veko {

// Endpoint texts (host:port), first appearance kept, no repeats, at most kSeedMaxListEntries (the
// lines after that are not looked at). Readings of the trimmed reply
// (byte-order marks after the trim removed too), the first that yields an endpoint wins: a
// DiscoveryPayload (`peers`, then each validator's `onion`), a JSON array of strings, then lines
// (blank, "#" and "//" lines skipped), whose result stands even when empty. No tor_only filter.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> fetch_seed_peers(std::string_view url, bool tor_only);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> fetch_seed_peers(const SeedClient& client,
                                                                                    std::string_view url, bool tor_only);

// `validators` of the whole reply read as a DiscoveryPayload, unchanged; empty when it does not read.
[[nodiscard]] std::expected<std::vector<DiscoveryValidatorEntry>, std::string> fetch_seed_validators(std::string_view url,
                                                                                                     bool tor_only);
[[nodiscard]] std::expected<std::vector<DiscoveryValidatorEntry>, std::string> fetch_seed_validators(
    const SeedClient& client, std::string_view url, bool tor_only);

// `transactions` of the whole reply read as a DiscoveryTxPayload; empty when absent or unreadable.
[[nodiscard]] std::expected<std::vector<DiscoveryPendingTx>, std::string> fetch_seed_pending_txs(std::string_view url,
                                                                                                 bool tor_only);
[[nodiscard]] std::expected<std::vector<DiscoveryPendingTx>, std::string> fetch_seed_pending_txs(
    const SeedClient& client, std::string_view url, bool tor_only);

// POSTs registration_body(onion, validator_key, weight); success needs a 2xx status.
[[nodiscard]] std::expected<void, std::string> register_with_seed(std::string_view url, std::string_view onion,
                                                                  std::string_view validator_key, std::uint64_t weight,
                                                                  bool tor_only);
[[nodiscard]] std::expected<void, std::string> register_with_seed(const SeedClient& client, std::string_view url,
                                                                  std::string_view onion, std::string_view validator_key,
                                                                  std::uint64_t weight, bool tor_only);

// Trim; drop every leading "http://" (or else every leading "https://", lower case only); drop one
// trailing "/"; add ":9001" when no ":" remains. Empty means no endpoint.
std::string normalize_peer_endpoint(std::string_view text);

// The job bodies. Each owns its texts, so it can move to another thread; `client` (the node's when
// null) must outlive the job.
struct SeedPeersJob {
  std::string url;
  bool tor_only = false;
  const SeedClient* client = nullptr;
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> operator()() const;
};

struct SeedPendingTxsJob {
  std::string url;
  bool tor_only = false;
  const SeedClient* client = nullptr;
  [[nodiscard]] std::expected<std::vector<DiscoveryPendingTx>, std::string> operator()() const;
};

// Registers with weight 1 and prints the outcome: on standard output "  ★ Cloudflare Seed ({url}):
// Nodo alistado exitosamente en el directorio de red", on standard error "  • Cloudflare Seed
// ({url}): Aviso: no se pudo registrar automáticamente ({error})". The quiet form prints nothing.
struct SeedRegisterJob {
  std::string url;
  std::string onion;
  std::string validator_key;
  bool tor_only = false;
  bool quiet = false;
  const SeedClient* client = nullptr;
  void operator()() const;
};

SeedPeersJob seed_peers_job(std::string url, bool tor_only);
SeedPendingTxsJob seed_pending_txs_job(std::string url, bool tor_only);
SeedRegisterJob seed_register_job(std::string url, std::string onion, std::string validator_key, bool tor_only);
SeedRegisterJob seed_register_job_quiet(std::string url, std::string onion, std::string validator_key, bool tor_only);

}  // namespace veko
