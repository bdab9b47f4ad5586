/*
 * Tests the RPC client from its pure helpers up to whole calls over loopback sockets. Endpoint
 * parsing, request text and reply-body extraction are checked against fixed tables. Live calls
 * then run against `LoopbackServer` peers: scripted SOCKS5 proxies for `.onion` hosts and plain
 * HTTP nodes for direct hosts. These cover proxy choice, stage-named failures, timeouts scaled by
 * `kFast` and the reply cap. Every failure case compares the client's exact operator text.
 * `ProxyChoice` changes the process-wide `TOR_PROXY` variable, so its steps depend on running in
 * the order written.
 */
#include "node/cli/rpc_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "node/cli/cli_testutil.hpp"

namespace veko {
namespace {

using testing::LoopbackServer;

TEST(RpcEndpoint, ReadsHostPortRouteAndHostValue) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::uint16_t port;
    bool onion;
    std::string_view host_value;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 8545, false, "127.0.0.1:8545"},
      {"http://127.0.0.1:8545/", "127.0.0.1", 8545, false, "127.0.0.1:8545"},
      {"  http://nodo:9000/ruta/x \n", "nodo", 9000, false, "nodo:9000"},
      {"[::1]", "::1", 8545, false, "[::1]:8545"},
      {"[::1]:9000", "::1", 9000, false, "[::1]:9000"},
      {"::1", "::1", 8545, false, "[::1]:8545"},
      {"fe80::2", "fe80::2", 8545, false, "[fe80::2]:8545"},
      {"abcdef.onion", "abcdef.onion", 80, true, "abcdef.onion:80"},
      {"ABCDEF.ONION:8545", "ABCDEF.ONION", 8545, true, "ABCDEF.ONION:8545"},
      {"[abc.onion]", "abc.onion", 80, true, "abc.onion:80"},
      {".onion", ".onion", 80, true, ".onion:80"},
      {"onion", "onion", 8545, false, "onion:8545"},
      {"nodo:+80", "nodo", 80, false, "nodo:80"},
      {"nodo:0", "nodo", 0, false, "nodo:0"},
      {"nodo:00065535", "nodo", 65535, false, "nodo:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parse_rpc_endpoint(c.text);
    ASSERT_TRUE(ep.has_value()) << ep.error();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->is_onion, c.onion);
    EXPECT_EQ(rpc_host_value(*ep), c.host_value);
  }
}

// The port messages pair the raw port text with the integer parser's own reason. Every text that
// leaves no host (empty, blank, path only, empty brackets, empty host before a port) gets the one
// generic `kEmpty` text.
TEST(RpcEndpoint, RefusesWithTheOperatorsText) {
  constexpr std::string_view kEmpty = "Endpoint RPC vacío o no válido";
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      // TLS was asked for and cannot be given: refused rather than sent in clear text.
      {"https://nodo:443/x", "El cliente RPC no admite https:// (la conexión no iría cifrada); usa http:// o una dirección .onion"},
      {" https://127.0.0.1", "El cliente RPC no admite https:// (la conexión no iría cifrada); usa http:// o una dirección .onion"},
      // The scheme test is case-sensitive: "HTTP:" is a host with an empty port.
      {"HTTP://nodo:1", "Puerto RPC inválido '': cannot parse integer from empty string"},
      {"[::1]x", "Endpoint IPv6 inválido '[::1]x'"},
      {"[::1", "Dirección IPv6 sin corchete de cierre ']'"},
      {"[::1]:", "Puerto RPC inválido '': cannot parse integer from empty string"},
      {"nodo:65536", "Puerto RPC inválido '65536': number too large to fit in target type"},
      {"nodo:-1", "Puerto RPC inválido '-1': invalid digit found in string"},
      {"nodo:8545x", "Puerto RPC inválido '8545x': invalid digit found in string"},
      {"", kEmpty},
      {" \t ", kEmpty},
      {"/x", kEmpty},
      {"http:///x", kEmpty},
      {"[]", kEmpty},
      {":8545", kEmpty},
      // The port is read before the host is judged.
      {"[]:abc", "Puerto RPC inválido 'abc': invalid digit found in string"},
      {":abc", "Puerto RPC inválido 'abc': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parse_rpc_endpoint(c.text);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error(), c.want);
  }
}

