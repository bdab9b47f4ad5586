#pragma once
// Authentication on the Tor control port: the cookie file, the password, the choice and order of
// the methods, and the four methods themselves (SAFECOOKIE, COOKIE, HASHEDPASSWORD, NULL).
//
// The cookie's bytes and the password are secrets: they travel only inside the authentication lines
// and never appear in an error text.
//
// Whatever listens on a usual control address (127.0.0.1:9151, 9051) answers us, and may be any
// program of any user of the machine. So a port is trusted with the node's onion key, and with the
// key Tor hands back, only when
//   - the operator named it (TOR_CONTROL_ADDR): every method the port offers may then be used; or
//   - it proved itself: SAFECOOKIE with a cookie file the node found on its own (TOR_CONTROL_COOKIE,
//     the Tor Browser folders, ~/.tor, /run/tor), whose SERVERHASH only a port that can read that
//     file can compute. A port that names its own COOKIEFILE proves nothing by knowing it.
// On a usual address nothing else is tried: NULL, a password or a plain cookie would authenticate a
// port that proved nothing, and the attempt could not go on to ADD_ONION anyway, so the port gets
// neither the password nor a cookie. The attempt ends with "Puerto de control de Tor no verificado".
//
// Cookie-file rules, stricter than what a control port can ask for: the port names the cookie file
// itself (COOKIEFILE), so a hostile port could name any readable file (a validator key, a wallet).
//   - a cookie file is used only when it is a regular file of exactly 32 bytes, read without
//     following it into a FIFO or device (so the read can never block);
//   - COOKIE, which sends the file's bytes in hex, is tried only with a cookie file the node found
//     itself, and only when the method list lacks SAFECOOKIE; SAFECOOKIE proves the port knows the
//     cookie before we prove that we do, so the port's COOKIEFILE is used for SAFECOOKIE alone.
// The password has no such proof in Tor's protocol: it goes only to the port the operator named.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/thread_pool.hpp>

#include "common/async/wait_node.hpp"
#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "network/message/network_error.hpp"
#include "network/transport/tor_control_connection.hpp"

namespace veko {

inline constexpr std::size_t kTorCookieBytes = 32;
// Distinct method words kept from a PROTOCOLINFO reply; a real Tor names four.
inline constexpr std::size_t kTorMaxAuthMethods = 32;

inline constexpr std::string_view kTorServerHashLabel = "Tor safe cookie authentication server-to-controller hash";
inline constexpr std::string_view kTorClientHashLabel = "Tor safe cookie authentication controller-to-server hash";

// What PROTOCOLINFO told: the method words (upper case, reply order, no repeats) and the cookie file.
struct ProtocolInfo {
  std::vector<std::string> methods;
  std::optional<std::filesystem::path> cookie_file;
};

enum class TorAuthMethod : std::uint8_t { kSafeCookie, kCookie, kHashedPassword, kNull };

// The cookie file chosen for an attempt, and whether the port named it (COOKIEFILE) or the node found
// it on its own.
struct TorCookieFile {
  std::filesystem::path path;
  bool named_by_port = false;
};

// The attempts, in the fixed order SAFECOOKIE, COOKIE, HASHEDPASSWORD, NULL, each only when the list
// (PROTOCOLINFO's, or all four without one) names it and its precondition holds. On a port the
// operator named: COOKIE only with a cookie the node found and without SAFECOOKIE in the list. On a
// usual address (`operator_named` false): SAFECOOKIE with a cookie the node found, and nothing else.
std::vector<TorAuthMethod> tor_auth_plan(const std::optional<ProtocolInfo>& info,
                                         const std::optional<TorCookieFile>& cookie, bool have_password,
                                         bool operator_named);

// The cookie file to use: the hint when it exists; else PROTOCOLINFO's COOKIEFILE when it exists
// (named by the port); else the search of `find_tor_cookie_file`.
std::optional<TorCookieFile> choose_tor_cookie_file(const std::optional<std::filesystem::path>& hint,
                                                    const std::optional<ProtocolInfo>& info,
                                                    const TorEnvironment& env);

// The configured password (an empty one counts), else TOR_CONTROL_PASSWORD, else none.
std::optional<SecureString> choose_tor_password(const std::optional<SecureString>& configured,
                                                const TorEnvironment& env);

// The cookie files a search looks at, in order: TOR_CONTROL_COOKIE, the per-user places (Tor
// Browser folders below USERPROFILE, LOCALAPPDATA, APPDATA and HOME, ~/.tor), then the system ones.
std::vector<std::filesystem::path> tor_cookie_search_list(const TorEnvironment& env);
// The first of them that exists, or none.
std::optional<std::filesystem::path> find_tor_cookie_file(const TorEnvironment& env);
// All of them that exist, without repeats.
std::vector<std::filesystem::path> find_tor_cookie_candidates(const TorEnvironment& env);

// The cookie when `path` is a regular file of exactly 32 bytes; none otherwise. Blocking: run it on
// the blocking pool.
std::optional<SecretArray<kTorCookieBytes>> read_tor_cookie(const std::filesystem::path& path);

// Trimmed, exactly 64 ASCII hex digits (either case): 32 bytes. Else
// "Hex de 32 bytes inválido en TorControl".
[[nodiscard]] std::expected<ByteArray<32>, NetworkError> decode_hex32(std::string_view text);

struct AuthChallenge {
  ByteArray<32> server_hash{};
  ByteArray<32> server_nonce{};
};
// "250 AUTHCHALLENGE SERVERHASH=… SERVERNONCE=…".
[[nodiscard]] std::expected<AuthChallenge, NetworkError> parse_authchallenge_reply(std::string_view line);

// The password as a quoted-string body: each backslash doubled, then each double quote escaped.
SecureString escape_tor_password(std::string_view password);

// Sends one AUTHENTICATE line (without CR LF) and reads the one-line reply; success when the reply,
// as read, begins with "250".
[[nodiscard]] Task<std::expected<void, NetworkError>> tor_authenticate(TorControlConnection& conn,
                                                                     std::string_view line);

// The SAFECOOKIE exchange with the cookie at `cookie_file`, read on `blocking`.
[[nodiscard]] Task<std::expected<void, NetworkError>> tor_safecookie_auth(TorControlConnection& conn,
                                                                        asio::thread_pool& blocking,
                                                                        std::filesystem::path cookie_file);

// Chooses cookie file, password and methods and tries them in turn on `conn`; `operator_named`: the
// control address is TOR_CONTROL_ADDR's. Success means the port may be given the onion key. Fails
// with "Tor rechazó todos los métodos de autenticación en el puerto de control
// (SAFECOOKIE/COOKIE/HASHEDPASSWORD/NULL)", with "Puerto de control de Tor no verificado ({}): …"
// when a usual address offers no way to prove itself, or with the fatal error of a broken connection.
[[nodiscard]] Task<std::expected<void, NetworkError>> authenticate_control_port(
    TorControlConnection& conn, asio::thread_pool& blocking, std::optional<ProtocolInfo> info,
    std::optional<std::filesystem::path> cookie_hint, std::optional<SecureString> password, TorEnvironment env,
    bool operator_named);

}  // namespace veko
