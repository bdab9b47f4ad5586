// Balance, unspent-output, account, history and nullifier queries.

#include <algorithm>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "crypto-hash/address.hpp"
#include "rpc/json_forms.hpp"
#include "rpc/methods.hpp"
#include "rpc/params.hpp"
#include "storage/account_store.hpp"
#include "storage/block_store.hpp"
#include "types/amount.hpp"

namespace veko {
namespace {

constexpr std::uint64_t kDefaultHistoryLimit = 20;
constexpr std::uint64_t kMaxHistoryLimit = 100;
// The history looks at the tip and the 500 heights below it at most.
constexpr std::uint64_t kHistoryScanDepth = 500;

// Outputs one getUtxos answer lists: as many as a wallet signs in one transfer, about 1 MB of JSON.
constexpr std::size_t kMaxUtxosListed = 4096;

constexpr std::string_view kAddressRequired = "Se requiere dirección (param[0])";
constexpr std::string_view kAccountAddressRequired = "Se requiere dirección de cuenta (param[0])";

std::expected<Hash512, MethodFailure> address_param(RpcParams params, std::string_view missing_text) {
  auto text = param_at(params, 0);
  if (!text) return std::unexpected(invalid_params_error(missing_text));
  auto address = parse_address(*text);
  if (!address) return std::unexpected(invalid_params_error("Dirección Hash512 inválida"));
  return *address;
}

u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

std::string account_to_json(const Hash512& address, const AccountEntry& e) {
  return fmt::format(R"({{"address":"{}","balance":{},"formatted":"{}","nonce":{},"last_updated_height":{}}})", address,
                     format_u128(e.balance), Amount(e.balance), e.nonce, e.last_updated_height);
}

// One item of a nullifier list: trimmed, one "0x" dropped, then read as hexadecimal; nothing for an
// empty item, a bad one or one that is not exactly 64 bytes.
std::optional<PqcNullifier> read_nullifier(std::string_view item) {
  item = trim_unicode_whitespace(item);
  if (item.size() >= 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) item.remove_prefix(2);
  if (item.empty()) return std::nullopt;
  auto bytes = decode_hex_param(item);
  if (!bytes || bytes->size() != PqcNullifier::kSize) return std::nullopt;
  PqcNullifier n;
  std::copy(bytes->begin(), bytes->end(), n.bytes.begin());
  return n;
}

// Reads a JSON array of strings, one level deep, and nothing else: any other value, any nesting,
// or anything after the array makes the whole text "not that array". Streamed item by item, so a
// hostile text costs no tree and no recursion.
class NullifierArrayReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<PqcNullifier> found;