// The whole request is one string: request line, four headers and the JSON body, with
// `Content-Length` equal to the body's byte count. The body carries id 1 and puts the params text
// in verbatim. Example: the IPv6 endpoint appears in `Host` with its brackets and port.
TEST(RpcRequest, IsOnePostWithFixedHeadersAndTheBodyLength) {
  auto ep = parse_rpc_endpoint("[::1]:9000");
  ASSERT_TRUE(ep.has_value());
  const std::string body = R"({"jsonrpc":"2.0","method":"veko_getUtxos","params":["ab"],"id":1})";
  EXPECT_EQ(rpc_request_text(*ep, "veko_getUtxos", R"(["ab"])"),
            "POST / HTTP/1.1\r\nHost: [::1]:9000\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// A CRLF blank line is searched first, and a bare LF blank line is used only when none exists.
// With no separator at all, the whole input comes back. The status line is never judged, so a 500
// reply still yields its body. Bytes that are not valid UTF-8 become the replacement character.
TEST(RpcReplyBody, IsWhatFollowsTheFirstBlankLine) {
  struct Case {
    std::string_view name;
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      {"first of two", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", "a\r\n\r\nb"},
      {"bare line feeds", "HTTP/1.1 200 OK\nX: y\n\n{\"r\":1}\n", "{\"r\":1}\n"},
      {"crlf wins over an earlier lf lf", "a\n\nb\r\n\r\nc", "c"},
      {"no separator", "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
      {"nothing", "", ""},
      {"error status kept", "HTTP/1.1 500 Internal\r\n\r\noops", "oops"},
      {"ill-formed utf-8", "H\r\n\r\na\xff" "b\xc3", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc_reply_body(c.raw), c.want);
  }
}

// ------------------------------------------------------------------------------------------------
// Calls over loopback

// Scaled so that the 120 s call limit is 1.2 s, the 30 s SOCKS5 limit 300 ms and a connect 100 ms.
constexpr TimeScale kFast = TimeScale::divided_by(100);

// The Tor route with no default ports to probe and no environment: only `proxy` is used.
RpcClientOptions via_proxy(const SocketAddr& proxy, TimeScale scale = {}) {
  // Both the environment variable and the default probe list are left out, so the only proxy the
  // call can use is `proxy`. The console is a temporary file that `console_text` reads back.
  RpcClientOptions o;
  o.tor_proxy = proxy;
  o.read_tor_proxy_env = false;
  o.scale = scale;
  o.console = std::tmpfile();
  return o;
}

std::string console_text(const RpcClientOptions& o) {
  // The client's writes leave the file position at the end, so reading starts from the beginning
  // again. Reading continues until `fread` returns 0.
  std::rewind(o.console);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, o.console)) > 0) out.append(buf, n);
  return out;
}

std::string http_ok(std::string_view body) {
  // The `Content-Length` is the body's byte count, and `Connection: close` lets the client read
  // until the peer closes.
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
}

// A SOCKS5 proxy that answers one connection with fixed bytes: the method reply after the greeting,
// then, after the CONNECT request, `connect_reply`; when `serve_http`, it then reads the HTTP
// request and answers it like a node.
struct ProxyScript {
  // Both defaults let the handshake succeed, so a case that overrides one field fails only at that
  // field's stage.
  std::string method_reply = std::string("\x05\x00", 2);
  std::string connect_reply = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  bool serve_http = false;
};

// Each string holds exactly what the proxy read at one stage. A stage the client never reached
// stays empty, which `HostOver255BytesIsRefusedAfterTheMethodExchange` checks.
struct Recorded {
  std::string greeting, connect, http;
};

// `script` is copied into the handler, but `seen` is captured by reference. The `Recorded` object
// must therefore outlive the server that runs the handler.
std::function<void(int)> scripted_proxy(ProxyScript script, Recorded& seen) {
  return [script, &seen](int fd) {
    // The greeting is read as a fixed three bytes; the Tor tests assert its exact value.
    std::string greeting = testing::read_n(fd, 3);
    if (greeting.empty()) return;  // a probe: connected and closed at once
    seen.greeting = greeting;
    testing::write_all(fd, script.method_reply);
    // Any method reply other than the default ends the script, leaving the client to report the
    // refusal or the short read on its own.
    if (script.method_reply != std::string("\x05\x00", 2)) return;
    std::string head = testing::read_n(fd, 5);
    if (head.size() != 5) return;
    // Byte 4 is the name-length byte of a CONNECT by domain name. The read takes the name plus two
    // port bytes. The cast keeps a length above 127 from going negative.
    seen.connect = head + testing::read_n(fd, static_cast<std::uint8_t>(head[4]) + 2u);
    testing::write_all(fd, script.connect_reply);
    if (!script.serve_http) return;
    seen.http = testing::read_http_request(fd);
    testing::write_all(fd, http_ok(R"({"jsonrpc":"2.0","result":[],"id":1})"));
  };
}

// The three replies differ only in the form of the bound address. Each loop pass uses a fresh
// proxy and a fresh `Recorded`.
TEST(RpcCallTor, SpeaksSocks5ByNameAndThenHttp) {
  // Each bound-address form is read whole before the HTTP exchange begins.
  const std::string bound_forms[] = {
      std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
      std::string("\x05\x00\x00\x03\x04nodo\x00\x50", 11),
      std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + std::string("\x1f\x90", 2),
  };
  for (const auto& reply : bound_forms) {
    Recorded seen;
    LoopbackServer proxy(scripted_proxy({.connect_reply = reply, .serve_http = true}, seen));
    const auto options = via_proxy(proxy.address());
    auto body = rpc_call("NoDo7.onion:8545", "veko_getUtxos", R"(["ab"])", options);
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, R"({"jsonrpc":"2.0","result":[],"id":1})");
    // Only one connection reached the proxy: with `tor_proxy` given and the environment not read,
    // nothing probed it first.
    ASSERT_EQ(proxy.stop(), 1);
    EXPECT_EQ(seen.greeting, std::string("\x05\x01\x00", 3));
    // CONNECT by the name as written, port big-endian; nothing resolved here.
    EXPECT_EQ(seen.connect, std::string("\x05\x01\x00\x03\x0bNoDo7.onion\x21\x61", 18));
    EXPECT_TRUE(seen.http.starts_with("POST / HTTP/1.1\r\nHost: NoDo7.onion:8545\r\n")) << seen.http;
    // The console line names the proxy's loopback address and the target host with its port; it is
    // printed on the Tor route.
    EXPECT_EQ(console_text(options),
              fmt::format("[Tor Client] Enrutando petición RPC a través de Tor SOCKS5 (127.0.0.1:{}) -> NoDo7.onion:8545\n",
                          proxy.port()));
  }
}

