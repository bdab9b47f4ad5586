/*
 * Tests the keystore codec and the file round trip inside temporary directories. sample builds a
 * deterministic Keystore whose address is the hash of its public key, so it passes decoding. The
 * KeystoreFile fixture gives each test a per-process directory that is cleared before and after
 * the test. File tests check the on-disk size, the envelope checksum, permissions, tamper
 * detection and error texts. Decoder tests edit an encoded payload at known offsets to reach each
 * refusal in order.
 */
#include "wallet/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/le_codec.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;

// The address is computed from the public key so that decode_keystore's final check passes. The
// MAC is a constant fill because decoding never verifies it.
Keystore sample(std::uint8_t scheme, std::size_t pk_len, std::size_t ct_len) {
  Keystore ks;
  ks.scheme = scheme;
  ks.created_at = 1'790'000'000;
  // Salt holds 0..31 and nonce holds 100..131, so the offset test can read b[17] == 0 and b[49] ==
  // 100.
  for (int i = 0; i < 32; ++i) {
    ks.salt[i] = static_cast<std::uint8_t>(i);
    ks.nonce[i] = static_cast<std::uint8_t>(100 + i);
  }
  ks.public_key.resize(pk_len);
  for (std::size_t i = 0; i < pk_len; ++i) ks.public_key[i] = static_cast<std::uint8_t>(i * 7);
  ks.address = hash512(ks.public_key);
  ks.mac.fill(0xAB);
  ks.ciphertext.resize(ct_len);
  for (std::size_t i = 0; i < ct_len; ++i) ks.ciphertext[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return ks;
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, ByteSpan b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // trunc matters when a file is rewritten, as with short.veko, so no bytes of an earlier, longer
  // write survive.
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class KeystoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent test processes apart, and the removal clears leftovers
    // from an earlier run. The directory is not created here: tests that need it create it, and
    // the round-trip test relies on save_keystore creating dir_/sub.
    dir_ = fs::temp_directory_path() / ("veko-keystore-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(KeystoreFile, RoundTripsEachSchemeAtTheSizesItWrites) {
  struct Case {
    std::string_view name;
    std::uint8_t scheme;
    std::size_t pk, ct, file_size;
  };
  // file_size is the 64 envelope bytes plus 217 plus pk plus ct, for example 64 + 217 + 2592 +
  // 4896 = 7769.
  constexpr Case cases[] = {
      {"ML-DSA-87", 1, 2592, 4896, 7769},
      {"Falcon-1024", 2, 1793, 2305, 4379},
      {"hybrid", 3, 4385, 7201, 11867},
  };
  ::umask(022);  // the file must still come out private
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Keystore ks = sample(c.scheme, c.pk, c.ct);
    fs::path path = dir_ / "sub" / std::string(c.name);
    ASSERT_TRUE(save_keystore(path.string(), ks).has_value());
    Bytes file = read_file(path);
    ASSERT_EQ(file.size(), c.file_size);
    // The file's first 64 bytes must equal hash512 of everything after them.
    EXPECT_EQ(Hash512::from_slice(ByteSpan(file).first(64)).value(), hash512(ByteSpan(file).subspan(64)));
    // Under umask 022 a plainly created file would be 0644, so this only passes if the save itself
    // restricts the file to owner read and write.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto back = load_keystore(path.string());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // The defaulted operator== compares every field, so the round trip is checked field for field.
    EXPECT_EQ(*back, ks);
  }
  // Nothing but the wallets is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 3);
}

TEST_F(KeystoreFile, EveryTamperedByteIsAnIntegrityFailure) {
  Keystore ks = sample(1, 2592, 4896);
  fs::path path = dir_ / "w.veko";
  // This test writes straight into dir_, so it must create it first.
  fs::create_directories(dir_);
  ASSERT_TRUE(save_keystore(path.string(), ks).has_value());
  const Bytes good = read_file(path);
  // Only payload bytes are flipped below, so this stored hash stays the "expected" value in every
  // error.
  const std::string stored = Hash512::from_slice(ByteSpan(good).first(64))->to_hex();
  fs::path bad = dir_ / "bad.veko";
  // Starting at 64 leaves the stored checksum untouched. Each payload byte gets one flipped bit at
  // position i % 8; for example, byte 70 flips bit 6.
  for (std::size_t i = 64; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    write_file(bad, b);
    auto got = load_keystore(bad.string());
    ASSERT_FALSE(got.has_value()) << "byte " << i;
    // The envelope check runs before decoding, so even flips in a length field or in the address
    // surface only as a checksum mismatch.
    ASSERT_EQ(got.error().message(),
              "Archivo de billetera corrupto: Fallo de integridad: Checksum BLAKE3-512 no coincide (esperado: " +
                  stored + ", calculado: " + hash512(ByteSpan(b).subspan(64)).to_hex() + ")")
        << "byte " << i;
  }
}

TEST_F(KeystoreFile, ShortMissingAndReplacedFiles) {
  fs::create_directories(dir_);
  fs::path path = dir_ / "short.veko";
  // 63 bytes is one short of the 64-byte checksum header.
  write_file(path, Bytes(63, 0));
  auto got = load_keystore(path.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "Archivo de billetera corrupto: Fallo de codec en almacenamiento: Archivo corrupto: longitud insuficiente "
            "para cabecera de checksum");

  // nada does not exist, so the path cannot be resolved. The error must keep the string as given,
  // ".." included.
  std::string missing = (dir_ / "nada" / ".." / "no.veko").string();
  got = load_keystore(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), WalletError::not_found(missing));
  EXPECT_EQ(got.error().message(), "No se encontró ningún archivo de billetera en: " + missing);

  // A 64-byte file is a valid envelope around an empty payload, which the decoder then refuses.
  write_file(path, hash512(ByteSpan()).span());
  EXPECT_EQ(load_keystore(path.string()).error().message(), "Archivo de billetera corrupto: Archivo de billetera truncado");

  // A parent that is a file: the system's own wording, behind the wallet's I/O prefix.
  auto io = save_keystore((path / "w.veko").string(), sample(1, 1, 1));
  ASSERT_FALSE(io.has_value());
  EXPECT_EQ(io.error().kind(), WalletError::Kind::kIo);
  EXPECT_TRUE(io.error().message().starts_with("Error de E/S en billetera: ")) << io.error().message();

  // save replaces what is there.
  Keystore ks = sample(2, 10, 5);
  // The much smaller keystore replaces the 64-byte file completely.
  ASSERT_TRUE(save_keystore(path.string(), ks).has_value());
  EXPECT_EQ(load_keystore(path.string()).value(), ks);
}

