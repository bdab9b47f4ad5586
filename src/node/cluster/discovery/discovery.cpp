/*
 * Fetches the seed directory's peer list, committee and pending transactions, and registers the
 * node's onion endpoint. It also wraps these calls as job objects the daemon can run on another
 * thread. Every request goes through a SeedClient, either the caller's or default_seed_client().
 * Only the client's failures become errors; an unreadable reply gives an empty or fallback result.
 * Peer replies are read three ways in turn, each feeding an EndpointList that normalises,
 * deduplicates and caps the entries.
 */
#include "node/cluster/discovery/discovery.hpp"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "common/text.hpp"
#include "network/peer/endpoint.hpp"
#include "node/cluster/files/text_file.hpp"

namespace veko {
namespace {

// A null client means the process-wide default, so jobs built by the factories below still have a
// client.
const SeedClient& or_default(const SeedClient* client) { return client != nullptr ? *client : default_seed_client(); }

// Collects normalised, non-empty endpoints in order of first appearance, at most
// kSeedMaxListEntries of them. The repeat test is a tree look-up: ten MiB of distinct lines would
// cost a linear comparison per line trillions of steps.
class EndpointList {
 public:
  void add(std::string_view candidate) {
    // The cap is checked first, so once the list is full no further entry is normalised or stored.
    if (list_.size() >= kSeedMaxListEntries) return;
    std::string e = normalize_peer_endpoint(candidate);
    // seen_ holds normalised forms, so "host" and "host:" plus kDefaultPeerPort count as one
    // entry.
    if (e.empty() || !seen_.insert(e).second) return;
    list_.push_back(std::move(e));
  }
  bool empty() const { return list_.empty(); }
  // Moves the list out; the object is left moved-from and is only meant to be dropped afterwards.
  std::vector<std::string> take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
  std::set<std::string> seen_;
};

// Each reading is tried only when the one before it yielded no endpoint. For example, a payload
// whose peers are all blank falls through to the array reading, then to the line reading.
std::vector<std::string> read_peer_reply(std::string_view text) {
  if (auto payload = read_discovery_payload(text)) {
    EndpointList list;
    if (payload->peers)
      for (const auto& p : *payload->peers) list.add(p);
    if (payload->validators)
      for (const auto& v : *payload->validators)
        if (v.onion) list.add(*v.onion);
    // A readable payload with no usable endpoints does not return here, so it falls through to the
    // next reading.
    if (!list.empty()) return list.take();
  }
  if (auto array = read_string_array(text)) {
    EndpointList list;
    for (const auto& s : *array) list.add(s);
    if (!list.empty()) return list.take();
  }
  EndpointList list;
  while (true) {
    // The reply is split on '\n' and one trailing '\r' is stripped, so CRLF replies read like LF
    // ones.
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (!line.empty() && !line.starts_with('#') && !line.starts_with("//")) list.add(line);
    // npos marks the last line, and it is added before the break, so a final line without a
    // newline is still read.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return list.take();
}

}  // namespace

std::string normalize_peer_endpoint(std::string_view text) {
  std::string_view s = trim_unicode_whitespace(text);
  if (s.empty()) return {};
  if (s.starts_with("http://")) {
    while (s.starts_with("http://")) s.remove_prefix(7);
  } else {
    while (s.starts_with("https://")) s.remove_prefix(8);
  }
  if (s.empty()) return {};
  if (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return {};
  // Any ':' is taken as a port, so "[::1]" or "host:" is kept unchanged; otherwise "node.onion"
  // becomes "node.onion:" followed by kDefaultPeerPort.
  if (s.find(':') != std::string_view::npos) return std::string(s);
  return fmt::format("{}:{}", s, kDefaultPeerPort);
}

std::expected<std::vector<std::string>, std::string> fetch_seed_peers(const SeedClient& client, std::string_view url,
                                                                      bool tor_only) {
  auto reply = client.get(url, tor_only);
  if (!reply) return std::unexpected(reply.error());
  // Byte-order marks are skipped after the trim, and a reply that is only whitespace returns an
  // empty list without reaching the readers.
  const std::string_view text = skip_byte_order_marks(trim_unicode_whitespace(*reply));
  if (text.empty()) return std::vector<std::string>{};
  return read_peer_reply(text);
}

std::expected<std::vector<std::string>, std::string> fetch_seed_peers(std::string_view url, bool tor_only) {
  return fetch_seed_peers(default_seed_client(), url, tor_only);
}

std::expected<std::vector<DiscoveryValidatorEntry>, std::string> fetch_seed_validators(const SeedClient& client,
                                                                                       std::string_view url,
                                                                                       bool tor_only) {
  auto reply = client.get(url, tor_only);
  if (!reply) return std::unexpected(reply.error());
  // Unlike the peer path, the raw reply is read without trimming, and a payload without validators
  // counts the same as an unreadable one.
  auto payload = read_discovery_payload(*reply);
  if (!payload || !payload->validators) return std::vector<DiscoveryValidatorEntry>{};
  return std::move(*payload->validators);
}

std::expected<std::vector<DiscoveryValidatorEntry>, std::string> fetch_seed_validators(std::string_view url,
                                                                                       bool tor_only) {
  return fetch_seed_validators(default_seed_client(), url, tor_only);
}

std::expected<std::vector<DiscoveryPendingTx>, std::string> fetch_seed_pending_txs(const SeedClient& client,
                                                                                   std::string_view url, bool tor_only) {
  auto reply = client.get(url, tor_only);
  if (!reply) return std::unexpected(reply.error());
  // As with validators, a reply with no transactions field gives an empty list, not an error.
  auto payload = read_discovery_tx_payload(*reply);
  if (!payload || !payload->transactions) return std::vector<DiscoveryPendingTx>{};
  return std::move(*payload->transactions);
}

std::expected<std::vector<DiscoveryPendingTx>, std::string> fetch_seed_pending_txs(std::string_view url, bool tor_only) {
  return fetch_seed_pending_txs(default_seed_client(), url, tor_only);
}

std::expected<void, std::string> register_with_seed(const SeedClient& client, std::string_view url,
                                                    std::string_view onion, std::string_view validator_key,
                                                    std::uint64_t weight, bool tor_only) {
  // No check is made here: success or failure comes entirely from post_json.
  return client.post_json(url, registration_body(onion, validator_key, weight), tor_only);
}

std::expected<void, std::string> register_with_seed(std::string_view url, std::string_view onion,
                                                    std::string_view validator_key, std::uint64_t weight,
                                                    bool tor_only) {
  return register_with_seed(default_seed_client(), url, onion, validator_key, weight, tor_only);
}

std::expected<std::vector<std::string>, std::string> SeedPeersJob::operator()() const {
  return fetch_seed_peers(or_default(client), url, tor_only);
}

std::expected<std::vector<DiscoveryPendingTx>, std::string> SeedPendingTxsJob::operator()() const {
  return fetch_seed_pending_txs(or_default(client), url, tor_only);
}

void SeedRegisterJob::operator()() const {
  // Registration runs even for the quiet form, which only skips the printing; the weight is fixed
  // at 1.
  auto r = register_with_seed(or_default(client), url, onion, validator_key, 1, tor_only);
  if (quiet) return;
  if (r) {
    fmt::print(stdout, "  ★ Cloudflare Seed ({}): Nodo alistado exitosamente en el directorio de red\n", url);
    // Each outcome line is flushed at once, so it appears even if the stream is buffered.
    std::fflush(stdout);
  } else {
    fmt::print(stderr, "  • Cloudflare Seed ({}): Aviso: no se pudo registrar automáticamente ({})\n", url, r.error());
    std::fflush(stderr);
  }
}

// The factories leave client null, so the jobs resolve to the default client only when they run.
SeedPeersJob seed_peers_job(std::string url, bool tor_only) { return SeedPeersJob{std::move(url), tor_only}; }

SeedPendingTxsJob seed_pending_txs_job(std::string url, bool tor_only) {
  return SeedPendingTxsJob{std::move(url), tor_only};
}

SeedRegisterJob seed_register_job(std::string url, std::string onion, std::string validator_key, bool tor_only) {
  // The fifth field is quiet: false here and true in the quiet factory below.
  return SeedRegisterJob{std::move(url), std::move(onion), std::move(validator_key), tor_only, false};
}

SeedRegisterJob seed_register_job_quiet(std::string url, std::string onion, std::string validator_key, bool tor_only) {
  return SeedRegisterJob{std::move(url), std::move(onion), std::move(validator_key), tor_only, true};
}

}  // namespace veko
