#include "node/cli/wallet_send_cmd.hpp"

#include <cstdio>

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

// Keeps the elements of the top-level object's "result" array and, inside each element object, its
// scalar members "tx_id", "index", "amount" and "amount_str"; everything else is only walked over.
class UtxoListReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Element> elements;

  bool null() override { return scalar(Member::other()); }
  bool boolean(bool) override { return scalar(Member::other()); }
  bool number_integer(number_integer_t) override { return scalar(Member::other()); }  // only negatives come here
  bool number_unsigned(number_unsigned_t v) override { return scalar(Member::unsigned_integer(v)); }
  // Also every integer beyond 64 bits: the reader turns it into a double.
  bool number_float(number_float_t, const string_t&) override { return scalar(Member::other()); }
  bool string(string_t& v) override { return scalar(Member::string(std::move(v))); }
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
      elements.push_back(std::move(current_));
      in_element_ = false;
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
      elements.clear();  // a later "result" replaces an earlier one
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
      elements.clear();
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

// The exact digits of a bare amount, found by the text the node writes before it.
std::optional<u128> read_back_amount(std::string_view body, std::string_view tx_id_text, std::uint64_t index) {
  const std::string marker = fmt::format(R"("tx_id":"{}","index":{},"amount":)", tx_id_text, index);
  const std::size_t at = body.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + marker.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  return parse_u128(rest.substr(0, digits));
}

std::optional<WalletUtxo> to_utxo(const Element& e, std::string_view body) {
  if (e.tx_id.kind != Member::Kind::kString) return std::nullopt;
  auto id = parse_address(e.tx_id.text);
  if (!id) return std::nullopt;
  if (e.index.kind != Member::Kind::kUnsigned || e.index.value > 0xFFFFFFFFu) return std::nullopt;

  std::optional<u128> amount;
  if (e.amount_str.kind == Member::Kind::kString) amount = parse_u128(e.amount_str.text);
  if (!amount && e.amount.kind == Member::Kind::kUnsigned) amount = e.amount.value;
  if (!amount) amount = read_back_amount(body, e.tx_id.text, e.index.value);
  if (!amount) return std::nullopt;
  return WalletUtxo{*id, static_cast<std::uint32_t>(e.index.value), Amount(*amount)};
}

}  // namespace

std::vector<WalletUtxo> parse_utxo_list(std::string_view body) {
  UtxoListReader reader;
  if (!nlohmann::json::sax_parse(body, &reader)) return {};
  std::vector<WalletUtxo> out;
  for (const Element& e : reader.elements)
    if (auto u = to_utxo(e, body)) out.push_back(*u);
  return out;
}

void wallet_send_cmd(std::string_view path, std::string_view destination, std::string_view amount_text,
                     const std::optional<SecureString>& password, const std::optional<std::string>& rpc_endpoint,
                     const RpcClientOptions& rpc_options) {
  line("[Veko] Envío de Transacción Post-Cuántica");
  line(kRule);

  auto ks = load_keystore(path);
  if (!ks) {
    linef("Error al leer billetera {}: {}", path, ks.error().message());
    return;
  }
  // The destination and amount are looked at only once the wallet has opened, so a wrong password
  // is the one answer to a wrong password.
  const SecureString typed = password ? *password : prompt_password("Ingresa la contraseña para autorizar el envío: ");
  auto wallet = wallet_unlock(*ks, typed.bytes());
  if (!wallet) {
    line("Error: Contraseña incorrecta. Operación cancelada.");
    return;
  }

  auto to = parse_address(destination);
  if (!to) {
    line("Error: La dirección del destinatario no es un Hash512 válido (debe tener 128 caracteres hexadecimales)");
    return;
  }
  if (to->is_zero()) {
    line("Error: La dirección del destinatario no puede ser nula (0x00..00)");
    return;
  }
  auto amount = parse_amount(amount_text);
  if (!amount || *amount == Amount{}) {
    linef("Error: Monto inválido '{}'", amount_text);
    return;
  }
  const std::string endpoint = rpc_endpoint ? *rpc_endpoint : std::string(kDefaultSendEndpoint);

  linef("  • Remitente:         {}", wallet->address);
  linef("  • Destinatario:      {}", *to);
  linef("  • Monto:             {} VEKO ({} Brenmar)", *amount, format_u128(amount->brenmar));
  linef("  • Nodo RPC:          {}", endpoint);
  line(kRule);
  line(">> Consultando UTXOs disponibles en la red...");
  std::fflush(stdout);

  auto utxo_reply = rpc_call(endpoint, "veko_getUtxos", fmt::format(R"(["{}"])", wallet->address), rpc_options);
  if (!utxo_reply) {
    linef("Error de conexión RPC: {}", utxo_reply.error());
    return;
  }
  const std::vector<WalletUtxo> utxos = parse_utxo_list(*utxo_reply);
  if (utxos.empty()) {
    line("Error: No se encontraron fondos no gastados (UTXOs) para la dirección del remitente.");
    line("Asegúrate de que la dirección haya recibido fondos y que la transacción Coinbase haya madurado (100 bloques).");
    return;
  }

  linef(">> Construyendo y firmando transacción con {}...", wallet_scheme_name(wallet->scheme));
  std::fflush(stdout);
  auto tx = build_transaction(*wallet, utxos, *to, *amount, kWalletSendFee);
  if (!tx) {
    linef("Error al construir la transacción: {}", tx.error());
    return;
  }
  const std::string id = tx_id(*tx).to_hex();
  const std::string tx_hex = hex_encode(tx->to_bytes());
  line(">> Difundiendo transacción a la mempool...");
  std::fflush(stdout);

  auto sent = rpc_call(endpoint, "veko_sendRawTransaction", fmt::format(R"(["{}"])", tx_hex), rpc_options);
  if (!sent) {
    linef("Fallo al emitir la transacción al nodo RPC: {}", sent.error());
    return;
  }
  if (sent->find(id) == std::string::npos && sent->find("\"result\"") == std::string::npos) {
    linef("Respuesta del nodo RPC: {}", *sent);
    return;
  }
  line("¡Transacción transmitida exitosamente!");
  line(kRule);
  linef("  • TxID:              {}", id);
  linef("  • Entradas firmadas: {}", tx->inputs().size());
  linef("  • Salidas creadas:   {}", tx->outputs().size());
  linef("  • Comisión pagada:   {} Veko", kWalletSendFee);
  line("  • Estado en Red:     Pendiente en Mempool (inclusión en próximo bloque BFT)");
  line(kRule);
  std::fflush(stdout);
}

}  // namespace veko
