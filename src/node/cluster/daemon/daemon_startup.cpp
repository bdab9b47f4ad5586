// Pieces of the daemon's start-up that stand on their own: the P2P address, the start-up peer
// list, the discovery URLs and the threshold keys.

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "crypto-pqc/mlkem/mlkem.hpp"
#include "node/cluster/daemon/daemon.hpp"
#include "node/cluster/events/known_peers.hpp"
#include "node/cluster/files/text_file.hpp"
#include "threshold/threshold.hpp"

namespace veko {

SocketAddr daemon_p2p_address(const SocketAddr& listen, bool tor_only) {
  if (!tor_only) return listen;
  const bool loopback = listen.is_v4() ? listen.v4_octets()[0] == 127
                                       : listen.v6_octets() == std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0,
                                                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return loopback ? listen : SocketAddr::v4({127, 0, 0, 1}, listen.port());
}

// The match ignores ASCII case and finds ".onion" anywhere in the endpoint, not only at the end of
// the host. So "ABC.ONION:80" matches, and so does "x.onion.example.com".
bool is_onion_address(std::string_view endpoint) {
  std::string lower(endpoint);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(".onion") != std::string::npos;
}

// Keeps the remaining peers in their original order.
void retain_onion_peers(std::vector<std::string>& peers) { std::erase_if(peers, [](const std::string& p) { return !is_onion_address(p); }); }

// Appends endpoints from the text that are neither already in peers nor repeated earlier in the
// text. The cap counts only lines taken from the text. The set holds views into both peers and
// text, so new entries wait in a separate vector and are appended only after the loop; appending
// to peers inside the loop could reallocate it and leave those views dangling.
void merge_peers_db_text(std::vector<std::string>& peers, std::string_view text) {
  std::unordered_set<std::string_view> seen(peers.begin(), peers.end());
  std::vector<std::string> taken;
  while (!text.empty() && taken.size() < KnownPeerStore::kMaxKnownEndpoints) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no line feed left, the rest of the text is the last line and the text becomes empty,
    // which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A CRLF line loses its carriage return before trimming.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#' || !is_storable_endpoint(line)) continue;
    // A duplicate is skipped, so only the first occurrence is taken.
    if (!seen.insert(line).second) continue;
    taken.emplace_back(line);
  }
  peers.insert(peers.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
}

namespace {

// At most kPeersDbReadLimit bytes of peers.db, cut after the last line feed within them when the
// file is longer; nothing when it is missing or unreadable. Its lines are judged one by one
// (merge_peers_db_text): a line torn by a crash, half a character at its end, costs that line only.
std::optional<std::string> read_peers_db(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte past the limit so a longer file can be detected. With a limit of 4 and the file
  // "ab\ncd\n", it reads "ab\ncd" (5 bytes). The search for a line feed starts at index 3 and
  // finds index 2, so the result is "ab\n".
  std::string text(kPeersDbReadLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kPeersDbReadLimit) {
    const std::size_t last = text.rfind('\n', kPeersDbReadLimit - 1);
    // If no line feed falls within the limit, nothing is kept, so no partial line is returned.
    text.resize(last == std::string::npos ? 0 : last + 1);
  }
  return text;
}

}  // namespace

// Collects the IPv4 and IPv6 addresses of the host's interfaces, each with port 0, up to 1024 of
// them. Entries with no address or another family are skipped, and the result is empty if
// getifaddrs fails.
std::vector<SocketAddr> local_interface_addresses() {
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr && out.size() < 1024; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> ip{};
      std::memcpy(ip.data(), &in->sin_addr, ip.size());
      out.push_back(SocketAddr::v4(ip, 0));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> ip{};
      std::memcpy(ip.data(), &in6->sin6_addr, ip.size());
      out.push_back(SocketAddr::v6(ip, 0));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// Peers are gathered in this order: configured peers, then peers.db, then each seed URL's
// download. The seeds are told of the local peers before any download. The tor-only filter runs
// last, over the merged list.
Task<std::vector<std::string>> build_startup_peer_list(const NodeConfig& config, std::span<const std::string> urls,
                                                        const SeedDownload& download, SeedEndpoints& seeds) {
  std::vector<std::string> peers = config.peers;
  if (auto text = read_peers_db(config.data_dir / kPeersDbFileName)) merge_peers_db_text(peers, *text);
  seeds.know(peers);
  for (const std::string& url : urls) {
    // The outer result reports a failure of the task; the inner one reports a failure of the
    // download itself.
    auto job = co_await download(url);
    if (!job) {
      fmt::print("[Veko Discovery] Error en tarea asíncrona de descubrimiento: {}\n", job.error());
    } else if (!*job) {
      fmt::print("[Veko Discovery] Advertencia: No se pudieron descargar peers desde {}: {}. Continuando con peers "
                 "locales...\n",
                 url, job->error());
    } else {
      fmt::print("[Veko Discovery] Descargados {} peer(s) desde {}:\n", (*job)->size(), url);
      // A line for each endpoint taken, not for each one listed: the list is the seed's to make long.
      for (std::string& entry : seeds.take(**job, std::chrono::steady_clock::now())) {
        fmt::print("      ★ {}\n", entry);
        peers.push_back(std::move(entry));
      }
    }
    std::fflush(stdout);
  }
  if (config.tor_only) retain_onion_peers(peers);
  co_return peers;
}

std::string discovery_transactions_url(std::string_view url) {
  constexpr std::string_view kPeers = "/api/peers";
  constexpr std::string_view kTx = "/api/tx";
  if (url.find(kPeers) == std::string_view::npos) {
    return url.ends_with('/') ? fmt::format("{}api/tx", url) : fmt::format("{}/api/tx", url);
  }
  std::string out;
  while (true) {
    const std::size_t at = url.find(kPeers);
    if (at == std::string_view::npos) break;
    out.append(url.substr(0, at));
    out.append(kTx);
    url.remove_prefix(at + kPeers.size());
  }
  out.append(url);
  return out;
}

std::uint64_t discovery_period_secs(std::uint64_t configured) {
  return std::max(configured, kMinDiscoveryIntervalSecs);
}

// Takes the quorum capped at the committee size, with a floor of 1. A committee of 4 with a quorum
// of 3 gives 3, and an empty committee gives 1.
std::uint64_t threshold_for(const ValidatorSet& committee) {
  const std::uint64_t n = committee.size();
  return std::max<std::uint64_t>(std::min<std::uint64_t>(n, committee.quorum()), 1);
}

std::expected<void, std::string> setup_threshold_keys(ConsensusCore& core, const ValidatorSet& committee,
                                                      const Hash512& own_id) {
  const std::uint64_t n = committee.size();
  const std::uint64_t t = threshold_for(committee);
  auto set = generate_threshold_keyset(n == 1 ? 1 : t, n == 1 ? 1 : n, threshold_os_random());
  if (!set) {
    if (n == 1) return std::unexpected(fmt::format("Error al generar ThresholdKeySet (1/1): {}", set.error().message()));
    return std::unexpected(fmt::format("Error al generar ThresholdKeySet ({}/{}): {}", t, n, set.error().message()));
  }
  // The secret parts that are not ours leave the set here; their buffers wipe themselves when
  // `secrets` goes out of scope, on every path.
  std::vector<ThresholdSecretEntry> secrets = std::move(set->secret_keys);
  // Clearing the moved-from vector leaves it certainly empty, so the set installed below carries
  // no secret parts.
  set->secret_keys.clear();
  std::optional<SecureBuffer> share;
  if (n == 1) {
    // A committee of one decrypts alone, whoever its member is.
    if (secrets.empty()) return std::unexpected(std::string("No se encontró cuota privada para nodo soberano 1/1"));
    share = std::move(secrets.front().decapsulation_key);
  } else {
    std::vector<Hash512> ids;
    for (const Validator& v : committee.validators()) ids.push_back(v.validator_id);
    // A participant's number is its 1-based position among the sorted ids. With sorted ids [A, B,
    // C] and own id B, the share taken is the entry with index 2. If the own id is absent, no
    // share is found and an empty buffer is installed.
    std::stable_sort(ids.begin(), ids.end());  // unsigned bytes, first byte first
    const auto it = std::find(ids.begin(), ids.end(), own_id);
    if (it != ids.end()) {
      const auto participant = static_cast<std::uint32_t>(it - ids.begin() + 1);
      for (ThresholdSecretEntry& entry : secrets) {
        if (entry.index == participant) share = std::move(entry.decapsulation_key);
      }
    }
  }
  // Wipes the remaining parts now, before key generation, rather than at scope end.
  secrets.clear();
  auto node_key = mlkem_keygen();
  if (!node_key) {
    // On failure the share taken so far is cleared before returning.
    if (share) share->clear();
    return std::unexpected(fmt::format("Error al generar clave ML-KEM-1024: {}", node_key.error().message()));
  }
  core.install_threshold_keys(std::move(*set), share ? std::move(*share) : SecureBuffer{},
                              std::move(node_key->decaps_key));
  // A committee of one is reported as 1/1, matching the keyset generated for it.
  fmt::print("    Criptografía Umbral: Activada (Umbral: {}/{}, ML-KEM-1024 + Ristretto255)\n", n == 1 ? 1 : t,
             n == 1 ? 1 : n);
  std::fflush(stdout);
  return {};
}

}  // namespace veko
