// Balance, unspent-output, account, history and nullifier queries against the fixture directory.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "rpc/rpc_testutil.hpp"
#include "storage/data_dir.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::call;
using testing::shared_rpc_chain;

// Bech32m (the checksum constant 0x2bc830a3) of a 64-byte address under "veko", written from the
// format's description rather than from the node's decoder.
std::string bech32m(const Hash512& address) {
  // The 32-character data alphabet of Bech32, indexed by each 5-bit value.
  constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  // Checksum over 5-bit values: chk keeps 30 bits, each value shifts in at the bottom, and each of
  // the five bits pushed out at the top XORs in one kGen word.
  auto polymod = [](const std::vector<std::uint8_t>& values) {
    constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) {
      // The five bits about to leave the 30-bit state; they choose which kGen words are XORed in
      // below.
      const std::uint32_t top = chk >> 25;
      chk = (chk & 0x1ffffff) << 5 ^ v;
      for (int i = 0; i < 5; ++i) {
        if ((top >> i) & 1) chk ^= kGen[i];
      }
    }
    return chk;
  };
  std::vector<std::uint8_t> data;
  std::uint32_t acc = 0;
  int bits = 0;
  // Regroups the 64 bytes (512 bits) into 5-bit values. acc holds at most 12 live bits, so what
  // the 32-bit shifts push out above them is never read. Since 512 = 5 × 102 + 2, this loop yields
  // 102 full values.
  for (std::uint8_t b : address.bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      data.push_back(static_cast<std::uint8_t>(acc >> bits & 31));
    }
  }
  // The 2 bits left over are padded with 3 zero bits into a 103rd value.
  if (bits > 0) data.push_back(static_cast<std::uint8_t>(acc << (5 - bits) & 31));
  std::vector<std::uint8_t> values;
  const std::string hrp = "veko";
  // The prefix enters the checksum as the high bits of each character, then a zero, then the low
  // bits of each character, as the format describes.
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c >> 5));
  values.push_back(0);
  for (char c : hrp) values.push_back(static_cast<std::uint8_t>(c & 31));
  values.insert(values.end(), data.begin(), data.end());
  // Six zero values stand where the checksum will go, so polymod yields the value that makes the
  // finished string check.
  values.insert(values.end(), 6, 0);
  const std::uint32_t checksum = polymod(values) ^ 0x2bc830a3;
  std::string out = hrp + "1";
  for (std::uint8_t d : data) out += kAlphabet[d];
  // Six characters from the 30-bit checksum, highest 5 bits first. The result is "veko1", then 103
  // data characters, then 6 checksum characters: 114 in all.
  for (int i = 0; i < 6; ++i) out += kAlphabet[checksum >> (5 * (5 - i)) & 31];
  return out;
}

