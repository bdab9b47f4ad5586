// The official BLAKE3 test vectors (testdata/blake3/test_vectors.json, from the BLAKE3 project),
// checked through our wrapper in all three modes and through hash512.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "crypto-hash/blake3.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {
namespace {

// Minimal reader for the flat shape of the vector file: string and integer fields, no nesting
// beyond the list of cases.
std::string field_after(const std::string& text, std::size_t& pos, std::string_view name) {
  std::string key = fmt::format("\"{}\"", name);
  pos = text.find(key, pos);
  if (pos == std::string::npos) return {};
  pos = text.find(':', pos) + 1;
  while (text[pos] == ' ') ++pos;
  if (text[pos] == '"') {
    std::size_t end = text.find('"', pos + 1);
    std::string v = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return v;
  }
  std::size_t end = text.find_first_of(",}\n", pos);
  std::string v = text.substr(pos, end - pos);
  pos = end;
  return v;
}

struct VectorCase {
  std::size_t input_len;
  Bytes hash, keyed, derive;
};

struct VectorFile {
  std::string key, context;
  std::vector<VectorCase> cases;
};

VectorFile load_vectors() {
  std::ifstream in("testdata/blake3/test_vectors.json");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  VectorFile f;
  std::size_t pos = 0;
  f.key = field_after(text, pos, "key");
  f.context = field_after(text, pos, "context_string");
  while (true) {
    std::size_t probe = pos;
    std::string len = field_after(text, probe, "input_len");
    if (probe == std::string::npos || len.empty()) break;
    pos = probe;
    VectorCase c;
    c.input_len = std::stoul(len);
    c.hash = *hex_decode(field_after(text, pos, "hash"));
    c.keyed = *hex_decode(field_after(text, pos, "keyed_hash"));
    c.derive = *hex_decode(field_after(text, pos, "derive_key"));
    f.cases.push_back(std::move(c));
  }
  return f;
}

Bytes vector_input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

TEST(Blake3Vectors, AllModesAtEveryLengthWithExtendedOutput) {
  VectorFile f = load_vectors();
  ASSERT_EQ(f.key.size(), 32u);
  ASSERT_GE(f.cases.size(), 30u);
  ByteArray<32> key;
  std::copy(f.key.begin(), f.key.end(), key.begin());
  for (const auto& c : f.cases) {
    SCOPED_TRACE(c.input_len);
    Bytes input = vector_input(c.input_len);
    ASSERT_EQ(c.hash.size(), 131u);
    Bytes out(131);
    Blake3().update(input).finalize(out);
    EXPECT_EQ(out, c.hash);
    Blake3::keyed(key).update(input).finalize(out);
    EXPECT_EQ(out, c.keyed);
    blake3_derive_key(f.context, input, out);
    EXPECT_EQ(out, c.derive);

    // hash512 is the first 64 bytes, the 32-byte digest the first 32.
    EXPECT_EQ(Bytes(c.hash.begin(), c.hash.begin() + 64), to_bytes(hash512(input).span()));
    auto d32 = blake3_256(input);
    EXPECT_EQ(Bytes(c.hash.begin(), c.hash.begin() + 32), Bytes(d32.begin(), d32.end()));

    // Reading from an offset gives the tail of the same stream.
    Bytes tail(31);
    Blake3().update(input).finalize_seek(100, tail);
    EXPECT_EQ(tail, Bytes(c.hash.begin() + 100, c.hash.end()));
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  Bytes input = vector_input(5000);
  Blake3 h;
  for (std::size_t off = 0; off < input.size(); off += 333) {
    h.update(ByteSpan(input).subspan(off, std::min<std::size_t>(333, input.size() - off)));
  }
  Bytes a(64), b(64);
  h.finalize(a);
  h.finalize(b);  // finalizing does not change the state
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, to_bytes(hash512(input).span()));
}

}  // namespace
}  // namespace veko