TEST(DecodeKeystore, RefusesMalformedPayloadsInCheckOrder) {
  // The payload is 217 + 40 + 24 = 281 bytes. With P = 40 the public key spans 149..188, the MAC
  // 189..252, C sits at 253 and the ciphertext runs 257..280.
  const Bytes good = encode_keystore(sample(3, 40, 24));
  ASSERT_EQ(good.size(), 217u + 40 + 24);
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // Writes little-endian, the same way the codec stores lengths.
  auto put_u32 = [](Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  struct Case {
    std::string_view name;
    Bytes payload;
    WalletError::Kind kind;
    std::string want;
  };
  // The version-2 case also carries scheme 9, which proves version is judged before scheme. P = 66
  // gives 217 + 66 = 283 > 281. 0xFFFFFFFF shows the sum does not wrap. Dropping the last byte
  // passes the P check (257 <= 280) but fails the C equality. b[81] is the first address byte.
  const Case cases[] = {
      {"216 bytes", Bytes(216, 0), WalletError::Kind::kCorrupt, "Archivo de billetera corrupto: Archivo de billetera truncado"},
      {"magic ABCD", with([](Bytes& b) { b[0] = 'A', b[1] = 'B', b[2] = 'C', b[3] = 'D'; }),
       WalletError::Kind::kInvalidHeader, "Cabecera de archivo de billetera inválida: [65, 66, 67, 68]"},
      {"version 2 with a bad scheme too", with([&](Bytes& b) { put_u32(b, 4, 2), b[8] = 9; }),
       WalletError::Kind::kUnsupportedVersion, "Versión de billetera no soportada: 2"},
      {"scheme 4", with([](Bytes& b) { b[8] = 4; }), WalletError::Kind::kPqc,
       "Fallo en criptografía post-cuántica: Error al deserializar estructura PQC: Esquema criptográfico PQC no "
       "reconocido (tag: 0x04)"},
      {"scheme 10", with([](Bytes& b) { b[8] = 10; }), WalletError::Kind::kPqc,
       "Fallo en criptografía post-cuántica: Error al deserializar estructura PQC: Esquema criptográfico PQC no "
       "reconocido (tag: 0x0A)"},
      {"scheme 0", with([](Bytes& b) { b[8] = 0; }), WalletError::Kind::kPqc,
       "Fallo en criptografía post-cuántica: Error al deserializar estructura PQC: Esquema criptográfico PQC no "
       "reconocido (tag: 0x00)"},
      {"public key runs past the end", with([&](Bytes& b) { put_u32(b, 145, 41 + 24 + 1); }),
       WalletError::Kind::kCorrupt, "Archivo de billetera corrupto: Clave pública truncada"},
      {"public key length near 2^32 cannot wrap", with([&](Bytes& b) { put_u32(b, 145, 0xFFFFFFFF); }),
       WalletError::Kind::kCorrupt, "Archivo de billetera corrupto: Clave pública truncada"},
      {"one byte after the ciphertext", with([](Bytes& b) { b.push_back(0); }), WalletError::Kind::kCorrupt,
       "Archivo de billetera corrupto: Longitud de archivo keystore inconsistente con el cuerpo cifrado"},
      {"one byte missing", with([](Bytes& b) { b.pop_back(); }), WalletError::Kind::kCorrupt,
       "Archivo de billetera corrupto: Longitud de archivo keystore inconsistente con el cuerpo cifrado"},
      {"ciphertext length near 2^32", with([&](Bytes& b) { put_u32(b, 213 + 40, 0xFFFFFFFF); }),
       WalletError::Kind::kCorrupt,
       "Archivo de billetera corrupto: Longitud de archivo keystore inconsistente con el cuerpo cifrado"},
      {"address is not the key's hash", with([](Bytes& b) { b[81] ^= 1; }), WalletError::Kind::kCorrupt,
       "Archivo de billetera corrupto: La dirección del keystore no coincide con el hash de su clave pública"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_keystore(c.payload);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DecodeKeystore, ReadsFieldsAtTheirOffsetsAndAcceptsEmptyKeys) {
  Keystore ks = sample(2, 3, 2);
  Bytes b = encode_keystore(ks);
  ByteReader r(b);
  EXPECT_EQ(to_bytes(*r.take(4)), to_bytes("VEKW"));
  EXPECT_EQ(*r.u32(), 1u);
  EXPECT_EQ(*r.u8(), 2);
  EXPECT_EQ(*r.u64(), 1'790'000'000u);
  // Offset 17 is salt[0] and 49 is nonce[0]. Offset 145 is the low byte of P = 3, 152 is the first
  // MAC byte, and 216 is the low byte of C = 2.
  EXPECT_EQ(b[17], 0);
  EXPECT_EQ(b[49], 100);
  EXPECT_EQ(b[145], 3);
  EXPECT_EQ(b[149 + 3], 0xAB);
  EXPECT_EQ(b[213 + 3], 2);

  // Zero-length keys encode to exactly the 217 fixed bytes, and the address is the hash of the
  // empty key.
  Keystore empty = sample(1, 0, 0);
  ASSERT_EQ(encode_keystore(empty).size(), 217u);
  auto got = decode_keystore(encode_keystore(empty));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, empty);
}

TEST(WalletErrorText, EveryVariantHasItsText) {
  struct Case {
    WalletError e;
    std::string_view want;
  };
  const Case cases[] = {
      {WalletError::io("Permiso denegado"), "Error de E/S en billetera: Permiso denegado"},
      {WalletError::wrong_password(), "Contraseña incorrecta o firma de integridad MAC no válida"},
      {WalletError::unknown_scheme(0x0A), "Esquema criptográfico desconocido en billetera: 0x0A"},
      {WalletError::argon2("Memory allocation error"), "Fallo en derivación de clave Argon2id: Memory allocation error"},
      {WalletError::already_exists("w.veko"), "Ya existe una billetera en la ruta: w.veko"},
      {WalletError::transaction("x"), "Error en transacción de billetera: x"},
  };
  // message() puts each variant's own Spanish prefix before its text.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.want);
}

}  // namespace
}  // namespace veko
