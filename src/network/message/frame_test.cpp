/*
 * Tests frame encoding against golden records laid out independently, and checks the header
 * parser's order of checks and its length bounds. Further tests establish exactly which bytes the
 * checksum covers, the 16 MiB payload limit with and without the seal tag, and the text and kind
 * order of every network error variant.
 */
#include "network/message/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "common/hex.hpp"
#include "common/le_codec.hpp"
#include "common/testing/kv_records.hpp"

namespace veko {
namespace {

// Records a failure and returns an empty buffer for bad hex; only the first 32 characters are
// printed.
Bytes unhex(const std::string& s) {
  auto b = hex_decode(s);
  EXPECT_TRUE(b.has_value()) << s.substr(0, 32);
  return b.value_or(Bytes{});
}

Frame make_frame(std::uint8_t type, Bytes payload) {
  auto f = Frame::create(type, std::move(payload));
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

// Frames and checksums laid out by testdata/network/frame_golden.py with b3sum, not by this code.
TEST(FrameGolden, EncodingAndChecksumMatchIndependentLayout) {
  // Each record gives the type, payload, full frame and checksum as hex.
  auto records = test_support::read_kv_records("testdata/network/frame_golden.txt");
  ASSERT_EQ(records.size(), 3u);
  for (const auto& rec : records) {
    SCOPED_TRACE(rec.at("name"));
    const Bytes type = unhex(rec.at("type"));
    ASSERT_EQ(type.size(), 1u);
    const Bytes payload = unhex(rec.at("payload"));
    const Bytes want_frame = unhex(rec.at("frame"));
    const Bytes want_sum = unhex(rec.at("checksum"));

    const Frame frame = make_frame(type[0], payload);
    EXPECT_EQ(hex_encode(frame_checksum(type[0], payload)), rec.at("checksum"));
    const Bytes wire = encode_frame(frame);
    EXPECT_EQ(wire.size(), kFrameHeaderLen + payload.size());
    EXPECT_EQ(hex_encode(wire), rec.at("frame"));

    // The receiving side: the header gives back length, type and checksum, and the checksum holds.
    auto header = parse_frame_header(ByteSpan(want_frame).first(kFrameHeaderLen));
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(header->length, payload.size());
    EXPECT_EQ(header->type, type[0]);
    EXPECT_EQ(Bytes(header->checksum.bytes.begin(), header->checksum.bytes.end()), want_sum);
    EXPECT_TRUE(verify_frame_checksum(frame, header->checksum).has_value());
  }
  // The first record is a type 7 frame with a 1,568-byte payload.
  EXPECT_EQ(records[0].at("type"), "07");
  EXPECT_EQ(unhex(records[0].at("payload")).size(), 1568u);
}

// The header is built at 73 bytes or more and then resized. Smaller sizes cut it short, and larger
// ones keep the 0x5A filler after it. The checksum bytes are always filler.
Bytes header_with(ByteArray<4> magic, std::uint8_t type, std::uint32_t length, std::size_t size = kFrameHeaderLen) {
  Bytes h(std::max(size, kFrameHeaderLen), 0x5A);
  std::copy(magic.begin(), magic.end(), h.begin());
  h[4] = type;
  store_le32(h.data() + 5, length);
  h.resize(size);
  return h;
}

TEST(FrameHeader, ChecksInOrderShortMagicLength) {
  constexpr ByteArray<4> kBad = {1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes header;
    const char* want;  // empty: accepted
  };
  // The short buffer with a bad magic reports incompleteness because size is checked first. A bad
  // magic with a huge length reports the magic, because magic is checked before length.
  const Case cases[] = {
      {"72 bytes", header_with(kFrameMagic, 0x01, 0, 72),
       "Error de serialización de red: Cabecera de marco incompleta"},
      {"empty", Bytes{}, "Error de serialización de red: Cabecera de marco incompleta"},
      {"short buffer with a bad magic", header_with(kBad, 0x01, 0, 72),
       "Error de serialización de red: Cabecera de marco incompleta"},
      {"bad magic and huge length", header_with(kBad, 0x01, 0xFFFFFFFF),
       "Bytes mágicos de red inválidos: [1, 2, 3, 4]"},
      {"magic in the wrong case", header_with({'v', 'e', 'k', 'o'}, 0x01, 0),
       "Bytes mágicos de red inválidos: [118, 101, 107, 111]"},
      {"16,777,216 bytes", header_with(kFrameMagic, 0x21, 16777216), ""},
      {"16,777,217 bytes", header_with(kFrameMagic, 0x21, 16777217),
       "Tamaño de marco de red excedido: 16777217 bytes (máximo permitido: 16777216)"},
      {"u32 maximum", header_with(kFrameMagic, 0x21, 0xFFFFFFFF),
       "Tamaño de marco de red excedido: 4294967295 bytes (máximo permitido: 16777216)"},
      {"undefined type byte", header_with(kFrameMagic, 0xFF, 5), ""},
      {"bytes after the header", header_with(kFrameMagic, 0x03, 8, 90), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_frame_header(c.header);
    if (std::string(c.want).empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->type, c.header[4]);
      EXPECT_EQ(got->length, load_le32(c.header.data() + 5));
      // The parser copies the checksum bytes without judging them, so the filler comes back.
      EXPECT_EQ(got->checksum.bytes[0], 0x5A);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // The error also carries the declared length and the maximum as numbers, not only as text.
  auto big = parse_frame_header(header_with(kFrameMagic, 0x21, 16777217));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), NetworkError::Kind::kFrameTooLarge);
  EXPECT_EQ(big.error().length(), 16777217u);
  EXPECT_EQ(big.error().maximum(), 16777216u);
}

// The length field is outside the checksum; the type byte and every payload byte are inside.
TEST(FrameChecksum, CoversTypeAndPayloadButNotLength) {
  const Frame frame = make_frame(0x12, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes wire = encode_frame(frame);

  // Rewriting the length to 3 still parses and verifies, since the length is outside the checksum.
  Bytes relengthed = wire;
  store_le32(relengthed.data() + 5, 3);
  auto h = parse_frame_header(relengthed);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->length, 3u);
  EXPECT_TRUE(verify_frame_checksum(frame, h->checksum).has_value());

  auto original = parse_frame_header(wire);
  ASSERT_TRUE(original.has_value());
  // Same payload, different type: the type byte is inside the checksum.
  const Frame other_type = make_frame(0x13, frame.payload());
  EXPECT_EQ(verify_frame_checksum(other_type, original->checksum).error(), NetworkError::checksum_mismatch());
  // Flipping the low bit of any single payload byte breaks the checksum.
  for (std::size_t i = 0; i < frame.payload().size(); ++i) {
    Bytes p = frame.payload();
    p[i] ^= 0x01;
    EXPECT_FALSE(verify_frame_checksum(make_frame(0x12, p), original->checksum).has_value()) << i;
  }
  Bytes longer = frame.payload();
  longer.push_back(0);
  // One appended zero byte also changes the checksum.
  EXPECT_FALSE(verify_frame_checksum(make_frame(0x12, longer), original->checksum).has_value());
  Hash512 flipped = original->checksum;
  // Flipping one bit in the last checksum byte fails, so all 64 bytes are compared.
  flipped.bytes[63] ^= 0x80;
  EXPECT_FALSE(verify_frame_checksum(frame, flipped).has_value());
}

TEST(FrameCreate, AcceptsExactlySixteenMebibytes) {
  // A payload of exactly 16,777,216 bytes is accepted and round-trips through header encoding and
  // parsing.
  auto at_limit = Frame::create(0x21, Bytes(kMaxFramePayload, 0xEE));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(encode_frame(*at_limit).size(), kFrameHeaderLen + 16777216);
  auto header = parse_frame_header(encode_frame_header(*at_limit));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->length, 16777216u);

  auto over = Frame::create(0x21, Bytes(kMaxFramePayload + 1, 0xEE));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), NetworkError::frame_too_large(16777217, 16777216));