TEST(RpcCallTor, ConnectReplyCodesGiveTheirTexts) {
  // Reply codes 1 to 8 each have their own text; any other code (9 and 0xff here) falls to the
  // generic one. The error names the target with its default port 80 and the code in two hex
  // digits.
  const std::pair<std::uint8_t, std::string_view> codes[] = {
      {1, "Fallo general del servidor proxy SOCKS"},
      {2, "Conexión rechazada por políticas del proxy"},
      {3, "Red destino inalcanzable"},
      {4, "Host destino inalcanzable (verifica que el servicio .onion esté activo)"},
      {5, "Conexión rechazada por el servidor destino"},
      {6, "TTL expirado en el circuito"},
      {7, "Comando SOCKS no soportado"},
      {8, "Tipo de dirección no soportado"},
      {9, "Error desconocido de proxy SOCKS5"},
      {0xff, "Error desconocido de proxy SOCKS5"},
  };
  for (const auto& [code, text] : codes) {
    SCOPED_TRACE(code);
    Recorded seen;
    // The reply is only four bytes long, so the client must report the code without waiting for a
    // bound address.
    LoopbackServer proxy(scripted_proxy({.connect_reply = std::string("\x05", 1) + char(code) + std::string("\x00\x01", 2)}, seen));
    auto body = rpc_call("abc.onion", "m", "[]", via_proxy(proxy.address()));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), fmt::format("Error SOCKS5 al conectar a abc.onion:80: {} (código 0x{:02x})", text, code));
  }
}

