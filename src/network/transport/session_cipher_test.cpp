// The connection cipher against values computed outside the code (b3sum), the open failures, and the
// ML-KEM steps with their error texts.

#include "network/transport/session_cipher.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/hex.hpp"
#include "common/testing/kv_records.hpp"
#include "network/message/frame.hpp"
#include "network/message/message.hpp"

namespace veko {
namespace {

Bytes unhex(const std::string& text) {
  auto b = hex_decode(text);
  // A bad hex string fails the test with its text and yields empty bytes, so the comparison that
  // uses it fails too rather than the test stopping.
  EXPECT_TRUE(b.has_value()) << text;
  return b ? *b : Bytes{};
}

SecretArray<32> secret_from(const Bytes& b) {
  SecretArray<32> s;
  // Shared secrets and keys in the golden file are 32 bytes; any other size fails this
  // expectation.
  EXPECT_EQ(b.size(), 32u);
  std::copy(b.begin(), b.end(), s.bytes.begin());
  return s;
}

// testdata/network/channel_golden.py computes every value with b3sum from the byte layouts.
TEST(SessionCipher, MatchesIndependentGoldens) {
  auto records = test_support::read_kv_records("testdata/network/channel_golden.txt");
  // The golden file holds a single record of named hex values.
  ASSERT_EQ(records.size(), 1u);
  auto& g = records[0];
  const auto shared = secret_from(unhex(g["shared_secret"]));

  auto init = SessionCipher::create(shared, CipherRole::kInitiator);
  auto resp = SessionCipher::create(shared, CipherRole::kResponder);
  EXPECT_EQ(hex_encode(init.send.key_bytes()), g["k_ir"]);
  EXPECT_EQ(hex_encode(init.recv.key_bytes()), g["k_ri"]);
  // Each end's sending key is the other end's receiving key: the initiator sends with k_ir and the
  // responder receives with it.
  EXPECT_EQ(resp.send.key_bytes(), init.recv.key_bytes());
  EXPECT_EQ(resp.recv.key_bytes(), init.send.key_bytes());

  // The sealed payloads are those of real messages, encoded by the message codec.
  struct Case {
    const char* name;
    CipherHalf* half;
    NetworkMessage message;
  };
  // The first two cases share init.send, so the ping is sealed at counter 0 and the pong at
  // counter 1. The third uses the responder's own half, at its counter 0, under k_ri.
  const Case cases[] = {
      {"init_ping", &init.send, NetworkMessage::Ping{0x0102030405060708}},
      {"init_pong", &init.send, NetworkMessage::Pong{9}},
      {"resp_ping", &resp.send, NetworkMessage::Ping{0x0102030405060708}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = c.name;
    const Bytes plain = network_message_encode(c.message);
    ASSERT_EQ(hex_encode(plain), g[n + "_plain"]);
    const Bytes sealed = SessionCipher::seal(*c.half, message_type(c.message), plain);
    EXPECT_EQ(hex_encode(sealed), g[n + "_sealed"]);
    // keystream = ciphertext XOR plaintext
    Bytes stream(plain.size());
    // Since ciphertext is plaintext XOR keystream, XOR with the plaintext recovers the keystream
    // so it can be compared on its own.
    for (std::size_t i = 0; i < plain.size(); ++i) stream[i] = static_cast<std::uint8_t>(sealed[i] ^ plain[i]);
    EXPECT_EQ(hex_encode(stream), g[n + "_keystream"]);
    EXPECT_EQ(hex_encode(ByteSpan(sealed).last(16)), g[n + "_tag"]);
    auto frame = Frame::create(message_type(c.message), sealed);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(hex_encode(encode_frame(*frame)), g[n + "_frame"]);
  }

  // The responder opens what the initiator sealed, in order.
  EXPECT_EQ(SessionCipher::open(resp.recv, 0x03, unhex(g["init_ping_sealed"])).value(), unhex(g["init_ping_plain"]));
  // The ping open above moved resp.recv to counter 1, the pong's seal counter. The types 0x03 and
  // 0x04 must be those message_type gave Ping and Pong when sealing, or the tags would not match.
  EXPECT_EQ(SessionCipher::open(resp.recv, 0x04, unhex(g["init_pong_sealed"])).value(), unhex(g["init_pong_plain"]));

  // A fresh pair, so the empty seal is made at counter 0; its result is the 16-byte tag alone.
  auto fresh = SessionCipher::create(shared, CipherRole::kInitiator);
  EXPECT_EQ(hex_encode(SessionCipher::seal(fresh.send, 0x03, {})), g["init_empty_sealed"]);
}

// Each row starts from a fresh pair whose initiator has sealed three Pings (counters 0, 1, 2); the
// row feeds the responder's receiving half and reports what it saw and where the counter ended.
TEST(SessionCipher, OpenRefusesEverythingButTheNextFrameInOrder) {
  SecretArray<32> shared;
  shared.bytes.fill(0x5A);
  struct Case {
    const char* name;
    std::function<std::expected<Bytes, NetworkError>(CipherHalf&, const std::vector<Bytes>&)> feed;
    bool opens;
    std::uint64_t counter_after;
  };
  auto open = [](CipherHalf& h, std::uint8_t t, ByteSpan s) { return SessionCipher::open(h, t, s); };
  // Rows that fail before any open succeeds leave the counter at 0. A skipped frame was sealed at
  // counter 1, a changed type byte is hashed into the tag, and a payload shorter than 16 bytes is
  // refused before any tag is made.
  const Case cases[] = {
      {"first frame", [&](CipherHalf& h, const auto& f) { return open(h, 0x03, f[0]); }, true, 1},
      {"empty plaintext seals to the tag alone",
       [&](CipherHalf& h, const auto&) {
         SecretArray<32> s;
         s.bytes.fill(0x5A);
         // Built from the same secret, this initiator's sending half has the same key and counter
         // 0 as the one that sealed the frames. So its empty seal opens at the responder's counter
         // 0.
         auto other = SessionCipher::create(s, CipherRole::kInitiator);
         Bytes sealed = SessionCipher::seal(other.send, 0x22, {});
         EXPECT_EQ(sealed.size(), 16u);
         return open(h, 0x22, sealed);
       },
       true, 1},
      {"15-byte sealed payload", [&](CipherHalf& h, const auto& f) { return open(h, 0x03, ByteSpan(f[0]).first(15)); },
       false, 0},
      {"empty sealed payload", [&](CipherHalf& h, const auto&) { return open(h, 0x03, {}); }, false, 0},
      {"replay of the first frame",
       [&](CipherHalf& h, const auto& f) {
         EXPECT_TRUE(open(h, 0x03, f[0]).has_value());
         // The first open moved the counter to 1, so the same frame's tag, made under counter 0,
         // no longer matches.
         return open(h, 0x03, f[0]);
       },
       false, 1},
      {"skipped frame", [&](CipherHalf& h, const auto& f) { return open(h, 0x03, f[1]); }, false, 0},
      {"flipped type byte", [&](CipherHalf& h, const auto& f) { return open(h, 0x04, f[0]); }, false, 0},
      {"flipped ciphertext bit",
       [&](CipherHalf& h, const auto& f) {
         Bytes s = f[0];
         // Any changed byte before the tag changes the tag the receiver computes.
         s[3] ^= 0x01;
         return open(h, 0x03, s);
       },
       false, 0},
      {"flipped tag bit",
       [&](CipherHalf& h, const auto& f) {
         Bytes s = f[0];
         s.back() ^= 0x80;
         return open(h, 0x03, s);
       },
       false, 0},
      {"all three in order",
       [&](CipherHalf& h, const auto& f) {
         EXPECT_TRUE(open(h, 0x03, f[0]).has_value());
         EXPECT_TRUE(open(h, 0x03, f[1]).has_value());
         return open(h, 0x03, f[2]);
       },
       true, 3},
      {"after a failure the right frame still opens",
       [&](CipherHalf& h, const auto& f) {
         // A refused open leaves the counter at 0, so the genuine frame opens next.
         EXPECT_FALSE(open(h, 0x04, f[0]).has_value());
         return open(h, 0x03, f[0]);
       },
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto init = SessionCipher::create(shared, CipherRole::kInitiator);
    auto resp = SessionCipher::create(shared, CipherRole::kResponder);
    std::vector<Bytes> frames;
    // Pings with sequence 1 to 3 are sealed at counters 0, 1 and 2, giving the three frames each
    // row may use.
    for (std::uint64_t seq = 1; seq <= 3; ++seq)
      frames.push_back(SessionCipher::seal(init.send, 0x03, network_message_encode(NetworkMessage::Ping{seq})));
    EXPECT_EQ(init.send.counter(), 3u);
    auto got = c.feed(resp.recv, frames);
    EXPECT_EQ(got.has_value(), c.opens);
    if (!got) {
      // Every refusal, whatever its cause, comes back as the same checksum mismatch.
      EXPECT_EQ(got.error(), NetworkError::checksum_mismatch());
    }
    EXPECT_EQ(resp.recv.counter(), c.counter_after);
  }
}

TEST(SessionCipher, LargePayloadRoundTripsAcrossKeystreamPieces) {
  SecretArray<32> shared;
  shared.bytes.fill(7);
  auto init = SessionCipher::create(shared, CipherRole::kInitiator);
  auto resp = SessionCipher::create(shared, CipherRole::kResponder);
  // 100003 bytes span 24 full keystream pieces of 4096 and a last one of 1699, so piece boundaries
  // are crossed.
  Bytes plain(100'003);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
  Bytes sealed = SessionCipher::seal(init.send, 0x27, plain);
  EXPECT_EQ(sealed.size(), plain.size() + 16);
  // Only the first piece is compared, to show the keystream was applied at all.
  EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 4096), Bytes(plain.begin(), plain.begin() + 4096));
  EXPECT_EQ(SessionCipher::open(resp.recv, 0x27, sealed).value(), plain);
}

// The two ways a long payload avoids a second copy: sealed in pieces (in any order, and twice) it
// gives the bytes seal gives, and opened in place the bytes open gives; a refused payload is left
// as it came, with the counter where it was.
TEST(SessionCipher, PieceSealAndOpenInPlaceMatchTheWholeBufferForms) {
  SecretArray<32> shared;
  shared.bytes.fill(9);
  auto a = SessionCipher::create(shared, CipherRole::kInitiator);
  auto b = SessionCipher::create(shared, CipherRole::kInitiator);
  auto resp = SessionCipher::create(shared, CipherRole::kResponder);
  Bytes plain(100'003);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 17 + 3);
  const Bytes first = SessionCipher::seal(a.send, 0x14, Bytes{1});  // both sending halves at counter 1
  (void)SessionCipher::seal(b.send, 0x14, Bytes{1});
  const Bytes whole = SessionCipher::seal(a.send, 0x14, plain);

  PieceSeal seal(b.send, 0x14);
  // Making the PieceSeal takes counter 1 and moves b's half to 2 at once, before any byte is
  // sealed.
  EXPECT_EQ(b.send.counter(), 2u);
  Bytes pieced(plain.size());
  for (std::size_t off : {std::size_t{65536}, std::size_t{0}}) {  // out of order: seekable
    // The later piece, from 65536 up to 100003, is 34467 bytes. It is made first and the first
    // 65536 bytes second, yet the result equals the one-pass keystream.
    const std::size_t n = std::min<std::size_t>(65536, plain.size() - off);
    seal.encrypt(off, ByteSpan(plain).subspan(off, n), MutableByteSpan(pieced).subspan(off, n));
  }
  // The tag is fed at a different split, 70000, from the encryption pieces; only the bytes and
  // their order matter.
  seal.absorb(ByteSpan(pieced).first(70'000));
  seal.absorb(ByteSpan(pieced).subspan(70'000));
  const auto tag = seal.tag();
  pieced.insert(pieced.end(), tag.begin(), tag.end());
  EXPECT_EQ(pieced, whole);

  // Opening the one-byte message moves the receiver to counter 1, the counter `whole` was sealed
  // at.
  ASSERT_TRUE(SessionCipher::open(resp.recv, 0x14, first).has_value());
  Bytes altered = whole;
  // Byte 12345 lies in the ciphertext, well before the tag at 100003.
  altered[12345] ^= 1;
  const Bytes kept = altered;
  EXPECT_EQ(SessionCipher::open_in_place(resp.recv, 0x14, altered).error(), NetworkError::checksum_mismatch());
  EXPECT_EQ(altered, kept);
  // The refused open neither changed the payload nor used up counter 1.
  EXPECT_EQ(resp.recv.counter(), 1u);
  Bytes in_place = whole;
  ASSERT_TRUE(SessionCipher::open_in_place(resp.recv, 0x14, in_place).has_value());
  EXPECT_EQ(in_place, plain);
  EXPECT_EQ(resp.recv.counter(), 2u);
}

TEST(CipherHalf, MoveLeavesNoUsableCopy) {
  SecretArray<32> shared;
  shared.bytes.fill(1);
  auto c = SessionCipher::create(shared, CipherRole::kInitiator);
  (void)SessionCipher::seal(c.send, 0x03, {});
  const auto key = c.send.key_bytes();
  // The seal before this left the counter at 1. The move carries key and counter across and wipes
  // the source: its key goes to zeros and its counter to 0.
  CipherHalf moved(std::move(c.send));
  EXPECT_EQ(moved.key_bytes(), key);
  EXPECT_EQ(moved.counter(), 1u);
  EXPECT_EQ(c.send.key_bytes(), ByteArray<32>{});  // the source is wiped
}

TEST(ChannelKem, ExchangeAgreesAndRefusesWithItsTexts) {
  auto keys = ChannelKem::mlkem_keygen();
  ASSERT_TRUE(keys.has_value());
  // 1568 bytes is the ML-KEM-1024 encapsulation key size the wrapper demands.
  ASSERT_EQ(keys->encaps_key.size(), 1568u);
  auto enc = ChannelKem::mlkem_encapsulate(keys->encaps_key);
  ASSERT_TRUE(enc.has_value());
  auto secret = ChannelKem::mlkem_decapsulate(keys->decaps_key, enc->ciphertext);
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->bytes, enc->shared_secret.bytes);

  // An altered ciphertext is no error: implicit rejection gives a different secret.
  Bytes altered = enc->ciphertext;
  altered[100] ^= 1;
  auto rejected = ChannelKem::mlkem_decapsulate(keys->decaps_key, altered);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_NE(rejected->bytes, enc->shared_secret.bytes);

  Bytes unreduced = keys->encaps_key;
  unreduced[0] = 0xFF;  // first 12-bit coefficient becomes 0x?FF, 0xFFF >= 3329
  unreduced[1] |= 0x0F;
  struct Case {
    const char* name;
    std::expected<void, NetworkError> got;
    std::string want;
  };
  // Drops the success value so results of differing types fit in one array of cases.
  auto drop = [](auto r) -> std::expected<void, NetworkError> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // message() prefixes each text with the network error's own heading. The last row's text comes
  // from mlkem_decaps itself, since the wrapper checks only the ciphertext length.
  const Case cases[] = {
      {"key of 1567 bytes", drop(ChannelKem::mlkem_encapsulate(ByteSpan(keys->encaps_key).first(1567))),
       "Error de serialización de red: Longitud inválida de clave ML-KEM-1024"},
      {"key of 1569 bytes", drop(ChannelKem::mlkem_encapsulate(Bytes(1569, 0))),
       "Error de serialización de red: Longitud inválida de clave ML-KEM-1024"},
      {"unreduced coefficient", drop(ChannelKem::mlkem_encapsulate(unreduced)),
       "Error de serialización de red: Clave ML-KEM-1024 corrupta: el coeficiente 0 de la clave de encapsulación no "
       "es menor que 3329"},
      {"ciphertext of 1567 bytes",
       drop(ChannelKem::mlkem_decapsulate(keys->decaps_key, ByteSpan(enc->ciphertext).first(1567))),
       "Error de serialización de red: Longitud inválida de ciphertext ML-KEM-1024"},
      {"ciphertext of 0 bytes", drop(ChannelKem::mlkem_decapsulate(keys->decaps_key, {})),
       "Error de serialización de red: Longitud inválida de ciphertext ML-KEM-1024"},
      {"decapsulation key damaged",
       drop(ChannelKem::mlkem_decapsulate(ByteSpan(keys->decaps_key).first(3000), enc->ciphertext)),
       "Error de serialización de red: Error desencapsulando ML-KEM-1024: la clave de desencapsulación tiene 3000 "
       "bytes en lugar de 3168"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace veko