std::string upper(std::string s) {
  // toupper is given the byte as unsigned char because a negative char value is outside its
  // allowed range.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An address with no outputs gets a zero balance formatted as "0.00" and an empty list, not an
// error.
TEST(BalanceQueries, UnusedAddressHasNothing) {
  const RpcContext ctx = shared_rpc_chain().context();
  const std::string unused = testing::address_of(0xEE).to_hex();
  EXPECT_EQ(call(ctx, "veko_getBalance", {unused}), std::string(R"({"atomic":0,"formatted":"0.00"})"));
  EXPECT_EQ(call(ctx, "veko_getUtxos", {unused}), std::string("[]"));
}

TEST(BalanceQueries, RewardedAddressOutputsAddUpMostValuableSpendableFirst) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();
  const std::string miner = chain.miner->address.to_hex();

  auto balance = call(ctx, "veko_getBalance", {miner});
  ASSERT_TRUE(balance.has_value());
  std::smatch m;
  // The answer must be exactly these two fields, and the formatted text must equal Amount's own
  // text for the same atomic value.
  ASSERT_TRUE(std::regex_match(*balance, m, std::regex(R"re(\{"atomic":(\d+),"formatted":"(\d+\.\d+)"\})re")));
  const u128 atomic = parse_u128(m[1].str()).value();
  // Above UINT64_MAX: the summed rewards need more than 64 bits, so the 128-bit path is exercised.
  EXPECT_GT(atomic, u128{UINT64_MAX});
  EXPECT_EQ(m[2].str(), Amount(atomic).to_string());

  // Height of every transaction of the chain and whether it is a coinbase, to check the order: the
  // outputs a transfer at the tip may spend first, most valuable first, then the oldest; then the
  // coinbases younger than 100 blocks, in the same order.
  std::map<std::string, std::pair<std::uint64_t, bool>> made_at;
  for (const Block& b : chain.blocks) {
    // A transaction counts as the coinbase when it is the very object coinbase() refers to. Ids
    // are kept as hex so they match the answer's tx_id.
    for (const Transaction& tx : b.transactions()) made_at[tx_id(tx).to_hex()] = {b.header().height, &tx == &b.coinbase()};
  }
  const std::uint64_t tip = chain.blocks.back().header().height;
  auto utxos = call(ctx, "veko_getUtxos", {miner});
  ASSERT_TRUE(utxos.has_value());
  const std::regex entry(R"re(\{"tx_id":"([0-9a-f]{128})","index":(\d+),"amount":(\d+),"amount_str":"(\d+)"\})re");
  u128 sum = 0;
  std::size_t count = 0;
  std::size_t immature = 0;
  std::optional<std::tuple<bool, u128, std::uint64_t, std::string>> last;
  std::string rebuilt = "[";
  // Walks every entry the regex finds; text the regex misses shows up in the comparison with
  // rebuilt below.
  for (auto it = std::sregex_iterator(utxos->begin(), utxos->end(), entry); it != std::sregex_iterator(); ++it) {
    const std::smatch& e = *it;
    rebuilt += fmt::format("{}{}", count++ ? "," : "", e.str());
    EXPECT_EQ(e[3].str(), e[4].str());
    const u128 amount = parse_u128(e[4].str()).value();
    sum += amount;
    const auto [height, coinbase] = made_at.at(e[1].str());
    // Maturity takes 100 blocks. With the tip at 103, a coinbase at 3 is 100 deep and spendable,
    // while one at 4 is 99 deep and still young.
    const bool young = coinbase && tip - height < 100;
    immature += young ? 1 : 0;
    // Ascending in this key: mature first, then the larger amount (negated), the lower height, the outpoint.
    auto key = std::make_tuple(young, kU128Max - amount, height, e[1].str() + fmt::format(":{:010}", std::stoul(e[2].str())));
    // Strictly ascending, so a repeated outpoint also fails. The index is zero-padded to ten
    // digits so that text order matches number order, e.g. ":0000000002" before ":0000000010".
    EXPECT_TRUE(!last || *last < key) << "entry " << count;
    last = key;
  }
  EXPECT_EQ(rebuilt + "]", *utxos);  // nothing but entries
  // The outputs listed add up exactly to getBalance's total.
  EXPECT_EQ(sum, atomic);
  // Coinbases of 3 to 103 (1 and 2 are spent) and the two change outputs of block 103; the
  // coinbases of 4 to 103 are not yet mature at 103.
  EXPECT_EQ(count, 103u);
  EXPECT_EQ(immature, 100u);
}

TEST(BalanceQueries, EveryAddressFormGivesTheSameAnswer) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();
  for (const Hash512& address : {chain.miner->address, chain.payee}) {
    const std::string hex = address.to_hex();
    // Each address is also given as 0x-prefixed lower hex, 0X-prefixed upper hex, Bech32m, and
    // upper-case Bech32m wrapped in a space and a tab. Every form must give byte for byte the
    // answer of the plain hex form.
    const std::vector<std::string> forms{"0x" + hex, fmt::format("0X{}", upper(hex)), bech32m(address),
                                         fmt::format(" {}\t", upper(bech32m(address)))};
    for (std::string method : {"veko_getBalance", "veko_getUtxos", "veko_getAccountBalance", "veko_getAccountHistory"}) {
      SCOPED_TRACE(method);
      auto want = call(ctx, method, {hex});
      ASSERT_TRUE(want.has_value());
      for (const std::string& form : forms) EXPECT_EQ(call(ctx, method, {form}), want) << form;
    }
  }
}