// Each case stops the proxy at a different point, and the error names the stage that was reading
// when the bytes ran out or went wrong. The method replies are echoed as decimal byte lists.
TEST(RpcCallTor, MalformedProxyAnswersEndTheCall) {
  struct Case {
    std::string_view name;
    ProxyScript script;
    std::string want;
  };
  const Case cases[] = {
      {"auth demanded", {.method_reply = std::string("\x05\xff", 2)}, "El proxy SOCKS5 rechazó la sesión anónima: [5, 255]"},
      {"socks4 method reply", {.method_reply = std::string("\x04\x00", 2)}, "El proxy SOCKS5 rechazó la sesión anónima: [4, 0]"},
      {"method reply cut", {.method_reply = std::string("\x05", 1)}, "Fallo al leer respuesta de método SOCKS5: fin de flujo inesperado"},
      // The version is judged before the reply code.
      {"version 4", {.connect_reply = std::string("\x04\x5b\x00\x01", 4)}, "Versión SOCKS inválida en respuesta: 4"},
      {"address type 7", {.connect_reply = std::string("\x05\x00\x00\x07", 4)}, "Tipo de dirección de enlace SOCKS5 no reconocido"},
      {"reply head cut", {.connect_reply = std::string("\x05\x00", 2)}, "Fallo al leer respuesta CONNECT de SOCKS5: fin de flujo inesperado"},
      {"ipv4 cut", {.connect_reply = std::string("\x05\x00\x00\x01\x7f\x00", 6)}, "Fallo al leer BND.ADDR IPv4: fin de flujo inesperado"},
      {"ipv6 cut", {.connect_reply = std::string("\x05\x00\x00\x04\x00", 5)}, "Fallo al leer BND.ADDR IPv6: fin de flujo inesperado"},
      {"domain length missing", {.connect_reply = std::string("\x05\x00\x00\x03", 4)}, "Fallo al leer longitud BND.ADDR: fin de flujo inesperado"},
      {"domain cut", {.connect_reply = std::string("\x05\x00\x00\x03\x05nod", 8)}, "Fallo al leer BND.ADDR dominio: fin de flujo inesperado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded seen;
    LoopbackServer proxy(scripted_proxy(c.script, seen));
    auto body = rpc_call("abc.onion", "m", "[]", via_proxy(proxy.address()));
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), c.want);
  }
}

TEST(RpcCallTor, HostOver255BytesIsRefusedAfterTheMethodExchange) {
  Recorded seen;
  LoopbackServer proxy(scripted_proxy({}, seen));
  // 250 + 6 = 256 bytes, one more than a one-byte length field can carry.
  const std::string host = std::string(250, 'a') + ".onion";  // 256 bytes
  auto body = rpc_call(host, "m", "[]", via_proxy(proxy.address()));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), "Nombre de host excede los 255 bytes permitidos por SOCKS5");
  EXPECT_EQ(seen.greeting, std::string("\x05\x01\x00", 3));
  // The greeting was recorded but no CONNECT was, so the length is checked only after the method
  // exchange succeeds.
  EXPECT_TRUE(seen.connect.empty());
}

