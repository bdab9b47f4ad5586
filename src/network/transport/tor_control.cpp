/*
 * Publishes the node as an onion service over one control connection at a time. register_attempt
 * opens the connection, reads PROTOCOLINFO, authenticates, then sends ADD_ONION; when Tor reports
 * a collision on a stored key, it takes the service down and adds it once more.
 * tor_register_onion_service puts a deadline on that attempt, and publish_onion_service walks the
 * addresses from tor_control_addresses, handing each one the same cookie hint. Reply lines are
 * read one at a time until "250 OK" or a line starting with 4 or 5, never more than
 * kTorMaxReplyLines of them.
 */
#include "network/transport/tor_control.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/async/deadline.hpp"
#include "common/text.hpp"
#include "network/transport/onion_key.hpp"

namespace veko {

namespace {

// The key text that asks Tor to make a new key. It is the only key text not registered as a
// secret, and the only one after which a PrivateKey line is kept.
constexpr std::string_view kNewKey = "NEW:ED25519-V3";

// Only the ASCII letters a to z change, so the bytes of multi-byte UTF-8 characters pass through
// untouched.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Both sides are folded to upper case before comparing, so "collision" matches inside "550 Onion
// address Collision".
bool contains_ignoring_case(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return ascii_upper(a) == ascii_upper(b); });
  return it != hay.end();
}

// Tor's 4xx and 5xx status codes. The line must already be trimmed, since a leading space would
// hide the digit.
bool is_failure_line(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == '4' || trimmed.front() == '5');
}

// The first run of non-white-space characters, or empty.
std::string_view first_token(std::string_view text) {
  // Used on the METHODS= value so the list stops at the next space: "COOKIE,SAFECOOKIE
  // COOKIEFILE=…" yields "COOKIE,SAFECOOKIE".
  auto tokens = split_unicode_whitespace(text);
  return tokens.empty() ? std::string_view() : tokens.front();
}

// A backslash is dropped and the character after it kept as it is; a trailing one is dropped.
std::string unescape_quoted(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\') {
      if (++i == value.size()) break;
    }
    out.push_back(value[i]);
  }
  return out;
}

// The collision flag lets register_attempt tell a collision, which it may repair with DEL_ONION,
// apart from every other failure.
struct AddOnionFailure {
  NetworkError error;
  bool collision = false;  // a 4xx/5xx reply naming a collision
};

