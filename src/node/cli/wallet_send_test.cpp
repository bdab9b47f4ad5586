/*
 * Tests parse_utxo_list on hand-written reply bodies, then runs wallet_send_cmd end to end against
 * a fake node that answers each RPC method with a configured body. The parser cases cover the cap
 * on kept elements, the node's order, the three amount sources and the elements and bodies that
 * give nothing. The command tests check the exact HTTP request, the transaction that is submitted
 * and its signatures, the notice after a refusal from a cut list, the returned outcome, and the
 * end of a call the node never answers. Each fixture run builds the same wallet from fixed
 * entropy, salt and nonce.
 */
#include "node/cli/wallet_send_cmd.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "crypto-pqc/signature.hpp"
#include "node/cli/cli_testutil.hpp"
#include "testing/temp_dir.hpp"
#include "wallet/wallet.hpp"

namespace veko {
namespace {

// 128 hex digits of one letter parse to a Hash512 whose bytes all repeat that pair, so kIdA is
// expected back as filled_hash(0xaa) and kIdB as filled_hash(0xbb).
const std::string kIdA(128, 'a');
const std::string kIdB(128, 'b');

// The hash that a repeated-letter id text is expected to parse to.
Hash512 filled_hash(std::uint8_t b) {
  Hash512 h;
  h.bytes.fill(b);
  return h;
}

// value() throws if the digits are not a decimal u128, which ends the test instead of giving a
// wrong expectation.
u128 u128_of(std::string_view digits) { return parse_u128(digits).value(); }

// Every amount is 18446744073709551617, one past 2^64, so no element has a usable "amount" member
// and each one needs the read-back from the raw body.
TEST(ParseUtxoList, KeepsAtMostTheInputsOneTransferSigns) {
  // Elements that fail their tests are not counted; of the usable ones, the first 4,096 are kept,
  // each bare amount read back from the body in one pass.
  std::string body = R"({"result":[{},{},)";
  // The body already ends in "{},{},", so the first generated element needs no comma; index i
  // numbers the elements so the kept range can be checked.
  for (std::size_t i = 0; i < kMaxUtxosRead + 10; ++i)
    body += fmt::format(R"({}{{"tx_id":"{}","index":{},"amount":18446744073709551617}})", i == 0 ? "" : ",", kIdA, i);
  body += "]}";
  const std::vector<WalletUtxo> got = parse_utxo_list(body);
  // The two empty objects fail to_candidate and do not use up the cap, so exactly kMaxUtxosRead of
  // the generated elements are kept and the last 10 are dropped.
  ASSERT_EQ(got.size(), kMaxUtxosRead);
  EXPECT_EQ(got.front(), (WalletUtxo{filled_hash(0xaa), 0, Amount(u128_of("18446744073709551617"))}));
  // The last kept element is generated element kMaxUtxosRead - 1, so the kept elements are the
  // first ones, in the node's order.
  EXPECT_EQ(got.back().index, kMaxUtxosRead - 1);
}

TEST(ParseUtxoList, KeepsUsableElementsInTheNodesOrder) {
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<WalletUtxo> want;
  };
  // One VEKO at index 0 of the all-0xaa id, the first element of the node's own form.
  const WalletUtxo a0{filled_hash(0xaa), 0, Amount(kBrenmarPerVeko)};
  // The fraction and exponent cases give the digits before the point or letter because the reader
  // hands both numbers over as doubles, which makes "amount" kOther, and count_digits stops at the
  // first non-digit. A negative amount has no digit after the colon, so the first match records
  // nothing and the element is dropped. A spaced body never matches the unspaced read-back text.
  // The deeply nested body is a top-level array, so nothing is kept.
  const Case cases[] = {
      {"the node's own form",
       fmt::format(R"({{"jsonrpc":"2.0","result":[{{"tx_id":"{}","index":0,"amount":1000000000000000000,"amount_str":"1000000000000000000"}},{{"tx_id":"{}","index":3,"amount":5,"amount_str":"5"}}],"id":1}})",
                   kIdA, kIdB),
       {a0, {filled_hash(0xbb), 3, Amount(5)}}},
      {"index 2^32 skipped, 2^32 - 1 kept",
       fmt::format(R"({{"result":[{{"tx_id":"{0}","index":4294967296,"amount":1}},{{"tx_id":"{0}","index":4294967295,"amount":2}}]}})", kIdA),
       {{filled_hash(0xaa), 0xFFFFFFFF, Amount(2)}}},
      {"amount_str abc falls back to amount 5",
       fmt::format(R"({{"result":[{{"tx_id":"{}","index":1,"amount":5,"amount_str":"abc"}}]}})", kIdA),
       {{filled_hash(0xaa), 1, Amount(5)}}},
      {"amount_str with a plus sign", fmt::format(R"({{"result":[{{"tx_id":"{}","index":1,"amount_str":"+12"}}]}})", kIdA),
       {{filled_hash(0xaa), 1, Amount(12)}}},
      // Above 2^64 a JSON reader only has a double: the exact digits are read back from the body.
      {"amount 2^64 read back", fmt::format(R"({{"result":[{{"tx_id":"{}","index":2,"amount":18446744073709551616}}]}})", kIdA),
       {{filled_hash(0xaa), 2, Amount(u128_of("18446744073709551616"))}}},
      {"largest u128 read back",
       fmt::format(R"({{"result":[{{"tx_id":"{}","index":2,"amount":340282366920938463463374607431768211455}}]}})", kIdA),
       {{filled_hash(0xaa), 2, Amount(kU128Max)}}},
      {"beyond u128 skipped",
       fmt::format(R"({{"result":[{{"tx_id":"{}","index":2,"amount":340282366920938463463374607431768211456}}]}})", kIdA),
       {}},
      {"fraction: the digits before the point", fmt::format(R"({{"result":[{{"tx_id":"{}","index":0,"amount":5.75}}]}})", kIdA),
       {{filled_hash(0xaa), 0, Amount(5)}}},
      {"exponent: the digits before the letter", fmt::format(R"({{"result":[{{"tx_id":"{}","index":0,"amount":7e3}}]}})", kIdA),
       {{filled_hash(0xaa), 0, Amount(7)}}},
      // The read-back text has no spaces; a spaced body cannot be read back.
      {"spaced body: no read-back",
       fmt::format(R"({{"result":[{{"tx_id": "{}", "index": 0, "amount": 18446744073709551616}}]}})", kIdA), {}},
      {"negative amount read back finds no digits", fmt::format(R"({{"result":[{{"tx_id":"{}","index":0,"amount":-5}}]}})", kIdA), {}},
      {"0x prefix and upper case accepted",
       fmt::format(R"({{"result":[{{"tx_id":"0x{}","index":0,"amount":1}}]}})", std::string(128, 'A')),
       {{filled_hash(0xaa), 0, Amount(1)}}},
      {"zero amounts and repeats kept",
       fmt::format(R"({{"result":[{{"tx_id":"{0}","index":0,"amount":0}},{{"tx_id":"{0}","index":0,"amount":0}}]}})", kIdA),
       {{filled_hash(0xaa), 0, Amount(0)}, {filled_hash(0xaa), 0, Amount(0)}}},
      {"bad elements skipped one by one",
       fmt::format(R"({{"result":[5,"x",null,[{{"tx_id":"{0}","index":0,"amount":1}}],{{"tx_id":"{0}0","index":0,"amount":1}},)"
                   R"({{"tx_id":7,"index":0,"amount":1}},{{"tx_id":"{0}","index":-1,"amount":1}},{{"tx_id":"{0}","index":"1","amount":1}},)"
                   R"({{"tx_id":"{0}","index":1.0,"amount":1}},{{"tx_id":"{0}","index":5}},{{"tx_id":"{0}","index":9,"amount":{{"v":1}}}},)"
                   R"({{"tx_id":"{0}","index":4,"amount":1}}]}})",
                   kIdA),
       {{filled_hash(0xaa), 4, Amount(1)}}},
      // The read-back takes the first match anywhere in the body, even inside another element: the
      // node's amounts are trusted as they are.
      {"read-back finds the first match in the body",
       fmt::format(R"({{"result":[[{{"tx_id":"{0}","index":0,"amount":7}}],{{"tx_id":"{0}","index":0}}]}})", kIdA),
       {{filled_hash(0xaa), 0, Amount(7)}}},
      {"members in any order, the last of a repeated one counts",
       fmt::format(R"({{"result":[{{"amount":1,"index":7,"tx_id":"{}","amount":2}}]}})", kIdA),
       {{filled_hash(0xaa), 7, Amount(2)}}},
      {"a later result replaces an earlier one",
       fmt::format(R"({{"result":[{{"tx_id":"{0}","index":0,"amount":1}}],"result":[{{"tx_id":"{0}","index":1,"amount":2}}]}})", kIdA),
       {{filled_hash(0xaa), 1, Amount(2)}}},
      {"a JSON-RPC error", R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":1})", {}},
      {"an empty array", R"({"jsonrpc":"2.0","result":[],"id":1})", {}},
      {"result not an array", fmt::format(R"({{"result":{{"tx_id":"{}","index":0,"amount":1}}}})", kIdA), {}},
      {"not JSON", "<html>502</html>", {}},
      {"valid elements, then broken JSON", fmt::format(R"({{"result":[{{"tx_id":"{}","index":0,"amount":1}}])", kIdA), {}},
      {"top level array", fmt::format(R"([{{"result":[{{"tx_id":"{}","index":0,"amount":1}}]}}])", kIdA), {}},
      {"result nested deeper", fmt::format(R"({{"x":{{"result":[{{"tx_id":"{}","index":0,"amount":1}}]}}}})", kIdA), {}},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']'), {}},
  };
  // SCOPED_TRACE names the failing case, since one test runs them all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_utxo_list(c.body), c.want);
  }
}