TEST(BalanceQueries, AddressParameterErrors) {
  const RpcContext ctx = shared_rpc_chain().context();
  std::string bad_check = bech32m(testing::address_of(1));
  // Index 50 falls among the 103 data characters after "veko1". Swapping q and p keeps the
  // character legal, so only the checksum can reject it.
  bad_check[50] = bad_check[50] == 'q' ? 'p' : 'q';  // one character off: the checksum fails
  for (std::string method : {"veko_getBalance", "veko_getUtxos", "veko_getAccountBalance", "veko_getAccountHistory"}) {
    SCOPED_TRACE(method);
    const bool account = method.find("Account") != std::string::npos;
    // With no parameter at all, every method answers invalid params (-32602); the two account
    // methods ask for an account address.
    EXPECT_EQ(call(ctx, method), std::unexpected(RpcError{-32602, account
                                                                      ? "Invalid params: Se requiere dirección de cuenta (param[0])"
                                                                      : "Invalid params: Se requiere dirección (param[0])"}));
    // Each of these gets the same invalid-address text: 127 hex digits (one short of 128), 126
    // digits plus a non-hex character after 0x, empty text, and a failing checksum.
    for (std::string bad : {std::string(127, 'a'), "0x" + std::string(126, 'a') + "g", std::string(""), bad_check}) {
      EXPECT_EQ(call(ctx, method, {bad}), std::unexpected(RpcError{-32602, "Invalid params: Dirección Hash512 inválida"}));
    }
  }
}

class AccountBalanceFromStorage : public testing::FastDirTest {};

TEST_F(AccountBalanceFromStorage, FileEntryMissingFileAndDamagedFile) {
  RpcContext ctx;
  // The context holds storage but no account store, so the account query reads the per-address
  // files.
  ctx.storage = make_shared_cell<Storage>(Storage::open(dir()).value());
  const Hash512 present = testing::address_of(0x21), damaged = testing::address_of(0x22), absent = testing::address_of(0x23);
  ByteWriter w;
  // The entry file written here holds a 16-byte balance of 2^70, then nonce 7 and height 9 as
  // 8-byte values: 32 bytes in all.
  w.u128v(u128{1} << 70);
  w.u64(7);
  w.u64(9);
  w.u8(0xFF);  // bytes after the 32nd are ignored
  testing::write_raw(account_file_path(dir(), present), w.take());
  testing::write_raw(account_file_path(dir(), damaged), Bytes(10, 1));

  // 2^70 = 1180591620717411303424 atomic units, which prints with 18 decimals as
  // 1180.591620717411303424.
  EXPECT_EQ(call(ctx, "veko_getAccountBalance", {present.to_hex()}),
            fmt::format(R"({{"address":"{}","balance":1180591620717411303424,"formatted":"1180.591620717411303424",)"
                        R"("nonce":7,"last_updated_height":9}})",
                        present));
  // A missing file gives a zero account with the fixed text "0 VEKO". The 10-byte file gives an
  // internal error (-32603).
  EXPECT_EQ(call(ctx, "veko_getAccountBalance", {absent.to_hex()}),
            fmt::format(R"({{"address":"{}","balance":0,"formatted":"0 VEKO","nonce":0,"last_updated_height":0}})", absent));
  EXPECT_EQ(call(ctx, "veko_getAccountBalance", {damaged.to_hex()}),
            std::unexpected(RpcError{-32603, "Internal error: Error interno de lectura de cuenta en almacenamiento"}));

  // With the account store, the files are not looked at.
  AccountStore::Map accounts;
  accounts[absent] = AccountEntry{5, 1, 2};
  ctx.accounts = make_shared_cell<AccountStore>(AccountStore::from_accounts(accounts, 2));
  EXPECT_EQ(call(ctx, "veko_getAccountBalance", {absent.to_hex()}),
            fmt::format(R"({{"address":"{}","balance":5,"formatted":"0.000000000000000005","nonce":1,"last_updated_height":2}})",
                        absent));
  // An address missing from the store gets a default entry formatted through Amount as "0.00", not
  // the "0 VEKO" text of the file path. The damaged file is not read at all.
  EXPECT_EQ(call(ctx, "veko_getAccountBalance", {damaged.to_hex()}),
            fmt::format(R"({{"address":"{}","balance":0,"formatted":"0.00","nonce":0,"last_updated_height":0}})", damaged));
}