TEST(RpcCallTor, ProxyChoice) {
  // Two distinct ports with nothing listening; the no-Tor text lists both in probe order.
  const std::uint16_t closed_a = testing::closed_port(), closed_b = testing::closed_port();
  RpcClientOptions none;
  none.probe_addresses = {SocketAddr::v4({127, 0, 0, 1}, closed_a), SocketAddr::v4({127, 0, 0, 1}, closed_b)};
  none.console = std::tmpfile();
  const std::string no_tor = fmt::format(
      "No se detectó un cliente Tor local en marcha (probados 127.0.0.1:{} y 127.0.0.1:{}).\nAsegúrate de tener el "
      "servicio Tor o Tor Browser iniciado para acceder a destinos .onion.",
      closed_a, closed_b);

  // No proxy anywhere: both probes fail, the two-line text, nothing printed.
  ::unsetenv("TOR_PROXY");
  auto r = rpc_call("abc.onion", "m", "[]", none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), no_tor);
  // A call that found no proxy announces no route, so the console stays empty.
  EXPECT_EQ(console_text(none), "");

  // A name is never looked up to find the proxy: TOR_PROXY=localhost:9050 is ignored.
  ::setenv("TOR_PROXY", "localhost:9050", 1);
  // The name is not resolved, so the call falls back to the two closed probes and fails with the
  // same text as before.
  r = rpc_call("abc.onion", "m", "[]", none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), no_tor);

  // A socket address in TOR_PROXY is used without a probe; the second probe port answers but is
  // never asked.
  {
    Recorded seen, unused;
    LoopbackServer proxy(scripted_proxy({.serve_http = true}, seen));
    LoopbackServer probe_target(scripted_proxy({}, unused));
    RpcClientOptions env = none;
    // The copy shares `none`'s console file; only the second probe address changes.
    env.probe_addresses[1] = probe_target.address();
    ::setenv("TOR_PROXY", proxy.address().to_string().c_str(), 1);
    r = rpc_call("abc.onion", "m", "[]", env);
    EXPECT_TRUE(r.has_value()) << r.error();
    // Zero connections reached the second probe.
    EXPECT_EQ(probe_target.stop(), 0);
  }

  // A TOR_PROXY that nobody answers is final: no fallback to the probes.
  {
    Recorded seen;
    LoopbackServer second(scripted_proxy({.serve_http = true}, seen));
    RpcClientOptions env = none;
    env.probe_addresses[1] = second.address();
    ::setenv("TOR_PROXY", fmt::format("127.0.0.1:{}", closed_a).c_str(), 1);
    r = rpc_call("abc.onion", "m", "[]", env);
    ASSERT_FALSE(r.has_value());
    // The error names the `TOR_PROXY` address and the system's connect error; the answering second
    // probe was never tried.
    EXPECT_EQ(r.error(), fmt::format("Fallo al conectar al proxy SOCKS5 Tor en 127.0.0.1:{}: Connection refused", closed_a));
    EXPECT_EQ(second.stop(), 0);
  }

  // Without TOR_PROXY the first probe that answers is the proxy; a direct host never uses it.
  ::unsetenv("TOR_PROXY");
  {
    Recorded seen;
    LoopbackServer second(scripted_proxy({.serve_http = true}, seen));
    RpcClientOptions probed = none;
    probed.probe_addresses[1] = second.address();
    r = rpc_call("abc.onion", "m", "[]", probed);
    EXPECT_TRUE(r.has_value()) << r.error();
    // The first probe is closed and the second answers, so the second was taken as the proxy and
    // received the SOCKS5 greeting.
    EXPECT_EQ(seen.greeting, std::string("\x05\x01\x00", 3));
  }
}

// Where this machine's resolver sends "localhost" first, without asking any server beyond the
// hosts file.
bool localhost_is_ipv4_loopback() {
  // Only the first result of the lookup is judged. A failed lookup counts as "no", and the port
  // "1" only fills the service argument.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", "1", &hints, &found) != 0) return false;
  const bool v4 = found->ai_family == AF_INET &&
                  reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  return v4;
}

TEST(RpcCallDirect, PostsTheRequestAndReturnsTheBody) {
  if (!localhost_is_ipv4_loopback()) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
  std::string request;
  LoopbackServer node([&request](int fd) {
    request = testing::read_http_request(fd);
    // A 404 with no `Content-Length`: the body runs to the close and is returned even though the
    // status is an error.
    testing::write_all(fd, "HTTP/1.1 404 Not Found\r\nX: 1\r\n\r\n{\"error\":1}");
  });
  RpcClientOptions o;
  // A proxy on a closed port would make any Tor attempt fail with "Connection refused", so a
  // success here shows the direct route was taken.
  o.tor_proxy = SocketAddr::v4({127, 0, 0, 1}, testing::closed_port());  // must not be touched
  auto body = rpc_call(fmt::format("http://localhost:{}/ignored", node.port()), "veko_getUtxos", R"(["ab"])", o);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, "{\"error\":1}");
  // The request matches `rpc_request_text` for `localhost` and the node's port; the `/ignored`
  // path in the URL never reaches the request line.
  EXPECT_EQ(request, rpc_request_text(RpcEndpoint{"localhost", node.port(), false}, "veko_getUtxos", R"(["ab"])"));
}

