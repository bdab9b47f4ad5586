#pragma once
// `veko-node wallet send [RUTA] [DESTINO] [CANTIDAD] [PASSWORD] [RPC]`: unlock the wallet, ask the
// node for the sender's unspent outputs (veko_getUtxos), build and sign the transfer, submit it
// (veko_sendRawTransaction) and print the outcome. Everything goes to standard output. The node is
// asked only when it is local (loopback) or an onion address, since the amounts signed for are its
// word; the input total and the fee that follow from them are printed before the transaction is
// submitted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/secure.hpp"
#include "node/cli/rpc_client.hpp"
#include "node/cli/tx_builder.hpp"

namespace veko {

inline constexpr std::string_view kDefaultSendEndpoint = "127.0.0.1:8545";
// 0.001 VEKO for every transfer.
inline constexpr Amount kWalletSendFee{1'000'000'000'000'000};

// How a send ended, its lines printed. The dispatcher ends the process with a non-zero status for a
// transfer the node was handed and did not take (a refusal, or no answer): a script must not take
// it for one sent, since nothing was spent. The failures before that point (the wallet, the
// password, the arguments, the outputs, the builder) end normally, as the other commands' do.
enum class SendOutcome : std::uint8_t { kStopped, kNotTaken, kSent };

// A password given on the command line is used exactly as typed; without one it is asked for, with
// the terminal's echo off. Without an endpoint the node at 127.0.0.1:8545 is asked.
SendOutcome wallet_send_cmd(std::string_view path, std::string_view destination, std::string_view amount,
                            const std::optional<SecureString>& password,
                            const std::optional<std::string>& rpc_endpoint, const RpcClientOptions& rpc_options = {});

// The outputs of a veko_getUtxos reply body, in the node's order. Never fails: a body that is not
// JSON, has no "result" array (a JSON-RPC error) or holds no usable element gives an empty list, and
// an element that is not an object or fails a test is left out. An element needs "tx_id" (a hash
// text), "index" (a JSON integer up to 2^32 - 1) and an amount: "amount_str" when it is a decimal
// u128, else "amount" when it is a JSON integer that fits in 64 bits, else the digits that follow
// "tx_id":"<id>","index":<n>,"amount": in the raw body (the exact value of a larger bare number,
// which JSON readers would round; one pass over the body finds them all). At most kMaxUtxosRead
// elements that pass the tests are kept, the rest walked over: the document is read as a stream of
// events, so the memory it takes is that of the kept elements, not of the body.
std::vector<WalletUtxo> parse_utxo_list(std::string_view body);

}  // namespace veko
