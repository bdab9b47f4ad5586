#pragma once
// The JSON records the seed directory answers with, read strictly, and the registration body.
//
// A record is a JSON object, or an array holding exactly its fields in declaration order. Every
// field is optional (a missing key and null both leave it absent); a key that names no field is
// skipped with its value. A field given twice, under one name or under two of its names ("onion"
// and "peer"), or a value of another type, makes the whole reply unreadable, so that two readers
// of one reply can never disagree about which of two values counts. The reply is one JSON value
// with only space, tab, CR and LF around it, nested at most 128 levels deep, with at most 50,000
// elements in any list the records keep.
//
// The seed directory is an outside service: these readers never fail loudly, they say "does not
// read" (an empty optional) and the requests decide what to do instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veko {

// Deeper nesting does not read (skipped values count too).
inline constexpr std::size_t kSeedJsonMaxDepth = 128;
// A list (`peers`, `validators`, `transactions`, a reply that is an array of strings) with more
// elements does not read. Ten MiB of "{}," would otherwise become 3.5 million records, over a
// gigabyte in memory; no list the node uses needs more (the mempool holds 50,000 transactions at
// most, the committee 64 members, the known-peer store 1,024 endpoints).
inline constexpr std::size_t kSeedMaxListEntries = 50'000;

// One committee member as the seed directory lists it.
struct DiscoveryValidatorEntry {
  std::optional<std::string> onion;          // also "peer", "address", "endpoint"
  std::optional<std::string> validator_key;  // also "pubkey", "id"; public key in hexadecimal
  std::optional<std::uint64_t> weight;       // an integer literal from 0 to 2^64-1
  bool operator==(const DiscoveryValidatorEntry&) const = default;
};

// The reply to a peer-list or committee request.
struct DiscoveryPayload {
  std::optional<std::string> network;
  std::optional<std::vector<std::string>> peers;
  std::optional<std::vector<DiscoveryValidatorEntry>> validators;
  bool operator==(const DiscoveryPayload&) const = default;
};

// One pending transaction; only `raw_tx` is used.
struct DiscoveryPendingTx {
  std::optional<std::string> tx_hash;
  std::optional<std::string> raw_tx;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<double> amount;  // any finite JSON number
  bool operator==(const DiscoveryPendingTx&) const = default;
};

// The reply to a pending-transactions request.
struct DiscoveryTxPayload {
  std::optional<std::vector<DiscoveryPendingTx>> transactions;
  bool operator==(const DiscoveryTxPayload&) const = default;
};

std::optional<DiscoveryPayload> read_discovery_payload(std::string_view text);
std::optional<DiscoveryTxPayload> read_discovery_tx_payload(std::string_view text);
// A JSON array whose every element is a string.
std::optional<std::vector<std::string>> read_string_array(std::string_view text);

// {"onion":…,"validator_key":…,"weight":…} in that order, compact, strings escaped as JSON
// requires (", \, and the control characters; other bytes unchanged).
std::string registration_body(std::string_view onion, std::string_view validator_key, std::uint64_t weight);

}  // namespace veko