  // A message whose plain encoding fits but whose sealed form does not is caught at the second
  // creation, with the sealed length.
  EXPECT_EQ(sealed_payload_size(kMaxSealedPlaintext), kMaxFramePayload);
  // sealed_payload_size(16,777,216 - 8) = 16,777,224, which exceeds the maximum. The error reports
  // that sealed length.
  auto sealed = Frame::create(0x21, Bytes(sealed_payload_size(kMaxFramePayload - 8)));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().length(), 16777224u);
}

TEST(NetworkErrorText, EveryVariantInOrder) {
  const NetworkError errors[] = {
      NetworkError::io(std::make_error_code(std::errc::connection_reset), "conexión restablecida"),
      NetworkError::invalid_magic({1, 2, 3, 4}),
      NetworkError::checksum_mismatch(),
      NetworkError::frame_too_large(16777217, 16777216),
      NetworkError::unknown_message_type(0x07),
      NetworkError::serialization("Handshake truncado"),
      NetworkError::peer_banned("1.2.3.4:9000"),
      NetworkError::handshake_failed("Génesis distinto"),
      NetworkError::connection_closed(),
      NetworkError::timeout(),
      NetworkError::channel_closed(),
      NetworkError::peer_not_found("1.2.3.4:9000"),
      NetworkError::max_peers_reached(),
      NetworkError::connect_failed("rechazada"),
      NetworkError::invalid_endpoint("x:y"),
  };
  const char* want[] = {
      "Error de E/S en red P2P: conexión restablecida",
      "Bytes mágicos de red inválidos: [1, 2, 3, 4]",
      "Suma de comprobación BLAKE3-512 corrupta o no coincidente",
      "Tamaño de marco de red excedido: 16777217 bytes (máximo permitido: 16777216)",
      "Tipo de mensaje desconocido: 0x07",
      "Error de serialización de red: Handshake truncado",
      "Peer baneado: 1.2.3.4:9000",
      "Fallo de handshake P2P: Génesis distinto",
      "Conexión de red cerrada por el peer remoto",
      "Tiempo de espera de red agotado",
      "Canal interno de comunicación de red cerrado",
      "Peer no encontrado: 1.2.3.4:9000",
      "Límite máximo de peers alcanzado",
      "Fallo al conectar con peer: rechazada",
      "Dirección o endpoint de peer inválido: x:y",
  };
  static_assert(std::size(errors) == 15 && std::size(want) == 15);
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    // Each variant's kind equals its index, so the enum order matches this list.
    EXPECT_EQ(static_cast<std::size_t>(errors[i].kind()), i);
    EXPECT_EQ(errors[i].message(), want[i]);
    EXPECT_EQ(fmt::format("{}", errors[i]), want[i]);
  }
  // The type byte is printed as lowercase two-digit hex.
  EXPECT_EQ(NetworkError::unknown_message_type(0xAB).message(), "Tipo de mensaje desconocido: 0xab");
  // Without a description the system's own wording of the code is shown.
  const auto code = std::make_error_code(std::errc::broken_pipe);
  // With no description, the text after the prefix is the error code's own message.
  EXPECT_EQ(NetworkError::io(code).message(), "Error de E/S en red P2P: " + code.message());
  EXPECT_EQ(NetworkError::io(code).io_code(), code);
}

}  // namespace
}  // namespace veko