  bool string(string_t& value) override {
    if (depth_ != 1) return false;
    if (auto n = read_nullifier(value)) found.push_back(*n);
    return true;
  }
  bool start_array(std::size_t) override { return depth_++ == 0; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  int depth_ = 0;
};

// The nullifiers of parameter 0: a JSON array of strings, else the text split at every ",".
std::vector<PqcNullifier> nullifier_list(std::string_view text) {
  NullifierArrayReader reader;
  if (nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, /*strict=*/true)) {
    return std::move(reader.found);
  }
  std::vector<PqcNullifier> found;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (auto n = read_nullifier(piece)) found.push_back(*n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return found;
}

}  // namespace

MethodResult rpc_get_balance(RpcParams params, const RpcContext& ctx) {
  VEKO_TRY(const Hash512 address, address_param(params, kAddressRequired));
  VEKO_TRY(auto utxo, ctx.utxo->lock());
  return balance_to_json(utxo->balance_of(address));
}

MethodResult rpc_get_utxos(RpcParams params, const RpcContext& ctx) {
  VEKO_TRY(const Hash512 address, address_param(params, kAddressRequired));
  // The most valuable outputs first (then the oldest), coinbase outputs not yet mature after every
  // mature one: a wallet that spends the first outputs that cover its amount then takes the fewest
  // it can spend, and no number of small outputs a stranger pays the address stands before its
  // money. The height is read first, under the storage cell alone; a block committed meanwhile only
  // matures more. The UTXO cell is held for a bounded slice of an address that may own millions of
  // outputs (a proposer's reward address gains one a block), with an answer far within the
  // wallet's reply limit.
  std::uint64_t height = 0;
  {
    VEKO_TRY(auto storage, ctx.storage->lock());
    height = chain_height_or_zero(*storage);
  }
  std::vector<UtxoRecord> rows;
  {
    VEKO_TRY(auto utxo, ctx.utxo->lock());
    rows = utxo->utxos_of(address, kMaxUtxosListed, height);
  }
  std::string out = "[";
  for (const UtxoRecord& row : rows) {
    if (out.size() > 1) out += ',';
    const std::string amount = format_u128(row.amount);
    fmt::format_to(std::back_inserter(out), R"({{"tx_id":"{}","index":{},"amount":{},"amount_str":"{}"}})",
                   row.outpoint.tx_id, row.outpoint.index, amount, amount);
  }
  out += ']';
  return out;
}

MethodResult rpc_get_account_balance(RpcParams params, const RpcContext& ctx) {
  VEKO_TRY(const Hash512 address, address_param(params, kAccountAddressRequired));
  if (ctx.accounts) {
    VEKO_TRY(auto accounts, ctx.accounts->lock());
    const AccountEntry* entry = accounts->get(address);
    return account_to_json(address, entry != nullptr ? *entry : AccountEntry{});
  }
  VEKO_TRY(auto storage, ctx.storage->lock());
  auto entry = load_account_entry(storage->dir(), address);
  if (!entry) return internal_failure("Error interno de lectura de cuenta en almacenamiento");
  if (*entry) return account_to_json(address, **entry);
  return fmt::format(R"({{"address":"{}","balance":0,"formatted":"0 VEKO","nonce":0,"last_updated_height":0}})", address);
}

MethodResult rpc_get_account_history(RpcParams params, const RpcContext& ctx) {
  VEKO_TRY(const Hash512 address, address_param(params, kAccountAddressRequired));
  std::uint64_t limit = kDefaultHistoryLimit;
  if (auto text = param_at(params, 1)) limit = parse_count_param(*text).value_or(kDefaultHistoryLimit);
  limit = std::min(limit, kMaxHistoryLimit);

  std::uint64_t tip = 0;
  std::optional<std::uint64_t> marker;
  {
    VEKO_TRY(auto storage, ctx.storage->lock());
    tip = chain_height_or_zero(*storage);
    marker = last_pruned_or_none(*storage);
  }
  // Pruned bodies are not looked for: the scan starts above the marker.
  std::uint64_t floor = 0;
  if (marker) floor = *marker == UINT64_MAX ? UINT64_MAX : *marker + 1;
  const std::uint64_t from = std::max(floor, tip >= kHistoryScanDepth ? tip - kHistoryScanDepth : 0);

  std::string entries;
  std::uint64_t count = 0;
  for (std::uint64_t h = tip; count < limit && h >= from && from <= tip; --h) {
    // The storage cell for one block load at a time: up to 501 loads under it would hold the
    // worker's commit for seconds.
    std::optional<Block> block;
    {
      VEKO_TRY(auto storage, ctx.storage->lock());
      if (auto loaded = load_block_by_height(storage->dir(), h)) block = std::move(*loaded);
    }
    if (block) {
      for (const Transaction& tx : block->transactions()) {
        u128 incoming = 0;
        for (const TxOutput& o : tx.outputs()) {
          if (o.recipient == address) incoming = saturating_add(incoming, o.amount.brenmar);
        }
        const bool sender = std::any_of(tx.inputs().begin(), tx.inputs().end(), [&](const TxInput& in) {
          return !in.public_key.empty() && hash512(in.public_key) == address;
        });
        u128 outgoing = 0;
        if (sender) {
          for (const TxOutput& o : tx.outputs()) {
            if (o.recipient != address) outgoing = saturating_add(outgoing, o.amount.brenmar);
          }
        }
        if (!sender && incoming == 0) continue;
        if (!entries.empty()) entries += ',';
        fmt::format_to(std::back_inserter(entries),
                       R"({{"tx_id":"{}","height":{},"timestamp":{},"incoming":{},"outgoing":{}}})", tx_id(tx), h,
                       block->header().timestamp, format_u128(incoming), format_u128(outgoing));
        if (++count == limit) break;
      }
    }
    if (h == 0) break;
  }
  return fmt::format(
      R"({{"address":"{}","scan_range":{{"from_height":{},"to_height":{}}},"last_pruned_height":{},"transactions":[{}]}})",
      address, from, tip, marker.value_or(0), entries);
}

MethodResult rpc_check_nullifiers(RpcParams params, const RpcContext& ctx) {
  auto text = param_at(params, 0);
  if (!text) return invalid_params("Se requiere lista de Nullifiers en hex (param[0])");
  // Items are read before any cell is taken; the answer is the same.
  const std::vector<PqcNullifier> list = nullifier_list(*text);

  std::vector<bool> spent(list.size());
  if (ctx.nullifiers) {
    VEKO_TRY(auto set, ctx.nullifiers->lock());
    for (std::size_t i = 0; i < list.size(); ++i) spent[i] = set->contains(list[i]);
  } else {
    VEKO_TRY(auto utxo, ctx.utxo->lock());
    for (std::size_t i = 0; i < list.size(); ++i) spent[i] = utxo->is_nullifier_spent(list[i]);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"nullifier":"{}","spent":{}}})", hex_encode(list[i].span()),
                   static_cast<bool>(spent[i]));
  }
  out += ']';
  return out;
}

}  // namespace veko
