#pragma once
// Publishing the node as a v3 onion service through the local Tor client's control port:
//
//   connect -> PROTOCOLINFO 1 -> authenticate (tor_auth.hpp) -> ADD_ONION <key> Flags=Detach Port=<v>,<target>
//
// Candidates: TOR_CONTROL_ADDR alone when set, else 127.0.0.1:9151 and then 127.0.0.1:9051. Every
// failure is NetworkError::ConnectFailed with a Spanish text ("Fallo al conectar con peer: {}").
//
// The onion key is the node's identity on Tor: whoever learns it can publish the node's onion
// address. ADD_ONION (with the stored key, or asking for a new one that becomes the node's key) goes
// only to a port the operator named or one that proved itself by SAFECOOKIE (tor_auth.hpp); on a
// usual address, where any program may listen, nothing else gets that far. A PrivateKey line is read
// only in answer to "NEW:ED25519-V3": a port cannot swap the node's key for one it chose when the
// node sent its own.
//
// Limits (tor_control_connection.hpp): 10 s to connect to each address, 10 s for each reply line,
// 30 s for a whole attempt on one address, 16 KiB per line, 64 lines per reply. A time-out or an
// over-long reply ends the attempt with "Tiempo de espera agotado en el puerto de control de Tor
// ({})" or "Respuesta demasiado larga del puerto de control de Tor ({})".
//
// Restart with Tor still running: Flags=Detach makes the service outlive our connection, so Tor
// still holds the previous run's service and answers its stored key with "550 Onion address
// collision". On such a reply to an ADD_ONION that carried a stored ED25519-V3 key, the attempt
// derives the service id from the key, sends "DEL_ONION <id>" and, when Tor agrees, sends the
// ADD_ONION once more; the same onion address comes back.
//
// Each attempt runs in its caller's task on its own connection; nothing is shared, nothing locked.
// Cookie files are read on the blocking pool handed in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/thread_pool.hpp>

#include "common/async/time_scale.hpp"
#include "common/async/wait_node.hpp"
#include "common/secure.hpp"
#include "common/socket_addr.hpp"
#include "network/message/network_error.hpp"
#include "network/transport/tor_auth.hpp"
#include "network/transport/tor_control_connection.hpp"

namespace veko {

// The result of a publication.
struct OnionService {
  std::string host;                   // service id + ".onion"
  SecureString key;                   // Tor's PrivateKey, else the key passed in, else empty
  SocketAddr target = SocketAddr::v4({127, 0, 0, 1}, 0);  // where Tor forwards the service's traffic
  std::uint16_t virtual_port = 0;     // the port the service offers
};

struct TorControlOptions {
  TorEnvironment env = TorEnvironment::from_process();
  TimeScale scale;  // real time in the node; tests shorten the waits
};

// ADD_ONION's answer.
struct AddOnionReply {
  std::string service_id;
  std::optional<SecureString> private_key;
};

// A control address to try, and whether the operator named it (TOR_CONTROL_ADDR) or it is one of the
// usual addresses, where any program may be listening.
struct TorControlAddress {
  std::string addr;
  bool operator_named = false;

  bool operator==(const TorControlAddress&) const = default;
};

// The control addresses to try: TOR_CONTROL_ADDR alone when set, else the defaults.
std::vector<TorControlAddress> tor_control_addresses(const TorEnvironment& env);

// `listen`, or 127.0.0.1 with its port when its address is unspecified (0.0.0.0 or ::).
SocketAddr onion_target(const SocketAddr& listen);

// Reads the "250-AUTH " lines of a PROTOCOLINFO reply (trimmed lines, the final "250 OK" excluded).
ProtocolInfo parse_protocolinfo(std::span<const std::string> lines);

[[nodiscard]] Task<std::expected<ProtocolInfo, NetworkError>> tor_protocolinfo(TorControlConnection& conn);

// One ADD_ONION (no collision handling). The PrivateKey line is read only when `key_text` is
// "NEW:ED25519-V3".
[[nodiscard]] Task<std::expected<AddOnionReply, NetworkError>> tor_add_onion(TorControlConnection& conn,
                                                                           std::string_view key_text,
                                                                           std::uint16_t virtual_port,
                                                                           SocketAddr target);

// One complete attempt on one control address, within kTorAttemptTimeoutSecs. Without a cookie
// hint, the cookie file is searched for first.
[[nodiscard]] Task<std::expected<OnionService, NetworkError>> tor_register_onion_service(
    asio::thread_pool& blocking, TorControlAddress control, SocketAddr listen, std::uint16_t virtual_port,
    std::optional<SecureString> onion_key, std::optional<SecureString> password,
    std::optional<std::filesystem::path> cookie_hint, TorControlOptions options = {});

// Searches the cookie file once, then tries the control addresses in turn: the first success, or the
// failure of the last address tried.
[[nodiscard]] Task<std::expected<OnionService, NetworkError>> publish_onion_service(
    asio::thread_pool& blocking, SocketAddr listen, std::uint16_t virtual_port,
    std::optional<SecureString> onion_key, std::optional<SecureString> password, TorControlOptions options = {});

}  // namespace veko