// One ADD_ONION and its reply, read up to "250 OK" or a failure line. The key text is secret: it
// goes out only inside the command and is hidden from any quoted reply.
Task<std::expected<AddOnionReply, AddOnionFailure>> add_onion_once(TorControlConnection& conn, std::string_view key_text,
                                                                  std::uint16_t virtual_port,
                                                                  const SocketAddr& target) {
  // The key is registered before sending, so a failure line that quotes it comes back through
  // redact with it masked. add_secret itself skips empty and repeated secrets.
  if (key_text != kNewKey) conn.add_secret(key_text);
  // Built in a SecureString rather than a std::string because it carries the key text.
  SecureString line("ADD_ONION ");
  line.append(key_text);
  // With virtual_port 9000, the line ends in " Flags=Detach Port=9000," followed by the target's
  // to_string text.
  line.append(fmt::format(" Flags=Detach Port={},{}", virtual_port, target.to_string()));
  // When the connection already holds a fatal error, step_error returns that error instead.
  if (auto sent = co_await conn.send_line(line.view()); !sent) {
    co_return std::unexpected(AddOnionFailure{conn.step_error("Error al enviar ADD_ONION: ", sent.error())});
  }
  // The key Tor made is ours only when we asked for one; otherwise a PrivateKey line would replace
  // the node's own key with one the port chose.
  const bool asked_new = key_text == kNewKey;
  AddOnionReply reply;
  bool have_id = false;
  // After kTorMaxReplyLines lines without an end, fail_too_long marks the connection fatal and
  // closes its socket.
  for (std::size_t count = 0;; ++count) {
    if (count == kTorMaxReplyLines) co_return std::unexpected(AddOnionFailure{conn.fail_too_long()});
    auto read = co_await conn.read_line();
    if (!read) {
      co_return std::unexpected(AddOnionFailure{conn.step_error("Error al leer respuesta ADD_ONION: ", read.error())});
    }
    std::string raw = std::move(*read);
    // read_line keeps each line's LF, so an empty string comes only when the port closed with
    // nothing pending.
    if (raw.empty()) {
      co_return std::unexpected(
          AddOnionFailure{NetworkError::connect_failed("Conexión con puerto de control cerrada prematuramente")});
    }
    const std::string_view t = trim_unicode_whitespace(raw);
    bool done = false;
    std::optional<AddOnionFailure> failed;
    // The offsets 14 and 15 are the lengths of the "250-ServiceID=" and "250-PrivateKey="
    // prefixes. Lines that match none of these branches are skipped and the loop reads on.
    if (t.starts_with("250-ServiceID=")) {
      reply.service_id = std::string(t.substr(14));
      have_id = true;
    } else if (t.starts_with("250-PrivateKey=")) {
      if (asked_new) reply.private_key.emplace(t.substr(15));
    } else if (t == "250 OK") {
      done = true;
    } else if (is_failure_line(t)) {
      failed = AddOnionFailure{
          NetworkError::connect_failed(fmt::format("Fallo al registrar Onion Service en Tor: {}", conn.redact(t))),
          contains_ignoring_case(t, "collision")};
    }
    // The failure text and the copy of the private key are both taken from `t` above, before this
    // wipe clears the buffer `t` points into.
    secure_wipe(raw.data(), raw.capacity());  // it may have carried the private key
    if (failed) co_return std::unexpected(std::move(*failed));
    if (done) break;
  }
  // A reply that ends in "250 OK" without a ServiceID line still fails.
  if (!have_id) {
    co_return std::unexpected(AddOnionFailure{NetworkError::connect_failed("Respuesta ADD_ONION incompleta o inválida")});
  }
  co_return reply;
}

// "DEL_ONION <id>" and its reply; success only on "250 OK".
Task<bool> del_onion(TorControlConnection& conn, const std::string& service_id) {
  // A send or read failure, the end of the stream and a failure line all give false alike.
  // register_attempt checks conn.broken() to tell a dead connection from a refusal.
  if (auto sent = co_await conn.send_line("DEL_ONION " + service_id); !sent) co_return false;
  for (std::size_t count = 0;; ++count) {
    if (count == kTorMaxReplyLines) {
      (void)conn.fail_too_long();
      co_return false;
    }
    auto read = co_await conn.read_line();
    if (!read || read->empty()) co_return false;
    const std::string_view t = trim_unicode_whitespace(*read);
    if (t == "250 OK") co_return true;
    if (is_failure_line(t)) co_return false;
  }
}

