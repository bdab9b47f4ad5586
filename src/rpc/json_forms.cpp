/*
 * Builds the JSON result texts by filling fixed fmt templates, with hashes, ids and amounts
 * written through their own formatters. Only json_string goes through nlohmann::json.
 * block_to_json reuses header_to_json's object and reopens it to append the transaction list.
 * pruned_block_to_json nests the whole header object under "header".
 */
#include "rpc/json_forms.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "types/amount.hpp"

namespace veko {
namespace {

// Appends one transaction object. "amount" is the bare Brenmar count from format_u128, unquoted,
// so it may exceed a double. "formatted" is the Amount's own quoted text.
void append_transaction(std::string& out, const Transaction& tx) {
  fmt::format_to(std::back_inserter(out), R"({{"tx_id":"{}","is_coinbase":{},"inputs_count":{},"outputs":[)", tx_id(tx),
                 tx.is_coinbase(), tx.inputs().size());
  bool first = true;
  for (const TxOutput& o : tx.outputs()) {
    // Commas go only between outputs, so a transaction with no outputs gives "outputs":[].
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), R"({{"recipient":"{}","amount":{},"formatted":"{}"}})", o.recipient,
                   format_u128(o.amount.brenmar), o.amount);
  }
  out += "]}";
}

}  // namespace

std::string json_string(std::string_view text) {
  // An indent of -1 writes a single line. ensure_ascii false keeps UTF-8 as it is, and the replace
  // handler turns ill-formed bytes into U+FFFD instead of throwing.
  return nlohmann::json(text).dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string header_to_json(const BlockHeader& h) {
  return fmt::format(
      R"({{"block_hash":"{}","parent_hash":"{}","height":{},"view":{},"timestamp":{},"proposer":"{}","tx_merkle_root":"{}","state_root":"{}"}})",
      h.hash(), h.parent_hash, h.height, h.view, h.timestamp, h.proposer, h.tx_merkle_root, h.state_root);
}

std::string block_to_json(const Block& block, bool include_txs) {
  std::string out = header_to_json(block.header());
  out.pop_back();  // the header's closing brace: the block object goes on with its own keys
  fmt::format_to(std::back_inserter(out), R"(,"tx_count":{},"transactions":[)", block.transactions().size());
  bool first = true;
  for (const Transaction& tx : block.transactions()) {
    if (!first) out += ',';
    first = false;
    if (include_txs) {
      append_transaction(out, tx);
    } else {
      // Without full transactions, each entry is only the quoted transaction id.
      fmt::format_to(std::back_inserter(out), R"("{}")", tx_id(tx));
    }
  }
  out += "]}";
  return out;
}

std::string pruned_block_to_json(std::uint64_t height, const BlockHeader& header) {
  return fmt::format(R"({{"pruned":true,"height":{},"header":{},"message":"{}"}})", height, header_to_json(header),
                     kPrunedBodyNotice);
}

std::string candidates_to_json(const Candidate& c) {
  return fmt::format(R"({{"validator_id":"{}","bonded_brenmar":"{}","status":"{}"}})", c.validator_id,
                     format_u128(c.bonded), c.status.to_string());
}

std::string balance_to_json(u128 amount) {
  // The same amount twice: the atomic count unquoted, then the Amount's formatted text in quotes.
  return fmt::format(R"({{"atomic":{},"formatted":"{}"}})", format_u128(amount), Amount(amount));
}

}  // namespace veko
