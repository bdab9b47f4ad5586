#pragma once
// How a seed-directory request travels. Every request first looks for a local Tor SOCKS5 proxy
// (TOR_PROXY, then 127.0.0.1:9050, then 127.0.0.1:9150); when one answers, the request goes through
// it, whatever the URL, so a node never reaches the seed directory from its own address while Tor
// runs. Without a proxy, an onion URL or `tor_only` fails; anything else is one direct request
// through libcurl.
//
// The Tor way carries its own HTTP/1.1 client: SOCKS5 CONNECT by name (the shared codec of
// network/transport), TLS (OpenSSL 3; TLS 1.2 and 1.3, SNI, the server's name checked) for https,
// one request with "Connection: close", and the reply read to the end of the connection. Its
// roots are the Debian ca-certificates bundle compiled into the executable, never the system's
// store, so what the node trusts does not change with the machine it runs on.
//
// Bounds, so that a seed directory or a relay cannot hold a thread or its memory: connecting to the
// proxy 10 s, each write 15 s, each read 20 s, the whole exchange 60 s, and the reply at most
// 10 MiB + 64 KiB ("Error al leer cuerpo de respuesta desde {url}: supera 10 MiB"). A time-out
// while the reply is read ends the reply, as the end of the connection does (a server may keep the
// connection open after answering); earlier it fails its step. The direct way:
// 10 s for the whole request and 10 MiB of body. Redirects are never followed.
//
// Everything blocks its thread for the whole exchange; no state survives a call, so any number of
// calls may run at once. Writes never raise SIGPIPE (the sockets are written with MSG_NOSIGNAL).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/time_scale.hpp"
#include "common/socket_addr.hpp"

namespace veko {

struct ProxyCandidate {
  SocketAddr address;
  std::chrono::milliseconds connect_timeout;
};

// What a request depends on besides its URL. The node uses the defaults; tests give their own
// proxies, roots and time scale here, never through the environment.
struct SeedTransportOptions {
  // Absent: TOR_PROXY (400 ms), 127.0.0.1:9050 (350 ms), 127.0.0.1:9150 (350 ms).
  std::optional<std::vector<ProxyCandidate>> proxy_candidates;
  // PEM certificates to trust instead of the default roots: the built-in bundle on the Tor way,
  // libcurl's own on the direct way.
  std::optional<std::string> trust_pem;
  // Every wait above, divided for tests.
  TimeScale scale;
};

// The seed directory's transport. Virtual so that the requests can be tested against a recording
// double; the node uses this class as it is.
class SeedClient {
 public:
  explicit SeedClient(SeedTransportOptions options = {});
  virtual ~SeedClient() = default;

  // The first proxy candidate that accepts a TCP connection (closed at once; no SOCKS5 exchange).
  std::optional<SocketAddr> probe_tor_proxy() const;

  // One GET of `url`, by the way described above; the reply body as text. Errors: "No se detectó
  // proxy Tor SOCKS5 (9050/9150) para consultar {url} sin exponer la IP real", the Tor way's texts,
  // "Fallo en petición HTTP a {url}: {reason}" (status 400 and above included), "Error al leer
  // cuerpo de respuesta desde {url}: {reason}".
  [[nodiscard]] virtual std::expected<std::string, std::string> get(std::string_view url, bool tor_only) const;

  // One POST of a JSON body, by the same choice of way; nothing on a 2xx status. Errors: "No se
  // detectó proxy Tor SOCKS5 (9050/9150) para publicar en {url} sin exponer la IP real", the Tor
  // way's texts, "JSON interno inválido: {}", "Fallo en petición POST de registro a {url}: {reason}",
  // "Error HTTP al registrar nodo (código {status})".
  [[nodiscard]] virtual std::expected<void, std::string> post_json(std::string_view url, const std::string& body,
                                                                   bool tor_only) const;

  // The Tor way: one exchange through the proxy; the reply body as text (de-chunked).
  [[nodiscard]] std::expected<std::string, std::string> http_via_tor(const SocketAddr& proxy, std::string_view method,
                                                                     std::string_view url,
                                                                     const std::optional<std::string>& body) const;

  const SeedTransportOptions& options() const { return options_; }

 private:
  std::expected<std::string, std::string> direct_get(std::string_view url) const;
  std::expected<void, std::string> direct_post(std::string_view url, const std::string& body) const;

  SeedTransportOptions options_;
};

// The node's client (default options).
const SeedClient& default_seed_client();

// The node's transport as free functions, over default_seed_client().
std::optional<SocketAddr> probe_tor_proxy();
[[nodiscard]] std::expected<std::string, std::string> discovery_get(std::string_view url, bool tor_only);
[[nodiscard]] std::expected<std::string, std::string> http_via_tor(const SocketAddr& proxy, std::string_view method,
                                                                   std::string_view url,
                                                                   const std::optional<std::string>& body);

// True when the URL, with A-Z lowered, contains ".onion" anywhere.
bool is_onion_url(std::string_view url);

// The PEM roots compiled into the executable (the build machine's ca-certificates bundle).
std::string_view builtin_seed_roots_pem();

}  // namespace veko