// ------------------------------------------------------------------------------------------------
// The whole command against the Python fake node.

class WalletSendTest : public testing::TempDirTest {
 protected:
  // Fixed entropy, salt and nonce make the keystore the same on every run; "clave1" is also the
  // password that run() passes, so the unlock always succeeds.
  void SetUp() override {
    TempDirTest::SetUp();
    ByteArray<32> entropy{};
    entropy.fill(0x5e);
    ByteArray<32> salt{}, nonce{};
    salt.fill(1);
    nonce.fill(2);
    auto w = wallet_from_phrase(kWalletSchemeMlDsa87, entropy_to_phrase(entropy), "", as_bytes(std::string_view("clave1")),
                                salt, nonce);
    ASSERT_TRUE(w.has_value());
    // The keystore goes to a file in the per-test temporary directory, which wallet_send_cmd then
    // reads by path.
    wallet_path_ = (dir() / "w.veko").string();
    ASSERT_TRUE(save_keystore(wallet_path_, w->keystore).has_value());
    // The keystore is kept to compare the request's address, the change recipient and each input's
    // public key.
    keystore_ = w->keystore;
  }

  // The password is always passed, so prompt_password never waits on input; all standard output of
  // the command is captured and returned for matching.
  std::string run(std::string_view destination, std::string_view amount, std::string_view endpoint,
                  const RpcClientOptions& options = {}) {
    ::testing::internal::CaptureStdout();
    outcome_ = wallet_send_cmd(wallet_path_, destination, amount, SecureString("clave1"), std::string(endpoint), options);
    return ::testing::internal::GetCapturedStdout();
  }