// The steps run in a fixed order on one connection: open, search for the cookie when no hint was
// given, PROTOCOLINFO, authentication, ADD_ONION. The onion key goes out only after
// authenticate_control_port succeeds.
Task<std::expected<OnionService, NetworkError>> register_attempt(asio::thread_pool& blocking, TorControlAddress control,
                                                                 SocketAddr listen,
                                                                 std::uint16_t virtual_port,
                                                                 std::optional<SecureString> onion_key,
                                                                 std::optional<SecureString> password,
                                                                 std::optional<std::filesystem::path> cookie_hint,
                                                                 TorControlOptions options) {
  auto opened = co_await open_tor_control(control.addr, options.scale);
  if (!opened) co_return std::unexpected(opened.error());
  TorControlConnection& conn = *opened;

  if (!cookie_hint) cookie_hint = find_tor_cookie_file(options.env);

  // A refused or failed PROTOCOLINFO is dropped: authentication then tries every method it can.
  std::optional<ProtocolInfo> info;
  // A refusal, such as a 5xx line, leaves the connection usable, so only a broken connection ends
  // the attempt here.
  if (auto got = co_await tor_protocolinfo(conn)) {
    info = std::move(*got);
  } else if (conn.broken()) {
    co_return std::unexpected(conn.fatal());
  }

  auto auth = co_await authenticate_control_port(conn, blocking, std::move(info), std::move(cookie_hint),
                                                 std::move(password), options.env, control.operator_named);
  if (!auth) co_return std::unexpected(auth.error());

  // The stored key when there is one, otherwise a request for a new key.
  const SecureString key_text = onion_key ? *onion_key : SecureString(kNewKey);
  const SocketAddr target = onion_target(listen);
  auto added = co_await add_onion_once(conn, key_text.view(), virtual_port, target);
  // The retry needs both the collision flag and a stored key; after a new-key request there is no
  // previous service to take down.
  if (!added && added.error().collision && onion_key) {
    // Tor still runs the detached service of our previous run under this key: take it down and
    // publish it again on this connection.
    if (auto id = onion_service_id_from_key(onion_key->view())) {
      if (co_await del_onion(conn, *id)) {
        added = co_await add_onion_once(conn, key_text.view(), virtual_port, target);
      } else if (conn.broken()) {
        co_return std::unexpected(conn.fatal());
      }
    }
  }
  if (!added) co_return std::unexpected(std::move(added.error().error));

  OnionService out;
  const std::string& id = added->service_id;
  // A bare id "abc" becomes "abc.onion"; an id that already ends in ".onion" is kept as it is.
  out.host = id.ends_with(".onion") ? id : fmt::format("{}.onion", id);
  // Tor's PrivateKey is present only after a new-key request, so otherwise the stored key is
  // returned. The key stays empty when neither exists.
  if (added->private_key) {
    out.key = std::move(*added->private_key);
  } else if (onion_key) {
    out.key = std::move(*onion_key);
  }
  out.target = target;
  out.virtual_port = virtual_port;
  co_return out;
}

}  // namespace

// When env.var is set and yields TOR_CONTROL_ADDR, that is the only address, marked
// operator-named. Otherwise every default address is marked as a usual one, in the environment's
// order.
std::vector<TorControlAddress> tor_control_addresses(const TorEnvironment& env) {
  if (env.var) {
    if (auto addr = env.var("TOR_CONTROL_ADDR")) return {TorControlAddress{*addr, true}};
  }
  std::vector<TorControlAddress> out;
  for (const std::string& addr : env.default_control_addrs) out.push_back(TorControlAddress{addr, false});
  return out;
}

SocketAddr onion_target(const SocketAddr& listen) {
  if (listen.is_unspecified()) return SocketAddr::v4({127, 0, 0, 1}, listen.port());
  return listen;
}

// Only "250-AUTH " lines count, and several of them add up: methods accumulate across lines, and
// the last COOKIEFILE found wins. For 250-AUTH METHODS=cookie,SAFECOOKIE,cookie
// COOKIEFILE="/run/tor/control.authcookie", the result is the methods COOKIE and SAFECOOKIE and
// that path.
ProtocolInfo parse_protocolinfo(std::span<const std::string> lines) {
  ProtocolInfo info;
  for (const std::string& line : lines) {
    if (!line.starts_with("250-AUTH ")) continue;
    // 9 is the length of "250-AUTH ".
    const std::string_view rest = std::string_view(line).substr(9);

    if (const std::size_t at = rest.find("METHODS="); at != std::string_view::npos) {
      std::string_view list = first_token(rest.substr(at + 8));
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view piece = trim_unicode_whitespace(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // Empty pieces, as from "COOKIE,,NULL" or a trailing comma, are skipped.
        if (piece.empty()) continue;
        std::string word(piece);
        std::transform(word.begin(), word.end(), word.begin(), ascii_upper);
        // Repeats are dropped before the cap is checked, so they never use up one of the
        // kTorMaxAuthMethods places.
        if (std::find(info.methods.begin(), info.methods.end(), word) != info.methods.end()) continue;
        // A real Tor names four methods; a port naming thousands gets the first few looked at.
        if (info.methods.size() < kTorMaxAuthMethods) info.methods.push_back(std::move(word));
      }
    }

    constexpr std::string_view kCookieKey = "COOKIEFILE=\"";
    if (const std::size_t at = rest.find(kCookieKey); at != std::string_view::npos) {
      const std::string_view after = rest.substr(at + kCookieKey.size());
      const std::size_t close = after.find('"');
      // The value ends at the first double quote after the opening one. An empty quoted value
      // leaves cookie_file unset.
      if (close != std::string_view::npos && close > 0) info.cookie_file = unescape_quoted(after.substr(0, close));
    }
  }
  return info;
}

