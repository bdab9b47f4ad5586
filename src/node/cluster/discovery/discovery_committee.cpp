/*
 * Fetches the validator list from a seed directory, but only over a URL judged to authenticate the
 * server: https, a .onion host, or a loopback literal. Entries are hex-decoded, and short keys and
 * duplicates are dropped. The rest are sorted by validator id, written to the committee file and
 * built into a ValidatorSet. Along the way it prints the committee's size and whether own_id is a
 * member.
 */
#include "node/cluster/discovery/discovery_committee.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "node/cluster/discovery/discovery.hpp"
#include "node/cluster/files/committee_file.hpp"

namespace veko {
namespace {

// Only ASCII letters are folded, which is enough for comparing scheme and host text; other bytes
// pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_loopback_literal(std::string_view host) {
  if (host == "[::1]") return true;
  in_addr a4;
  const std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

}  // namespace

bool seed_url_authenticates_committee(std::string_view url) {
  const std::string u = ascii_lower(trim_unicode_whitespace(url));
  if (u.starts_with("https://")) return true;
  if (!u.starts_with("http://")) return false;
  std::string_view authority = std::string_view(u).substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Every client reads "user@host" differently; none of them may decide who the committee is.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // A bracketed IPv6 host keeps its brackets up to ']', so "[::1]:8080" gives "[::1]", the exact
    // text is_loopback_literal accepts.
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // The length check requires a name before ".onion", so a bare ".onion" host is not accepted.
  if (host.size() > 6 && host.ends_with(".onion")) return true;
  return is_loopback_literal(host);
}

std::expected<ValidatorSet, std::string> sync_committee_from_seed(const SeedClient& client, std::string_view url,
                                                                 const std::filesystem::path& committee_file,
                                                                 const Hash512& own_id, bool tor_only) {
  if (!seed_url_authenticates_committee(url))
    return std::unexpected(fmt::format("Comité no sincronizado: la URL {} no es https:// ni .onion", url));
  auto entries = fetch_seed_validators(client, url, tor_only);
  if (!entries) return std::unexpected(entries.error());

  std::vector<Validator> members;
  for (const DiscoveryValidatorEntry& e : *entries) {
    if (!e.validator_key) continue;
    std::string_view text = trim_unicode_whitespace(*e.validator_key);
    while (text.starts_with("0x")) text.remove_prefix(2);
    auto key = hex_decode(text);
    if (!key) continue;
    if (key->size() < kSeedMinPublicKeyBytes) {
      fmt::print("  ⚠️ Clave pública de validador incompleta o truncada en Cloudflare (< 1793 bytes), ignorando entrada...\n");
      std::fflush(stdout);
      continue;
    }
    // A missing or zero weight becomes 1.
    Validator v = Validator::from_key(std::move(*key), e.weight.value_or(0) == 0 ? 1 : *e.weight);
    // For duplicate validator_ids the first entry is kept; each new entry is compared against all
    // members kept so far.
    const bool seen = std::any_of(members.begin(), members.end(),
                                  [&](const Validator& m) { return m.validator_id == v.validator_id; });
    if (!seen) members.push_back(std::move(v));
  }
  if (members.empty()) return std::unexpected("Cloudflare no proveyó suficientes validadores para quórum");

  // Sorting by id bytes gives a fixed order whatever order the reply used, and the file is written
  // in that order.
  std::sort(members.begin(), members.end(),
            [](const Validator& a, const Validator& b) { return a.validator_id.bytes < b.validator_id.bytes; });
  (void)write_committee_file(committee_file, members);
  fmt::print("  ★ Comité BFT:        Sincronizado desde Cloudflare ({} validadores federados) en {}\n", members.size(),
             committee_file.string());
  const bool member = std::any_of(members.begin(), members.end(), [&](const Validator& m) { return m.validator_id == own_id; });
  if (member) {
    fmt::print("  ★ Rol en el Comité:  Validador Activo (Vota y Propone bloques)\n");
  } else {
    fmt::print("  ℹ Rol en el Comité:  Nodo Completo Observador (Validación y retransmisión)\n");
  }
  std::fflush(stdout);
  // validator_set_new may still reject the members, and its error is returned as message text.
  auto set = validator_set_new(std::move(members));
  if (!set) return std::unexpected(set.error().message());
  return std::move(*set);
}

std::expected<ValidatorSet, std::string> sync_committee_from_seed(std::string_view url,
                                                                 const std::filesystem::path& committee_file,
                                                                 const Hash512& own_id, bool tor_only) {
  return sync_committee_from_seed(default_seed_client(), url, committee_file, own_id, tor_only);
}

}  // namespace veko
