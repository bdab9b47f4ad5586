/*
 * Pins the SOCKS5 codec's bytes and the dialer's error texts through table-driven cases. Each test
 * feeds fixed inputs to one codec function and checks the result, then checks the text that
 * `socks5_refusal_error` or `socks5_io_error` builds from a refusal or a step. The hex and the
 * Spanish strings are the exact outputs a change must keep, so a test failing here means the
 * dialer's visible texts or the bytes on the wire have changed.
 */
#include "network/transport/socks5_codec.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.hpp"

namespace veko {
namespace {

TEST(Socks5Codec, MethodReplyMustBeVersion5NoAuthentication) {
  struct Case {
    std::uint8_t a, b;
    bool ok;
  };
  // Only 05 00 is accepted. A wrong method, the "no acceptable method" byte FF, a wrong version
  // and all zeros are each refused.
  constexpr Case kCases[] = {{5, 0, true}, {5, 2, false}, {5, 0xFF, false}, {4, 0, false}, {0, 0, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{:02x} {:02x}", c.a, c.b));
    const std::array<std::uint8_t, 2> reply{c.a, c.b};
    auto got = check_socks5_method_reply(reply);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().kind, Socks5Refusal::Kind::kMethodRefused);
      // The refusal keeps both received bytes exactly as given.
      EXPECT_EQ(got.error().method_reply, reply);
      // `message()` puts the peer-connect prefix in front of the refusal's own text. The later
      // tests compare `text()`, which has no prefix.
      EXPECT_EQ(socks5_refusal_error(got.error(), "h", 1).message(),
                "Fallo al conectar con peer: Proxy SOCKS5 rechazó la conexión anónima");
    }
  }
}

TEST(Socks5Codec, ConnectCarriesTheHostAsADomainName) {
  // Written out by hand from the request layout: 05 01 00 03, length, host, port big-endian.
  auto onion = encode_socks5_connect("abc.onion", 9001);
  ASSERT_TRUE(onion.has_value());
  // Length byte 09 for the 9-byte host, then the host's bytes, then 9001 as 23 29, high byte
  // first.
  EXPECT_EQ(hex_encode(*onion), "05010003" "09" "6162632e6f6e696f6e" "2329");

  // An IP literal goes as a name too, so nothing is resolved or routed outside the proxy.
  auto ip = encode_socks5_connect("127.0.0.1", 443);
  ASSERT_TRUE(ip.has_value());
  // The IP literal is sent with type 03, like any name, and 443 becomes 01 bb.
  EXPECT_EQ(hex_encode(*ip), "05010003" "09" "3132372e302e302e31" "01bb");

  const std::string longest(255, 'a');
  auto full = encode_socks5_connect(longest, 1);
  ASSERT_TRUE(full.has_value());
  // At the limit: 255 host bytes plus 7 framing bytes, with the length byte holding 0xFF.
  ASSERT_EQ(full->size(), 255u + 7);
  EXPECT_EQ((*full)[4], 0xFF);

  // One byte past the limit is refused, and the dialer reports it as an invalid endpoint rather
  // than a connect failure.
  auto too_long = encode_socks5_connect(std::string(256, 'a'), 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind, Socks5Refusal::Kind::kHostTooLong);
  const NetworkError e = socks5_refusal_error(too_long.error(), "h", 1);
  EXPECT_EQ(e.kind(), NetworkError::Kind::kInvalidEndpoint);
  EXPECT_EQ(e.text(), "Dirección Onion excede 255 caracteres");
}

TEST(Socks5Codec, ReplyHeadDecidesWhatFollows) {
  struct Case {
    std::string_view name;
    std::array<std::uint8_t, 4> head;
    bool ok;
    Socks5AddressType type;   // when ok
    std::size_t rest;          // bytes to read next, when ok
    std::string_view text;     // dialer's text, when refused (host "abc.onion", port 9001)
  };
  // The ok rows check the type and the next read size (6, 1 or 18). The refused rows check the
  // exact text for host abc.onion and port 9001. The version-4 row shows code 0x00 because only
  // the reply code appears in the text.
  const Case kCases[] = {
      {"ipv4", {5, 0, 0, 1}, true, Socks5AddressType::kIpv4, 6, ""},
      {"domain", {5, 0, 0, 3}, true, Socks5AddressType::kDomain, 1, ""},
      {"ipv6", {5, 0, 0, 4}, true, Socks5AddressType::kIpv6, 18, ""},
      {"reserved byte ignored", {5, 0, 0x7F, 1}, true, Socks5AddressType::kIpv4, 6, ""},
      {"host unreachable", {5, 4, 0, 1}, false, {}, 0,
       "Error en circuito Tor al conectar a abc.onion:9001 (código SOCKS5 0x04)"},
      {"version 4 shows code 00", {4, 0, 0, 1}, false, {}, 0,
       "Error en circuito Tor al conectar a abc.onion:9001 (código SOCKS5 0x00)"},
      {"address type 2", {5, 0, 0, 2}, false, {}, 0, "Tipo de dirección BND.ADDR SOCKS5 desconocido: 0x02"},
      {"address type ff", {5, 0, 0, 0xFF}, false, {}, 0, "Tipo de dirección BND.ADDR SOCKS5 desconocido: 0xff"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parse_socks5_reply_head(c.head);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.type);
      EXPECT_EQ(socks5_bound_address_size(*got), c.rest);
    } else {
      const NetworkError e = socks5_refusal_error(got.error(), "abc.onion", 9001);
      EXPECT_EQ(e.kind(), NetworkError::Kind::kConnectFailed);
      EXPECT_EQ(e.text(), c.text);
    }
  }
  // A domain of length 0 is still followed by the two port bytes.
  EXPECT_EQ(socks5_domain_rest_size(0), 2u);
  EXPECT_EQ(socks5_domain_rest_size(255), 257u);
}