// The reply lines are collected trimmed and without the final "250 OK", as parse_protocolinfo
// expects. A failure line fails without marking the connection fatal, so the caller may go on to
// authenticate.
Task<std::expected<ProtocolInfo, NetworkError>> tor_protocolinfo(TorControlConnection& conn) {
  if (auto sent = co_await conn.send_line("PROTOCOLINFO 1"); !sent) {
    co_return std::unexpected(conn.step_error("Error al enviar PROTOCOLINFO: ", sent.error()));
  }
  std::vector<std::string> lines;
  for (;;) {
    if (lines.size() == kTorMaxReplyLines) co_return std::unexpected(conn.fail_too_long());
    auto read = co_await conn.read_line();
    if (!read) co_return std::unexpected(conn.step_error("Error al leer respuesta PROTOCOLINFO: ", read.error()));
    if (read->empty()) co_return std::unexpected(NetworkError::connect_failed("Conexión cerrada durante PROTOCOLINFO"));
    const std::string_view t = trim_unicode_whitespace(*read);
    if (t == "250 OK") co_return parse_protocolinfo(lines);
    if (is_failure_line(t)) {
      co_return std::unexpected(NetworkError::connect_failed(fmt::format("PROTOCOLINFO rechazado: {}", conn.redact(t))));
    }
    lines.emplace_back(t);
  }
}

// The collision flag from add_onion_once is dropped here; only its error is kept.
Task<std::expected<AddOnionReply, NetworkError>> tor_add_onion(TorControlConnection& conn, std::string_view key_text,
                                                             std::uint16_t virtual_port,
                                                             SocketAddr target) {
  auto r = co_await add_onion_once(conn, key_text, virtual_port, target);
  if (!r) co_return std::unexpected(std::move(r.error().error));
  co_return std::move(*r);
}

Task<std::expected<OnionService, NetworkError>> tor_register_onion_service(
    asio::thread_pool& blocking, TorControlAddress control, SocketAddr listen, std::uint16_t virtual_port,
    std::optional<SecureString> onion_key, std::optional<SecureString> password,
    std::optional<std::filesystem::path> cookie_hint, TorControlOptions options) {
  // control.addr is copied before control is moved into the attempt, so the time-out text can
  // still name the address.
  const auto limit = options.scale.seconds(kTorAttemptTimeoutSecs);
  const std::string control_addr = control.addr;
  auto r = co_await with_deadline(register_attempt(blocking, std::move(control), listen, virtual_port, std::move(onion_key),
                                                   std::move(password), std::move(cookie_hint), std::move(options)),
                                  limit);
  // An empty result from with_deadline is reported as the time-out for this address. Errors from
  // the attempt itself pass through unchanged inside *r.
  if (!r) co_return std::unexpected(tor_timeout_error(control_addr));
  co_return std::move(*r);
}

Task<std::expected<OnionService, NetworkError>> publish_onion_service(asio::thread_pool& blocking,
                                                                     SocketAddr listen,
                                                                     std::uint16_t virtual_port,
                                                                     std::optional<SecureString> onion_key,
                                                                     std::optional<SecureString> password,
                                                                     TorControlOptions options) {
  // The search runs once for all addresses. onion_key, password and options are copied into each
  // attempt, so a failed attempt leaves them intact for the next one.
  const auto cookie_hint = find_tor_cookie_file(options.env);
  std::optional<NetworkError> last;
  for (const TorControlAddress& addr : tor_control_addresses(options.env)) {
    auto r = co_await tor_register_onion_service(blocking, addr, listen, virtual_port, onion_key, password, cookie_hint,
                                                 options);
    if (r) co_return std::move(*r);
    last = std::move(r.error());
  }
  // Reached only when tor_control_addresses gave no address at all.
  if (!last) last = NetworkError::connect_failed("No hay direcciones del puerto de control de Tor que probar");
  co_return std::unexpected(std::move(*last));
}

}  // namespace veko