TEST(AccountHistory, ScansRecentBlocksAboveThePruningMarker) {
  const auto& chain = shared_rpc_chain();
  const RpcContext ctx = chain.context();
  const Block& top = chain.blocks[testing::kFixtureTip];
  // from_height is 2 because the fixture's last pruned height is 1, so the scan starts one above
  // it. The tip, 103, is below 500, so the depth limit does not raise the start.
  const std::string head =
      R"("scan_range":{"from_height":2,"to_height":103},"last_pruned_height":1,"transactions":[)";

  // The payee only receives, twice in block 103, in block order.
  std::string want = fmt::format(R"({{"address":"{}",{})", chain.payee, head);
  // Two transfers in block 103 each pay the payee 1000000000000000000. Nothing is outgoing, since
  // no input carries the payee's key.
  for (int i : {1, 2}) {
    want += fmt::format(R"({}{{"tx_id":"{}","height":103,"timestamp":{},"incoming":1000000000000000000,"outgoing":0}})",
                        i == 1 ? "" : ",", tx_id(top.transactions()[i]), top.header().timestamp);
  }
  EXPECT_EQ(call(ctx, "veko_getAccountHistory", {chain.payee.to_hex()}), want + "]}");

  // The miner: its coinbase (incoming only), then both transfers (change in, payment out).
  auto got = call(ctx, "veko_getAccountHistory", {chain.miner->address.to_hex(), "500"});
  ASSERT_TRUE(got.has_value());
  // The coinbase pays the miner the whole subsidy. The first transfer then returns subsidy/2 to
  // the miner as change and pays 10^18 out.
  const u128 subsidy = top.coinbase().outputs()[0].amount.brenmar;
  const std::string first = fmt::format(
      R"({{"address":"{}",{}{{"tx_id":"{}","height":103,"timestamp":{},"incoming":{},"outgoing":0}},)"
      R"({{"tx_id":"{}","height":103,"timestamp":{},"incoming":{},"outgoing":1000000000000000000}},)",
      chain.miner->address, head, tx_id(top.coinbase()), top.header().timestamp, format_u128(subsidy),
      tx_id(top.transactions()[1]), top.header().timestamp, format_u128(subsidy / 2));
  EXPECT_TRUE(got->starts_with(first)) << got->substr(0, 800);
  std::size_t entries = 0;
  for (std::size_t at = got->find("\"tx_id\""); at != std::string::npos; at = got->find("\"tx_id\"", at + 1)) ++entries;
  EXPECT_EQ(entries, 100u);  // 500 is capped at 100

  struct Limit {
    std::string text;
    std::size_t want;
  };
  // "0" gives no entries and "+1" is read as 1. Text that is not a count ("x", "-1") falls back to
  // the default of 20.
  for (const Limit& l : {Limit{"0", 0}, Limit{"+1", 1}, Limit{"x", 20}, Limit{"-1", 20}}) {
    SCOPED_TRACE(l.text);
    auto r = call(ctx, "veko_getAccountHistory", {chain.miner->address.to_hex(), l.text});
    ASSERT_TRUE(r.has_value());
    std::size_t n = 0;
    for (std::size_t at = r->find("\"tx_id\""); at != std::string::npos; at = r->find("\"tx_id\"", at + 1)) ++n;
    EXPECT_EQ(n, l.want);
  }
}