TEST(Socks5Codec, IoErrorsNameTheirStep) {
  struct Case {
    Socks5Step step;
    std::string_view text;
  };
  // One row per step, so each of the nine steps has its own template, with the reason placed after
  // the colon.
  constexpr Case kCases[] = {
      {Socks5Step::kConnectProxy, "Fallo al conectar al proxy Tor SOCKS5: early eof"},
      {Socks5Step::kSendGreeting, "Fallo saludo SOCKS5: early eof"},
      {Socks5Step::kReadMethodReply, "Fallo respuesta SOCKS5: early eof"},
      {Socks5Step::kSendConnect, "Fallo al enviar comando SOCKS5 CONNECT: early eof"},
      {Socks5Step::kReadReplyHead, "Fallo al leer respuesta CONNECT: early eof"},
      {Socks5Step::kReadBoundIpv4, "Fallo leyendo BND.ADDR IPv4 SOCKS5: early eof"},
      {Socks5Step::kReadBoundDomainLength, "Fallo leyendo longitud BND.ADDR SOCKS5: early eof"},
      {Socks5Step::kReadBoundDomain, "Fallo leyendo BND.ADDR dominio SOCKS5: early eof"},
      {Socks5Step::kReadBoundIpv6, "Fallo leyendo BND.ADDR IPv6 SOCKS5: early eof"},
  };
  for (const auto& c : kCases) {
    const NetworkError e = socks5_io_error(c.step, "early eof");
    EXPECT_EQ(e.kind(), NetworkError::Kind::kConnectFailed);
    EXPECT_EQ(e.text(), c.text);
  }
  // A domain starts with its length byte, so its first read is blamed on kReadBoundDomainLength.
  EXPECT_EQ(socks5_bound_address_step(Socks5AddressType::kDomain), Socks5Step::kReadBoundDomainLength);
  EXPECT_EQ(socks5_bound_address_step(Socks5AddressType::kIpv6), Socks5Step::kReadBoundIpv6);
}

}  // namespace
}  // namespace veko
