#pragma once
// The committee taken from the primary seed directory at start-up, written to the committee file for
// later starts.
//
// The committee decides finality, so it is taken only over a transport that authenticates the seed
// directory: an https URL, an onion host, or a loopback address (a seed directory on this machine).
// A plain-http URL would let any party on the path, or a Tor exit relay, choose the committee, and
// the file would keep that choice for every later start; such a URL is refused before any request,
// and start-up falls back as for any failed sync.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "consensus-types/validator.hpp"
#include "crypto-hash/hash512.hpp"
#include "node/cluster/discovery/discovery_transport.hpp"

namespace veko {

// Keys shorter than this (a Falcon-1024 public key) are skipped with a warning.
inline constexpr std::size_t kSeedMinPublicKeyBytes = 1793;

// True for "https://" (any letter case), for a plain-http URL whose host ends in ".onion", and for
// one whose host is a loopback IP literal (127.x.y.z or [::1]). A URL with user information
// ("http://a.onion@host/") is refused whatever its host seems to be.
bool seed_url_authenticates_committee(std::string_view url);

// Entries in the order received: those without a key, with a key that is not hexadecimal (after
// trimming and dropping leading "0x"), or with a key under 1793 bytes (with a warning line) are
// skipped, as is a second entry of one identifier; weight absent or 0 counts as 1. The members are
// sorted by identifier, written to the committee file (a write failure is ignored), and the
// outcome and this node's role are printed. Errors: "Comité no sincronizado: la URL {} no es
// https:// ni .onion", the transport's text, "Cloudflare no proveyó suficientes validadores para
// quórum" (file untouched), the set's own text.
[[nodiscard]] std::expected<ValidatorSet, std::string> sync_committee_from_seed(std::string_view url,
                                                                               const std::filesystem::path& committee_file,
                                                                               const Hash512& own_id, bool tor_only);
[[nodiscard]] std::expected<ValidatorSet, std::string> sync_committee_from_seed(const SeedClient& client,
                                                                               std::string_view url,
                                                                               const std::filesystem::path& committee_file,
                                                                               const Hash512& own_id, bool tor_only);

}  // namespace veko
