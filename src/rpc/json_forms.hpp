#pragma once
// The result objects the methods share, built from fixed templates: no white space, keys in a
// fixed order, hashes as 128 lower-case hexadecimal digits, amounts as bare decimal numbers of
// Brenmar (possibly beyond what a double holds) and as VEKO texts. Every text placed inside quotes is
// hexadecimal or a fixed word, except the chain identifier, which goes through the JSON writer.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/u128.hpp"
#include "consensus-types/block.hpp"
#include "consensus-types/candidate.hpp"

namespace veko {

// The fixed notice of a block whose body was pruned.
inline constexpr std::string_view kPrunedBodyNotice =
    "Cuerpo de transacciones podado tras ventana de retención de 31 días. Cabecera criptográfica preservada "
    "permanentemente.";

// A JSON string literal of `text` (quotes, escapes; bytes that are not UTF-8 become U+FFFD).
std::string json_string(std::string_view text);

// {"block_hash":..,"parent_hash":..,"height":..,"view":..,"timestamp":..,"proposer":..,
//  "tx_merkle_root":..,"state_root":..}
std::string header_to_json(const BlockHeader& header);

// The header keys, then "tx_count" and "transactions": quoted transaction ids when `include_txs` is
// false, else one object per transaction with its outputs.
std::string block_to_json(const Block& block, bool include_txs);

// The answer for a height whose body is gone: {"pruned":true,"height":..,"header":{..},"message":..}.
std::string pruned_block_to_json(std::uint64_t height, const BlockHeader& header);

// {"validator_id":..,"bonded_brenmar":"..","status":".."}
std::string candidates_to_json(const Candidate& candidate);

// {"atomic":N,"formatted":"1.50"}
std::string balance_to_json(u128 amount);

}  // namespace veko
