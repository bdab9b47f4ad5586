#include "node/cli/wallet_send_cmd.hpp"

#include <cstdio>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hex.hpp"
#include "common/u128.hpp"
#include "crypto-hash/address.hpp"
#include "node/cli/console.hpp"
#include "node/cli/prompt.hpp"
#include "node/cli/wallet_cmd.hpp"
#include "wallet/wallet.hpp"

namespace veko {
namespace {

void line(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

template <typename... Args>
void linef(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// ------------------------------------------------------------------------------------------------
// The veko_getUtxos reply, read as a stream of JSON events.

// What one element said about one of the four members it may carry (the last occurrence counts, as
// for any JSON object).
struct Member {
  enum class Kind : std::uint8_t { kAbsent, kString, kUnsigned, kOther };
  Kind kind = Kind::kAbsent;
  std::string text;        // kString
  std::uint64_t value = 0;  // kUnsigned: a JSON integer from 0 to 2^64 - 1

  static Member other() { return with(Kind::kOther); }
  static Member unsigned_integer(std::uint64_t v) {
    Member m = with(Kind::kUnsigned);
    m.value = v;
    return m;
  }
  static Member string(std::string v) {
    Member m = with(Kind::kString);
    m.text = std::move(v);
    return m;
  }

 private:
  static Member with(Kind k) {
    Member m;
    m.kind = k;
    return m;
  }
};

struct Element {
  Member tx_id, index, amount, amount_str;
};

// An element that passed its tests, kept in the node's order. `amount` is empty when only the
// read-back of its bare digits can give it; `id_text` is kept for that look-up alone.
struct Candidate {
  Hash512 id;
  std::uint32_t index = 0;
  std::optional<u128> amount;
  std::string id_text;
};

std::optional<Candidate> to_candidate(const Element& e) {
  if (e.tx_id.kind != Member::Kind::kString) return std::nullopt;
  auto id = parse_address(e.tx_id.text);
  if (!id) return std::nullopt;
  if (e.index.kind != Member::Kind::kUnsigned || e.index.value > 0xFFFFFFFFu) return std::nullopt;
  Candidate c{*id, static_cast<std::uint32_t>(e.index.value), std::nullopt, {}};
  if (e.amount_str.kind == Member::Kind::kString) c.amount = parse_u128(e.amount_str.text);
  if (!c.amount && e.amount.kind == Member::Kind::kUnsigned) c.amount = e.amount.value;
  if (!c.amount) c.id_text = e.tx_id.text;
  return c;
}

// Keeps the elements of the top-level object's "result" array and, inside each element object, its
// scalar members "tx_id", "index", "amount" and "amount_str"; everything else is only walked over.
// An element is judged when it closes, and at most kMaxUtxosRead of them are kept: a hostile
// server's millions of `{}` cost the walk over them, not a record each.
class UtxoListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Candidate> kept;

  bool null() override { return scalar(Member::other()); }
  bool boolean(bool) override { return scalar(Member::other()); }
  bool number_integer(number_integer_t) override { return scalar(Member::other()); }  // only negatives come here
  bool number_unsigned(number_unsigned_t v) override { return scalar(Member::unsigned_integer(v)); }
  // Also every integer beyond 64 bits: the reader turns it into a double.
  bool number_float(number_float_t, const string_t&) override { return scalar(Member::other()); }
  bool string(string_t& v) override {
    // Only a member the element keeps is worth its copy.
    if (depth_ == 3 && in_element_ && field_ != nullptr) return scalar(Member::string(std::move(v)));
    return scalar(Member::other());
  }
  bool binary(binary_t&) override { return scalar(Member::other()); }

  bool start_object(std::size_t) override {
    open_value(/*is_array=*/false);
    if (depth_ == 2 && in_result_) {
      in_element_ = true;
      current_ = Element{};
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 2 && in_element_) {
      in_element_ = false;
      if (kept.size() < kMaxUtxosRead) {
        if (auto c = to_candidate(current_)) kept.push_back(std::move(*c));
      }
      current_ = Element{};
    }
    return true;
  }
  bool start_array(std::size_t) override {
    open_value(/*is_array=*/true);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) in_result_ = false;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) result_key_ = k == "result";
    if (depth_ == 3 && in_element_) field_ = member_for(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  Member* member_for(std::string_view k) {
    if (k == "tx_id") return &current_.tx_id;
    if (k == "index") return &current_.index;
    if (k == "amount") return &current_.amount;
    if (k == "amount_str") return &current_.amount_str;
    return nullptr;
  }

  // A value starts at the current depth: the top-level document (depth 0), a member of the top
  // object (depth 1) or of an element (depth 3).
  void open_value(bool is_array) {
    if (depth_ == 0) top_is_object_ = !is_array;
    if (depth_ == 1 && top_is_object_ && result_key_) {
      kept.clear();  // a later "result" replaces an earlier one
      in_result_ = is_array;
      result_key_ = false;
    }
    if (depth_ == 3 && in_element_ && field_ != nullptr) {
      *field_ = Member::other();
      field_ = nullptr;
    }
  }

  bool scalar(Member m) {
    if (depth_ == 1 && top_is_object_ && result_key_) {
      kept.clear();
      result_key_ = false;
    }
    if (depth_ == 3 && in_element_ && field_ != nullptr) {
      *field_ = std::move(m);
      field_ = nullptr;
    }
    return true;
  }

  std::size_t depth_ = 0;  // containers open around the next event
  bool top_is_object_ = false;
  bool result_key_ = false;  // the top object's member being read is "result"
  bool in_result_ = false;   // inside the top object's "result" array
  bool in_element_ = false;  // inside an object that is an element of that array
  Element current_;
  Member* field_ = nullptr;  // the element member whose value comes next
};

std::string read_back_key(std::string_view id_text, std::string_view index_digits) {
  std::string key(id_text);
  key += '/';
  key += index_digits;
  return key;
}

std::size_t count_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

// The exact digits of bare amounts, found by the text the node writes before each one:
// "tx_id":"<id>","index":<n>,"amount":<digits>, the first such text in the body for each element
// that needs it. One pass over the body for all of them, whatever their number.
void read_back_amounts(std::string_view body, std::vector<Candidate>& kept) {
  std::unordered_map<std::string, std::optional<u128>> wanted;
  for (const Candidate& c : kept)
    if (!c.amount) wanted.try_emplace(read_back_key(c.id_text, std::to_string(c.index)));
  if (wanted.empty()) return;

  constexpr std::string_view kHead = R"("tx_id":")";
  constexpr std::string_view kIndex = R"(","index":)";
  constexpr std::string_view kAmount = R"(,"amount":)";
  constexpr std::size_t kLongestId = 130;  // "0x" and 128 hex digits: longer texts are never wanted
  for (std::size_t at = body.find(kHead); at != std::string_view::npos; at = body.find(kHead, at + 1)) {
    const std::string_view rest = body.substr(at + kHead.size());
    const std::size_t close = rest.substr(0, kLongestId + 1).find('"');
    if (close == std::string_view::npos || !rest.substr(close).starts_with(kIndex)) continue;
    const std::string_view after_index = rest.substr(close + kIndex.size());
    const std::size_t index_len = count_digits(after_index);
    if (index_len == 0 || index_len > 10 || !after_index.substr(index_len).starts_with(kAmount)) continue;
    auto it = wanted.find(read_back_key(rest.substr(0, close), after_index.substr(0, index_len)));
    if (it == wanted.end() || it->second) continue;
    const std::string_view digits_at = after_index.substr(index_len + kAmount.size());
    const std::size_t digits = count_digits(digits_at);
    // The first match decides, even when it holds no usable digits.
    it->second = digits == 0 ? std::optional<u128>(std::nullopt) : parse_u128(digits_at.substr(0, digits));
    if (!it->second) wanted.erase(it);
  }
  for (Candidate& c : kept) {
    if (c.amount) continue;
    auto it = wanted.find(read_back_key(c.id_text, std::to_string(c.index)));
    if (it != wanted.end()) c.amount = it->second;
  }
}

// A refused transfer from a list the node cut (it lists at most kMaxUtxosRead outputs of an address,
// the most valuable first, and this wallet reads no more) would show the listed sum as if it were
// the balance. The node's balance counts exactly the outputs it would list, so a balance above the
// listed sum says the list was cut; the advice is a transfer the node takes: the consolidation of
// as many of the first listed outputs as one transfer may spend, when they pay for it.
void say_if_list_cut(const std::string& endpoint, const RpcClientOptions& options, const UnlockedWallet& wallet,
                     std::span<const WalletUtxo> utxos) {
  u128 listed = 0;
  for (const WalletUtxo& u : utxos) listed = u.amount.brenmar > kU128Max - listed ? kU128Max : listed + u.amount.brenmar;
  auto reply = rpc_call(endpoint, "veko_getBalance", fmt::format(R"(["{}"])", wallet.address), options);
  if (!reply) return;
  // The node's fixed form, {"result":{"atomic":<digits>,...}: the digits read as they stand, since a
  // JSON reader rounds past 64 bits.
  constexpr std::string_view kAtomic = R"("result":{"atomic":)";
  const std::size_t at = reply->find(kAtomic);
  if (at == std::string::npos) return;
  const std::string_view rest = std::string_view(*reply).substr(at + kAtomic.size());
  const auto balance = parse_u128(rest.substr(0, rest.find_first_not_of("0123456789")));
  if (!balance || *balance <= listed) return;
  const std::size_t most = max_transfer_inputs(wallet);
  const TransferReach reach = transfer_reach(utxos, most, kWalletSendFee);
  const std::string cut = fmt::format("Aviso: el nodo listó solo {} salidas, que suman {}, de un saldo de {}: la lista está cortada.",
                                      utxos.size(), Amount(listed), Amount(*balance));
  if (reach.sendable) {
    linef("{} Consolida antes tus salidas enviándote {} a tu propia dirección y vuelve a intentarlo.", cut, *reach.sendable);
  } else {
    linef("{} Las {} primeras salidas de la lista suman {}: no alcanzan para la comisión y un monto que la red acepte.",
          cut, reach.count, reach.sum);
  }
}

}  // namespace