TEST(RpcCallDirect, FailuresNameTheirStage) {
  const std::uint16_t closed = testing::closed_port();
  // With no options given, the defaults apply.
  auto r = rpc_call(fmt::format("127.0.0.1:{}", closed), "m", "[]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fmt::format("No se pudo conectar al nodo RPC en 127.0.0.1:{}: Connection refused", closed));

  // The port is refused during parsing, so no connection is attempted.
  r = rpc_call("nodo:99999", "m", "[]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Puerto RPC inválido '99999': number too large to fit in target type");
}

TEST(RpcCallDirect, LocalOrOnionOnlyRefusesOtherAddressesBeforeConnecting) {
  RpcClientOptions o;
  o.local_or_onion_only = true;
  // A documentation address: refused before any connect is tried, so nothing leaves the machine.
  auto r = rpc_call("192.0.2.7:8545", "m", "[]", o);
  ASSERT_FALSE(r.has_value());
  // The format text receives the endpoint twice.
  EXPECT_EQ(r.error(), fmt::format(fmt::runtime(kUntrustedEndpointText), "192.0.2.7:8545", "192.0.2.7:8545"));

  struct Case {
    std::string_view text;
    bool loopback;
  };
  const Case cases[] = {{"127.0.0.1:1", true},  {"127.255.0.9:1", true}, {"[::1]:1", true},
                        {"[::ffff:127.0.0.2]:1", true}, {"10.0.0.1:1", false}, {"[::2]:1", false},
                        {"[::ffff:10.0.0.1]:1", false}, {"128.0.0.1:1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each text here must parse, because the result is dereferenced without a check.
    EXPECT_EQ(is_local_rpc_address(*parse_socket_addr(c.text)), c.loopback);
  }
}

TEST(RpcCallDirect, ANodeThatNeverAnswersTimesOut) {
  // The server reads until the client closes and never answers, so only the scaled call limit can
  // end the call.
  LoopbackServer silent([](int fd) { (void)testing::read_until_close(fd); });
  RpcClientOptions o;
  o.scale = kFast;
  const auto start = std::chrono::steady_clock::now();
  auto r = rpc_call(fmt::format("127.0.0.1:{}", silent.port()), "m", "[]", o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Error al leer respuesta RPC: tiempo de espera agotado");
  // The lower bound shows the call did not give up before its limit, and the upper bound leaves
  // slack for a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(RpcCallTor, AProxyThatStallsTimesOutWithinTheSocks5Limit) {
  // The proxy never sends a method reply, so the call stops during the SOCKS5 method exchange.
  LoopbackServer stalled([](int fd) { (void)testing::read_until_close(fd); });
  const auto start = std::chrono::steady_clock::now();
  auto r = rpc_call("abc.onion", "m", "[]", via_proxy(stalled.address(), kFast));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Fallo al leer respuesta de método SOCKS5: tiempo de espera agotado");
  // The 30 s exchange limit, not the 120 s call limit, ended it.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(1200));
}

TEST(RpcCallDirect, TheReplyIsCapped) {
  // The cap counts the whole reply, status line and headers included; the node's is 64 MiB.
  for (const std::size_t cap : {std::size_t{4096}, std::size_t{2} << 20}) {
    for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(fmt::format("cap {} + {}", cap, extra));
      const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
      LoopbackServer node([&](int fd) {
        (void)testing::read_http_request(fd);
        // The reply totals `cap + extra` bytes. Example: cap 4096 with the 19-byte head gives 4077
        // 'a's; with extra 1 the total is 4097, one byte over the cap, and the call is refused.
        testing::write_all(fd, head + std::string(cap - head.size() + extra, 'a'));
      });
      RpcClientOptions o;
      o.max_reply_bytes = cap;
      auto r = rpc_call(fmt::format("127.0.0.1:{}", node.port()), "m", "[]", o);
      if (extra == 0) {
        ASSERT_TRUE(r.has_value()) << r.error();
        // The body is everything after the head: 4096 − 19 = 4077 bytes in the smaller case.
        EXPECT_EQ(r->size(), cap - head.size());
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), cap == 4096 ? "Error al leer respuesta RPC: la respuesta supera 4096 bytes"
                                         : "Error al leer respuesta RPC: la respuesta supera 2 MiB");
      }
    }
  }
}

}  // namespace
}  // namespace veko