  // Set by every run(); a test reads it after the call to see how the send ended.
  SendOutcome outcome_ = SendOutcome::kStopped;
  std::string wallet_path_;
  Keystore keystore_;
};

// One element in the node's own form, with "amount" and "amount_str" both holding the same
// decimal. "amount_str" is parsed first, so amounts beyond 64 bits still come through exactly.
std::string utxo_reply(std::string_view id, std::uint32_t index, u128 amount) {
  return fmt::format(R"({{"jsonrpc":"2.0","result":[{{"tx_id":"{}","index":{},"amount":{},"amount_str":"{}"}}],"id":1}})", id,
                     index, format_u128(amount), format_u128(amount));
}

// A refused transfer from a list the node cut says so (the node's balance counts more than its
// list), and advises a consolidation the node would take: what the listed outputs send less the fee,
// or that they cannot pay for one.
TEST_F(WalletSendTest, ARefusalFromACutListSaysTheListWasCut) {
  // listed is the amount of the one listed output; balance is what veko_getBalance reports as
  // "atomic".
  struct Case {
    std::string_view name;
    u128 listed, balance;
    std::string notice;  // empty: none
  };
  // In "cut", 1 VEKO minus the 0.001 fee gives the 0.999 advised. In the second case 0.0005 is
  // below the fee, so the other notice is printed. In "whole" the balance is not above the listed
  // sum, so say_if_list_cut prints nothing.
  const Case cases[] = {
      {"cut", kBrenmarPerVeko, 5 * kBrenmarPerVeko,
       "Aviso: el nodo listó solo 1 salidas, que suman 1.00, de un saldo de 5.00: la lista está cortada. Consolida antes "
       "tus salidas enviándote 0.999 a tu propia dirección y vuelve a intentarlo."},
      {"cut, the listed output below the fee", kBrenmarPerVeko / 2000, 5 * kBrenmarPerVeko,
       "Aviso: el nodo listó solo 1 salidas, que suman 0.0005, de un saldo de 5.00: la lista está cortada. Las 1 primeras "
       "salidas de la lista suman 0.0005: no alcanzan para la comisión y un monto que la red acepte."},
      {"whole", kBrenmarPerVeko, kBrenmarPerVeko, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake node's configuration maps each method name to a reply body, and json_quote embeds
    // each reply as a JSON string.
    testing::FakeNode node(
        dir(), fmt::format(R"({{"veko_getUtxos":{{"body":{}}},"veko_getBalance":{{"body":{}}}}})",
                           testing::json_quote(utxo_reply(kIdA, 3, c.listed)),
                           testing::json_quote(fmt::format(R"({{"jsonrpc":"2.0","result":{{"atomic":{},"formatted":"x"}},"id":1}})",
                                                           format_u128(c.balance)))));
    // Sending 3 VEKO needs 3.001 with the fee, more than any listed amount here, so
    // build_transaction refuses. That refusal is what calls say_if_list_cut and its
    // veko_getBalance request.
    const std::string out = run(std::string(128, 'd'), "3", node.endpoint());
    EXPECT_NE(out.find(fmt::format("Saldo insuficiente: requerido 3.001 (monto + comisión), disponible {}", Amount(c.listed))),
              std::string::npos)
        << out;
    if (c.notice.empty()) {
      EXPECT_EQ(out.find("Aviso:"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.notice), std::string::npos) << out;
    }
  }
}

// The one 3 VEKO output pays 1.5 to the destination; the change is 1.5 less the 0.001 fee, which
// is 1.499.
TEST_F(WalletSendTest, SendsTheExactRequestsAndATransactionSignedByTheWallet) {
  const std::string dest(128, 'd');
  const std::string reply = utxo_reply(kIdA, 3, 3 * kBrenmarPerVeko);
  testing::FakeNode node(dir(), fmt::format(R"({{"veko_getUtxos":{{"body":{}}},"veko_sendRawTransaction":{{"body":{}}}}})",
                                            testing::json_quote(reply),
                                            testing::json_quote(R"({"jsonrpc":"2.0","result":"ok","id":1})")));
  const std::string out = run(dest, "1.5", node.endpoint());

  const auto requests = node.requests();
  // Exactly two requests are made, veko_getUtxos and then veko_sendRawTransaction; veko_getBalance
  // is asked only after a refused build.
  ASSERT_EQ(requests.size(), 2u) << out;
  const std::string body1 = fmt::format(R"({{"jsonrpc":"2.0","method":"veko_getUtxos","params":["{}"],"id":1}})",
                                        keystore_.address.to_hex());
  // The whole request is checked byte for byte: the Host line, the Content-Length of the body and
  // Connection: close.
  EXPECT_EQ(requests[0], fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                     node.port(), body1.size(), body1));

  // The second request carries the transaction's hex; it decodes whole, spends the reported
  // output, pays 1.5 VEKO and returns the change less the fee, and every input signature verifies
  // under the wallet's key over that input's signature hash.
  const std::string& second = requests[1];
  const std::string prefix = R"({"jsonrpc":"2.0","method":"veko_sendRawTransaction","params":[")";
  const std::size_t at = second.find(prefix);
  ASSERT_NE(at, std::string::npos);
  // The closing quote and bracket of the params array end the hex text of the transaction.
  const std::size_t end = second.find("\"]", at);
  auto bytes = hex_decode(second.substr(at + prefix.size(), end - at - prefix.size()));
  ASSERT_TRUE(bytes.has_value());
  auto decoded = Transaction::from_bytes(*bytes);
  ASSERT_TRUE(decoded.has_value());
  // The byte count from_bytes consumed equals the decoded size, so no trailing bytes follow the
  // transaction.
  EXPECT_EQ(decoded->second, bytes->size());
  const Transaction& tx = decoded->first;
  ASSERT_EQ(tx.inputs().size(), 1u);
  // The input spends exactly the listed output: the all-0xaa id at index 3.
  EXPECT_EQ(tx.inputs()[0].prev_tx_id, filled_hash(0xaa));
  EXPECT_EQ(tx.inputs()[0].output_index, 3u);
  ASSERT_EQ(tx.outputs().size(), 2u);
  // Output 0 pays the destination (128 'd' digits give all-0xdd bytes), and output 1 returns the
  // change to the wallet's own address.
  EXPECT_EQ(tx.outputs()[0].recipient, filled_hash(0xdd));
  EXPECT_EQ(tx.outputs()[0].amount, Amount(kBrenmarPerVeko * 3 / 2));
  EXPECT_EQ(tx.outputs()[1].recipient, keystore_.address);
  EXPECT_EQ(tx.outputs()[1].amount, Amount(kBrenmarPerVeko * 3 / 2 - 1'000'000'000'000'000));
  for (std::size_t i = 0; i < tx.inputs().size(); ++i) {
    EXPECT_EQ(tx.inputs()[i].public_key, keystore_.public_key);
    // sighash(i) is the hash input i's signature must cover; value() throws if it cannot be
    // computed.
    EXPECT_TRUE(verify_pqc_signature(keystore_.public_key, tx.inputs()[i].signature, tx.sighash(i).value().span()).has_value());
  }

  // The printed TxID is that of the transaction the node received, and the printed fee is 3 minus
  // 1.5 minus 1.499, that is 0.001.
  EXPECT_NE(out.find(fmt::format("  • TxID:              {}\n", tx_id(tx).to_hex())), std::string::npos) << out;
  EXPECT_NE(out.find("  • Comisión pagada:   0.001 Veko\n"), std::string::npos) << out;
}

// Only a transfer handed to the node and not taken by it ends the process with a failure status; a
// refusal of the node's (a deposit its staking rules refuse) is one, and nothing was spent.
TEST_F(WalletSendTest, TheOutcomeSaysWhetherTheNodeTookTheTransfer) {
  // "taken" returns kSent because its reply holds "result". The error reply of "refused" holds
  // neither the id nor "result", so it gives kNotTaken. "nothing to spend" returns kStopped before
  // anything is submitted.
  const struct {
    std::string_view name;
    std::string utxos;
    std::string submitted;  // the veko_sendRawTransaction reply
    SendOutcome want;
  } cases[] = {
      {"taken", utxo_reply(kIdA, 3, 3 * kBrenmarPerVeko), R"({"jsonrpc":"2.0","result":"ok","id":1})", SendOutcome::kSent},
      {"refused", utxo_reply(kIdA, 3, 3 * kBrenmarPerVeko),
       R"x({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: Mempool rechazada: Stake insuficiente: )x"
       R"x(1.50 (mínimo requerido: 10000.00)"},"id":1})x",
       SendOutcome::kNotTaken},
      {"nothing to spend", R"({"jsonrpc":"2.0","result":[],"id":1})", R"({"jsonrpc":"2.0","result":"ok","id":1})",
       SendOutcome::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeNode node(dir(), fmt::format(R"({{"veko_getUtxos":{{"body":{}}},"veko_sendRawTransaction":{{"body":{}}}}})",
                                              testing::json_quote(c.utxos), testing::json_quote(c.submitted)));
    const std::string out = run(std::string(128, 'd'), "1.5", node.endpoint());
    EXPECT_EQ(outcome_, c.want) << out;
  }
}

// A silent fake node accepts the connection and never answers, so only the call limit ends
// veko_getUtxos.
TEST_F(WalletSendTest, ANodeThatNeverAnswersEndsTheCommandAtTheCallLimit) {
  testing::FakeNode node(dir(), R"({"*":{"silent":true}})");
  RpcClientOptions options;
  // divided_by(100) shortens every RPC wait by the same factor the comment gives for the call
  // limit.
  options.scale = TimeScale::divided_by(100);  // the 120 s call limit in 1.2 s
  const auto start = std::chrono::steady_clock::now();
  const std::string out = run(std::string(128, 'd'), "1", node.endpoint(), options);
  const auto took = std::chrono::steady_clock::now() - start;
  // The output ends right after the UTXO query line, so the wallet opened and the timeout of the
  // first call stopped the command.
  EXPECT_TRUE(out.ends_with(">> Consultando UTXOs disponibles en la red...\n"
                            "Error de conexión RPC: Error al leer respuesta RPC: tiempo de espera agotado\n"))
      << out;
  EXPECT_LT(took, std::chrono::seconds(20));  // Argon2id, a fake's start-up and the scaled 1.2 s
}

}  // namespace
}  // namespace veko