TEST(NullifierChecks, ArrayAndCommaTextAgree) {
  const auto& chain = shared_rpc_chain();
  RpcContext ctx = chain.context();
  // 128 hex digits are 64 bytes. The 'a' value is the one marked spent below; the 'b' value is
  // not.
  const std::string spent = std::string(128, 'a'), fresh = std::string(128, 'b');
  {
    auto utxo = ctx.utxo->lock();
    ASSERT_TRUE(utxo.has_value());
    (*utxo)->mark_nullifier_spent(testing::nullifier(0xAA));
  }
  const std::string want = fmt::format(R"([{{"nullifier":"{}","spent":true}},{{"nullifier":"{}","spent":false}},)"
                                       R"({{"nullifier":"{}","spent":true}}])",
                                       spent, fresh, spent);
  // Upper-case hex and "0X" are accepted, and surrounding spaces and "0x" are trimmed off. 126
  // digits make only 63 bytes, "zz" is not hex, and the empty item is empty, so those three are
  // dropped. That leaves spent, fresh, spent in item order, echoed back as lower-case hex.
  const std::vector<std::string> items{upper(spent), " 0x" + fresh + " ", std::string(126, 'c'), "zz" + spent.substr(2),
                                       "", "0X" + spent};
  // The same items are built both as a JSON array of strings and as comma-joined text.
  std::string array = "[", comma;
  for (const std::string& item : items) {
    array += (array.size() > 1 ? ",\"" : "\"") + item + "\"";
    comma += (comma.empty() ? "" : ",") + item;
  }
  array += "]";
  EXPECT_EQ(call(ctx, "veko_checkNullifiers", {array}), want);
  // Whitespace around the array is still valid JSON, so the array reading holds.
  EXPECT_EQ(call(ctx, "veko_checkNullifiers", {" \n" + array + " "}), want);
  EXPECT_EQ(call(ctx, "veko_checkNullifiers", {comma}), want);

  // Not an array of strings, so read as comma text: the pieces are not nullifiers.
  for (std::string odd : {std::string("[1]"), "[[\"" + spent + "\"]]", "[\"" + spent + "\"] x", std::string("{}"), "[\"" + spent + "\""}) {
    // Each of these fails the array reading. The comma pieces then still hold brackets, quotes or
    // trailing text, which are not hex, so nothing is listed.
    SCOPED_TRACE(odd);
    EXPECT_EQ(call(ctx, "veko_checkNullifiers", {odd}), std::string("[]"));
  }
  EXPECT_EQ(call(ctx, "veko_checkNullifiers", {"[]"}), std::string("[]"));
  EXPECT_EQ(call(ctx, "veko_checkNullifiers"),
            std::unexpected(RpcError{-32602, "Invalid params: Se requiere lista de Nullifiers en hex (param[0])"}));

  // A separate nullifier set, when the context has one, is asked instead of the UTXO state.
  SpentNullifierSet set;
  set.insert(testing::nullifier(0xBB));
  // With a nullifier set in the context, only the set is asked. The 'a' value, spent in the UTXO
  // state, now reads false, and the 'b' value, which the set holds, reads true.
  ctx.nullifiers = make_shared_cell<SpentNullifierSet>(std::move(set));
  EXPECT_EQ(call(ctx, "veko_checkNullifiers", {spent + "," + fresh}),
            fmt::format(R"([{{"nullifier":"{}","spent":false}},{{"nullifier":"{}","spent":true}}])", spent, fresh));
}

}  // namespace
}  // namespace veko