std::vector<WalletUtxo> parse_utxo_list(std::string_view body) {
  UtxoListReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) return {};
  read_back_amounts(body, reader.kept);
  std::vector<WalletUtxo> out;
  out.reserve(reader.kept.size());
  for (const Candidate& c : reader.kept)
    if (c.amount) out.push_back(WalletUtxo{c.id, c.index, Amount(*c.amount)});
  return out;
}

SendOutcome wallet_send_cmd(std::string_view path, std::string_view destination, std::string_view amount_text,
                            const std::optional<SecureString>& password,
                            const std::optional<std::string>& rpc_endpoint, const RpcClientOptions& rpc_options) {
  line("[Veko] Envío de Transacción Post-Cuántica");
  line(kRule);

  auto ks = load_keystore(path);
  if (!ks) {
    linef("Error al leer billetera {}: {}", path, ks.error().message());
    return SendOutcome::kStopped;
  }
  // The destination and amount are looked at only once the wallet has opened, so a wrong password
  // is the one answer to a wrong password.
  const SecureString typed = password ? *password : prompt_password("Ingresa la contraseña para autorizar el envío: ");
  auto wallet = wallet_unlock(*ks, typed.bytes());
  if (!wallet) {
    line("Error: Contraseña incorrecta. Operación cancelada.");
    return SendOutcome::kStopped;
  }

  auto to = parse_address(destination);
  if (!to) {
    line("Error: La dirección del destinatario no es un Hash512 válido (debe tener 128 caracteres hexadecimales)");
    return SendOutcome::kStopped;
  }
  if (to->is_zero()) {
    line("Error: La dirección del destinatario no puede ser nula (0x00..00)");
    return SendOutcome::kStopped;
  }
  auto amount = parse_amount(amount_text);
  if (!amount || *amount == Amount{}) {
    linef("Error: Monto inválido '{}'", amount_text);
    return SendOutcome::kStopped;
  }
  const std::string endpoint = rpc_endpoint ? *rpc_endpoint : std::string(kDefaultSendEndpoint);

  linef("  • Remitente:         {}", wallet->address);
  linef("  • Destinatario:      {}", *to);
  linef("  • Monto:             {} VEKO ({} Brenmar)", *amount, format_u128(amount->brenmar));
  linef("  • Nodo RPC:          {}", endpoint);
  line(kRule);
  line(">> Consultando UTXOs disponibles en la red...");
  std::fflush(stdout);

  // The amounts of the outputs spent are the node's word (the signature does not cover them), so
  // only a node of the operator's own is asked: a lying one could list a 1,000 VEKO output as 1.001
  // and have the rest paid away as a fee nobody sees.
  RpcClientOptions options = rpc_options;
  options.local_or_onion_only = true;
  auto utxo_reply = rpc_call(endpoint, "veko_getUtxos", fmt::format(R"(["{}"])", wallet->address), options);
  if (!utxo_reply) {
    linef("Error de conexión RPC: {}", utxo_reply.error());
    return SendOutcome::kStopped;
  }
  const std::vector<WalletUtxo> utxos = parse_utxo_list(*utxo_reply);
  if (utxos.empty()) {
    line("Error: No se encontraron fondos no gastados (UTXOs) para la dirección del remitente.");
    line("Asegúrate de que la dirección haya recibido fondos y que la transacción Coinbase haya madurado (100 bloques).");
    return SendOutcome::kStopped;
  }

  linef(">> Construyendo y firmando transacción con {}...", wallet_scheme_name(wallet->scheme));
  std::fflush(stdout);
  auto tx = build_transaction(*wallet, utxos, *to, *amount, kWalletSendFee);
  if (!tx) {
    linef("Error al construir la transacción: {}", tx.error());
    say_if_list_cut(endpoint, options, *wallet, utxos);
    return SendOutcome::kStopped;
  }
  // What the signed transaction really pays, from the amounts it was built on (each spent output
  // once: the builder passes over some of the list).
  std::set<OutPoint> spent;
  for (const TxInput& in : tx->inputs()) spent.insert(in.outpoint());
  u128 inputs_total = 0;
  for (const WalletUtxo& u : utxos) {
    if (spent.erase(OutPoint{u.tx_id, u.index}) != 0) inputs_total += u.amount.brenmar;
  }
  u128 outputs_total = 0;
  for (const TxOutput& o : tx->outputs()) outputs_total += o.amount.brenmar;
  const Amount fee_paid(inputs_total - outputs_total);
  linef("  • Total de entradas: {} Veko", Amount(inputs_total));
  linef("  • Comisión:          {} Veko", fee_paid);
  const std::string id = tx_id(*tx).to_hex();
  const std::string tx_hex = hex_encode(tx->to_bytes());
  line(">> Difundiendo transacción a la mempool...");
  std::fflush(stdout);

  auto sent = rpc_call(endpoint, "veko_sendRawTransaction", fmt::format(R"(["{}"])", tx_hex), options);
  if (!sent) {
    linef("Fallo al emitir la transacción al nodo RPC: {}", sent.error());
    return SendOutcome::kNotTaken;
  }
  if (sent->find(id) == std::string::npos && sent->find("\"result\"") == std::string::npos) {
    linef("Respuesta del nodo RPC: {}", *sent);
    return SendOutcome::kNotTaken;
  }
  line("¡Transacción transmitida exitosamente!");
  line(kRule);
  linef("  • TxID:              {}", id);
  linef("  • Entradas firmadas: {}", tx->inputs().size());
  linef("  • Salidas creadas:   {}", tx->outputs().size());
  linef("  • Comisión pagada:   {} Veko", fee_paid);
  line("  • Estado en Red:     Pendiente en Mempool (inclusión en próximo bloque BFT)");
  line(kRule);
  std::fflush(stdout);
  return SendOutcome::kSent;
}

}  // namespace veko
