/*
 * Authenticates to Tor's control port using whatever the port offers and whatever this host holds.
 * `authenticate_control_port` picks a cookie file (explicit hint, then the file the port named,
 * then a fixed search list) and a password (configured, then environment). `tor_auth_plan` then
 * orders the methods, and each one is tried in turn until one succeeds or the connection breaks.
 * SAFECOOKIE makes the port prove, through an HMAC over the cookie and both nonces, that it knows
 * the cookie before our own proof is sent. Secrets live in `SecureString` or `SecretArray` and are
 * registered with the connection for redaction before they are sent.
 */
#include "network/transport/tor_auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "common/async/runtime.hpp"
#include "common/hex.hpp"
#include "common/os_random.hpp"
#include "common/text.hpp"
#include "crypto-hash/sha256.hpp"

namespace veko {

namespace {

// The error used when every planned method was tried and refused, or when an operator-named port
// left nothing to try.
constexpr std::string_view kAllRejected =
    "Tor rechazó todos los métodos de autenticación en el puerto de control (SAFECOOKIE/COOKIE/HASHEDPASSWORD/NULL)";
constexpr std::string_view kBadHex32 = "Hex de 32 bytes inválido en TorControl";

bool file_exists(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

// Exact, case-sensitive match against the method names the port listed.
bool names(const std::vector<std::string>& methods, std::string_view word) {
  return std::find(methods.begin(), methods.end(), word) != methods.end();
}

// Lower-case hex of a secret, kept in wiped memory.
SecureString secret_hex(ByteSpan bytes) {
  // Hex is built digit by digit into the wiped string so the secret never passes through an
  // ordinary `std::string`.
  static constexpr char kDigits[] = "0123456789abcdef";
  SecureString out;
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<std::string> env_var(const TorEnvironment& env, std::string_view name) {
  // An environment with no lookup function acts as if every variable were unset.
  if (!env.var) return std::nullopt;
  return env.var(name);
}

}  // namespace

std::vector<TorAuthMethod> tor_auth_plan(const std::optional<ProtocolInfo>& info,
                                         const std::optional<TorCookieFile>& cookie, bool have_password,
                                         bool operator_named) {
  static const std::vector<std::string> kAll = {"SAFECOOKIE", "COOKIE", "HASHEDPASSWORD", "NULL"};
  // If the port sent no usable method list, all four methods are assumed and the other conditions
  // decide the plan.
  const std::vector<std::string>& list = (info && !info->methods.empty()) ? info->methods : kAll;
  // `own_cookie` is true only for a cookie file we found or were given, never for one the port
  // reported.
  const bool own_cookie = cookie && !cookie->named_by_port;
  std::vector<TorAuthMethod> plan;
  const bool safecookie = names(list, "SAFECOOKIE");
  // Knowing a cookie the port named itself proves nothing: on a usual address only our own will do.
  if (safecookie && cookie && (operator_named || own_cookie)) plan.push_back(TorAuthMethod::kSafeCookie);
  // On a port nobody named, nothing but SAFECOOKIE is ever tried.
  if (!operator_named) return plan;
  // Sending the cookie in the clear is what a port that cannot prove it knows the cookie asks for;
  // a port offering SAFECOOKIE has a way to prove it, so we never fall back from it. And never the
  // bytes of a file the port chose.
  if (!safecookie && names(list, "COOKIE") && own_cookie) plan.push_back(TorAuthMethod::kCookie);
  // Any method pushed here has what it needs: both cookie methods require a cookie, and
  // HASHEDPASSWORD requires a password. That is why `try_method` can dereference them.
  if (names(list, "HASHEDPASSWORD") && have_password) plan.push_back(TorAuthMethod::kHashedPassword);
  if (names(list, "NULL")) plan.push_back(TorAuthMethod::kNull);
  return plan;
}

std::vector<std::filesystem::path> tor_cookie_search_list(const TorEnvironment& env) {
  std::vector<std::filesystem::path> list;
  // An explicit TOR_CONTROL_COOKIE comes first, so it wins over every fixed location.
  if (auto cookie = env_var(env, "TOR_CONTROL_COOKIE")) list.emplace_back(*cookie);
  struct Row {
    std::string_view var;
    std::vector<std::string_view> parts;
  };
  const Row rows[] = {
      {"USERPROFILE", {"Desktop", "Tor Browser", "Browser", "TorBrowser", "Data", "Tor", "control_auth_cookie"}},
      {"USERPROFILE",
       {"OneDrive", "Desktop", "Tor Browser", "Browser", "TorBrowser", "Data", "Tor", "control_auth_cookie"}},
      {"LOCALAPPDATA", {"Tor Browser", "Browser", "TorBrowser", "Data", "Tor", "control_auth_cookie"}},
      {"APPDATA", {"tor", "control_auth_cookie"}},
      {"HOME", {".local/share/torbrowser/tbb/x86_64/tor-browser/Browser/TorBrowser/Data/Tor/control_auth_cookie"}},
      {"HOME", {".tor/control_auth_cookie"}},
      {"HOME", {"Library/Application Support/TorBrowser-Data/Tor/control_auth_cookie"}},
  };
  // A row whose variable is unset is skipped. Two rows can give the same path, and only
  // `find_tor_cookie_candidates` removes duplicates.
  for (const auto& row : rows) {
    auto base = env_var(env, row.var);
    if (!base) continue;
    std::filesystem::path p(*base);
    for (auto part : row.parts) p /= part;
    list.push_back(std::move(p));
  }
  for (const auto& p : env.system_cookie_files) list.push_back(p);
  return list;
}

std::optional<std::filesystem::path> find_tor_cookie_file(const TorEnvironment& env) {
  for (auto& p : tor_cookie_search_list(env)) {
    // Only existence is checked here. Whether the file is usable is decided later by
    // `read_tor_cookie`.
    if (file_exists(p)) return std::move(p);
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> find_tor_cookie_candidates(const TorEnvironment& env) {
  std::vector<std::filesystem::path> found;
  for (auto& p : tor_cookie_search_list(env)) {
    // Keeps the first occurrence of each existing path, in search order.
    if (file_exists(p) && std::find(found.begin(), found.end(), p) == found.end()) found.push_back(std::move(p));
  }
  return found;
}

std::optional<TorCookieFile> choose_tor_cookie_file(const std::optional<std::filesystem::path>& hint,
                                                    const std::optional<ProtocolInfo>& info,
                                                    const TorEnvironment& env) {
  // Only the file the port reported is marked as named by the port, which narrows what
  // `tor_auth_plan` will do with it.
  if (hint && file_exists(*hint)) return TorCookieFile{*hint, false};
  if (info && info->cookie_file && file_exists(*info->cookie_file)) return TorCookieFile{*info->cookie_file, true};
  if (auto found = find_tor_cookie_file(env)) return TorCookieFile{std::move(*found), false};
  return std::nullopt;
}

std::optional<SecureString> choose_tor_password(const std::optional<SecureString>& configured,
                                                const TorEnvironment& env) {
  if (configured) return configured;
  if (auto from_env = env_var(env, "TOR_CONTROL_PASSWORD")) {
    SecureString password(*from_env);
    // Wipes the plain copy returned by the environment lookup once its bytes are in wiped memory.
    secure_wipe(from_env->data(), from_env->size());
    return password;
  }
  return std::nullopt;
}

std::optional<SecretArray<kTorCookieBytes>> read_tor_cookie(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO named as the cookie file must not hold a blocking thread for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<SecretArray<kTorCookieBytes>> cookie;
  struct stat st{};
  // Only a regular file of exactly the cookie size is read. A FIFO, device or directory fails
  // S_ISREG, so opening it without blocking is enough.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kTorCookieBytes)) {
    SecretArray<kTorCookieBytes + 1> buf;  // one more, to see a file that grew since fstat
    std::size_t got = 0;
    // Reads are retried on EINTR, and the loop stops at end of file or on any other error.
    while (got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that grew after fstat fills the extra byte and is rejected, as is one that shrank.
    // The descriptor is closed on every path after a successful open.
    if (got == kTorCookieBytes) {
      cookie.emplace();
      std::copy_n(buf.data(), kTorCookieBytes, cookie->data());
    }
  }
  ::close(fd);
  return cookie;
}

std::expected<ByteArray<32>, NetworkError> decode_hex32(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  // Exactly 64 hex digits after trimming. Any other length, or a non-hex digit below, gives the
  // same error.
  if (t.size() != 64) return std::unexpected(NetworkError::connect_failed(std::string(kBadHex32)));
  ByteArray<32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit_value(t[2 * i]);
    const int lo = hex_digit_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(NetworkError::connect_failed(std::string(kBadHex32)));
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::expected<AuthChallenge, NetworkError> parse_authchallenge_reply(std::string_view line) {
  const std::string_view t = trim_unicode_whitespace(line);
  if (!t.starts_with("250 AUTHCHALLENGE")) {
    return std::unexpected(NetworkError::connect_failed(fmt::format("Respuesta AUTHCHALLENGE inesperada: {}", t)));
  }
  std::optional<ByteArray<32>> hash;
  std::optional<ByteArray<32>> nonce;
  // 11 and 12 are the lengths of the two prefixes. A repeated field keeps its last value, and a
  // bad hex value in any token ends the parse.
  for (std::string_view token : split_unicode_whitespace(t)) {
    if (token.starts_with("SERVERHASH=")) {
      auto v = decode_hex32(token.substr(11));
      if (!v) return std::unexpected(v.error());
      hash = *v;
    } else if (token.starts_with("SERVERNONCE=")) {
      auto v = decode_hex32(token.substr(12));
      if (!v) return std::unexpected(v.error());
      nonce = *v;
    }
  }
  if (!hash || !nonce) return std::unexpected(NetworkError::connect_failed("Faltan campos en respuesta AUTHCHALLENGE"));
  return AuthChallenge{*hash, *nonce};
}

SecureString escape_tor_password(std::string_view password) {
  SecureString out;
  for (char c : password) {
    // Example: the password a"b\c becomes a\"b\\c, for use inside the quoted AUTHENTICATE
    // argument.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Task<std::expected<void, NetworkError>> tor_authenticate(TorControlConnection& conn, std::string_view line) {
  if (auto sent = co_await conn.send_line(line); !sent) {
    co_return std::unexpected(conn.step_error("Error al enviar AUTHENTICATE: ", sent.error()));
  }
  auto reply = co_await conn.read_line();
  if (!reply) co_return std::unexpected(conn.step_error("Error al leer respuesta de autenticación: ", reply.error()));
  // Any reply beginning with 250 counts as success. Otherwise the reply is redacted before it goes
  // into the error text.
  if (reply->size() >= 3 && reply->starts_with("250")) co_return std::expected<void, NetworkError>{};
  co_return std::unexpected(NetworkError::connect_failed(
      fmt::format("AUTHENTICATE rechazado: {}", conn.redact(trim_unicode_whitespace(*reply)))));
}

Task<std::expected<void, NetworkError>> tor_safecookie_auth(TorControlConnection& conn, asio::thread_pool& blocking,
                                                          std::filesystem::path cookie_file) {
  // The file is read on the blocking pool so a slow filesystem does not stall the coroutine's
  // thread.
  auto cookie = co_await run_blocking(blocking, [&cookie_file] { return read_tor_cookie(cookie_file); });
  if (!cookie) co_return std::unexpected(NetworkError::connect_failed("Cookie de control de Tor no utilizable"));

  SecretArray<32> client_nonce;
  if (auto r = os_random(client_nonce.mutable_span()); !r) {
    co_return std::unexpected(NetworkError::connect_failed(r.error().message()));
  }
  // The 32 random nonce bytes are sent as hex. They make the port's proof fresh for this attempt.
  const std::string challenge = "AUTHCHALLENGE SAFECOOKIE " + hex_encode(client_nonce.span());
  if (auto sent = co_await conn.send_line(challenge); !sent) {
    co_return std::unexpected(conn.step_error("Error enviando AUTHCHALLENGE: ", sent.error()));
  }
  auto reply = co_await conn.read_line();
  if (!reply) co_return std::unexpected(conn.step_error("Error leyendo AUTHCHALLENGE: ", reply.error()));
  auto parsed = parse_authchallenge_reply(*reply);
  if (!parsed) co_return std::unexpected(NetworkError::connect_failed(conn.redact(parsed.error().text())));

  // The HMAC input is cookie, client nonce and server nonce, in that order. Both hashes use this
  // same message and differ only by their labels.
  SecureBuffer message(cookie->span());
  message.append(client_nonce.span());
  message.append(parsed->server_nonce);
  SecretArray<32> expected_server;
  expected_server.bytes = hmac_sha256(as_bytes(kTorServerHashLabel), message);
  // The port's hash is checked before our proof is built, so a port that does not know the cookie
  // never receives anything derived from it.
  if (!ct_equal(expected_server.span(), parsed->server_hash)) {
    co_return std::unexpected(NetworkError::connect_failed("SERVERHASH inválido en AUTHCHALLENGE SAFECOOKIE"));
  }
  SecretArray<32> client_hash;
  client_hash.bytes = hmac_sha256(as_bytes(kTorClientHashLabel), message);
  SecureString line("AUTHENTICATE ");
  line.append(secret_hex(client_hash.span()).view());
  co_return co_await tor_authenticate(conn, line.view());
}

namespace {

Task<std::expected<void, NetworkError>> cookie_auth(TorControlConnection& conn, asio::thread_pool& blocking,
                                                    const std::filesystem::path& cookie_file) {
  auto cookie = co_await run_blocking(blocking, [&cookie_file] { return read_tor_cookie(cookie_file); });
  if (!cookie) co_return std::unexpected(NetworkError::connect_failed("Cookie de control de Tor no utilizable"));
  SecureString hex = secret_hex(cookie->span());
  // The hex cookie is registered with the connection before it is sent, so it can be redacted from
  // what the connection reports later.
  conn.add_secret(hex.view());
  SecureString line("AUTHENTICATE ");
  line.append(hex.view());
  co_return co_await tor_authenticate(conn, line.view());
}

Task<std::expected<void, NetworkError>> password_auth(TorControlConnection& conn, const SecureString& password) {
  SecureString escaped = escape_tor_password(password.view());
  // Both the raw and the escaped form are registered, because either one may show up in what comes
  // back.
  conn.add_secret(password.view());
  conn.add_secret(escaped.view());
  SecureString line("AUTHENTICATE \"");
  line.append(escaped.view());
  line.push_back('"');
  co_return co_await tor_authenticate(conn, line.view());
}

Task<std::expected<void, NetworkError>> try_method(TorControlConnection& conn, asio::thread_pool& blocking,
                                                   TorAuthMethod method, const std::optional<TorCookieFile>& cookie,
                                                   const std::optional<SecureString>& password) {
  switch (method) {
    case TorAuthMethod::kSafeCookie:
      return tor_safecookie_auth(conn, blocking, cookie->path);
    case TorAuthMethod::kCookie:
      return cookie_auth(conn, blocking, cookie->path);
    case TorAuthMethod::kHashedPassword:
      return password_auth(conn, *password);
    case TorAuthMethod::kNull:
      break;
  }
  // kNull sends an empty quoted password.
  return tor_authenticate(conn, "AUTHENTICATE \"\"");
}

}  // namespace

Task<std::expected<void, NetworkError>> authenticate_control_port(TorControlConnection& conn,
                                                                  asio::thread_pool& blocking,
                                                                  std::optional<ProtocolInfo> info,
                                                                  std::optional<std::filesystem::path> cookie_hint,
                                                                  std::optional<SecureString> password,
                                                                  TorEnvironment env, bool operator_named) {
  // The cookie and password are chosen once and shared by every method in the plan.
  const auto cookie = choose_tor_cookie_file(cookie_hint, info, env);
  const auto pass = choose_tor_password(password, env);
  const std::vector<TorAuthMethod> plan = tor_auth_plan(info, cookie, pass.has_value(), operator_named);
  // A port nobody named that cannot offer SAFECOOKIE with our own cookie is refused before any
  // line is sent. An operator-named port with an empty plan falls through to kAllRejected instead.
  if (plan.empty() && !operator_named) {
    co_return std::unexpected(NetworkError::connect_failed(fmt::format(
        "Puerto de control de Tor no verificado ({}): no demostró conocer la cookie de Tor (SAFECOOKIE); la clave "
        "onion solo va a un puerto así o al que indique TOR_CONTROL_ADDR",
        conn.control_addr())));
  }
  for (TorAuthMethod method : plan) {
    auto r = co_await try_method(conn, blocking, method, cookie, pass);
    // The first success ends the loop, so methods later in the plan are never tried.
    if (r) co_return r;
    // A failed method's text is dropped; a broken connection ends the attempt with its own.
    if (conn.broken()) co_return std::unexpected(conn.fatal());
  }
  co_return std::unexpected(NetworkError::connect_failed(std::string(kAllRejected)));
}

}  // namespace veko
