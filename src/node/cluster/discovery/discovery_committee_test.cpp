/*
 * Exercises sync_committee_from_seed end to end, either against a FakeSeed directory served from
 * the per-test temporary folder or against a RecordingClient that never connects. Each test takes
 * the committee from one canned reply, then checks the returned ValidatorSet, the committee file
 * read back through load_committee_file, and the exact lines captured from stdout. The cases cover
 * which entries are kept, the active or observer role, a file left untouched when no key is
 * usable, the refusal of plain-http URLs before any request, and https with a test certificate
 * authority.
 */
#include "node/cluster/discovery/discovery_committee.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/hex.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "node/cluster/discovery/discovery_testutil.hpp"
#include "node/cluster/files/committee_file.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

using testing::FakeSeed;
using testing::http_reply;
using testing::SeedRoute;

// Builds a real ML-DSA-87 public key from 64 bytes all equal to seed, so a different seed gives a
// different key. The tests expect the same seed to give the same key again, as OverHttps does with
// seed 4. A failed key generation yields empty Bytes.
Bytes mldsa_key(std::uint8_t seed) {
  auto pair = MlDsa87KeyPair::from_seed(Bytes(64, seed));
  return pair ? to_bytes(pair->public_key().bytes()) : Bytes{};
}

// Only the head is set, so the route keeps FakeSeed's default path; these tests serve a single
// reply, so the path is never checked.
SeedRoute reply(std::string body) {
  SeedRoute r;
  r.head = http_reply(200, body);
  return r;
}

// An engaged but empty proxy list sends every request direct to the loopback FakeSeed. trust_pem
// is filled only for the https test.
SeedClient direct_client(std::optional<std::string> trust_pem = std::nullopt) {
  SeedTransportOptions o;
  o.proxy_candidates.emplace();
  o.trust_pem = std::move(trust_pem);
  return SeedClient(std::move(o));
}

// Answers every request with an error after noting its URL.
class RecordingClient : public SeedClient {
 public:
  // Records the URL before failing, so a test can tell whether the sync reached the transport and
  // can see that the transport's text is passed back unchanged.
  std::expected<std::string, std::string> get(std::string_view url, bool) const override {
    urls.emplace_back(url);
    return std::unexpected(std::string("no"));
  }
  // Mutable because get is const; each call adds one URL.
  mutable std::vector<std::string> urls;
};

class CommitteeSync : public testing::TempDirTest {
 protected:
  // The file lives in the per-test directory and does not exist until a sync writes it.
  std::filesystem::path file() const { return dir() / "committee.txt"; }
};

// Traced entry by entry: k1 with an onion is kept; " 0x0x" plus k2 is trimmed, both prefixes are
// dropped, and weight 0 becomes 1; the "id" entry repeats k1 and is dropped, so k1 keeps weight 1
// and not 5; "zz" is not hex and the keyless entry has no key, so both are dropped silently; the
// 1792-byte key is warned about and dropped; the array [onion, key, 7] gives k3 with weight 7.
TEST_F(CommitteeSync, TakesEachKeyOnceSortedAndWritesTheFile) {
  const Bytes k1 = mldsa_key(1), k2 = mldsa_key(2), k3 = mldsa_key(3);
  const Bytes short_key(1792, 0x5A);
  const std::string body = fmt::format(
      R"({{"validators":[{{"onion":"a.onion:9001","validator_key":"{}"}},)"
      R"({{"pubkey":" 0x0x{}","weight":0}},)"
      R"({{"id":"{}","weight":5}},)"   // k1 again: the first one wins, with weight 1
      R"({{"validator_key":"zz"}},{{"onion":"no-key.onion"}},)"
      R"({{"validator_key":"{}"}},)"   // 1792 bytes: warned and skipped
      R"(["c.onion:9001","{}",7]]}})",
      hex_encode(k1), hex_encode(k2), hex_encode(k1), hex_encode(short_key), hex_encode(k3));
  FakeSeed seed(dir() / "seed", {reply(body)});
  const std::string url = seed.url("/api/peers");
  // own is hash512(k2), which matches k2's entry, so the role printed is the active validator.
  const Hash512 own = hash512(k2);

  ::testing::internal::CaptureStdout();
  auto set = sync_committee_from_seed(direct_client(), url, file(), own, false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(set.has_value()) << set.error();

  std::vector<Validator> want{Validator::from_key(k1, 1), Validator::from_key(k2, 1), Validator::from_key(k3, 7)};
  // The sync sorts by identifier bytes, so the expected list is sorted the same way rather than
  // kept in reply order.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.validator_id.bytes < b.validator_id.bytes; });
  EXPECT_EQ(set->validators(), want);
  // Reading the file back checks that the write kept the same members, weights and order.
  auto from_file = load_committee_file(file());
  ASSERT_TRUE(from_file.has_value()) << from_file.error();
  EXPECT_EQ(from_file->validators(), want);
  // Exactly one warning line is expected, from the short key; the non-hex and keyless entries
  // print nothing.
  EXPECT_EQ(out, fmt::format("  ⚠️ Clave pública de validador incompleta o truncada en Cloudflare (< 1793 bytes), "
                             "ignorando entrada...\n"
                             "  ★ Comité BFT:        Sincronizado desde Cloudflare (3 validadores federados) en {}\n"
                             "  ★ Rol en el Comité:  Validador Activo (Vota y Propone bloques)\n",
                             file().string()));
}

// A key of 1,793 bytes (a Falcon-1024 public key) is long enough.
TEST_F(CommitteeSync, ObserverWhenNotListed) {
  // Filler bytes of the right length are accepted: only the hex form and the length are checked,
  // not whether the bytes form a key.
  const Bytes falcon_sized(1793, 0x5A);
  FakeSeed seed(dir() / "seed", {reply(fmt::format(R"({{"validators":[["x","{}",2]]}})", hex_encode(falcon_sized)))});
  ::testing::internal::CaptureStdout();
  // Own id comes from a key that is not listed, so the role is the observer.
  auto set = sync_committee_from_seed(direct_client(), seed.url("/"), file(), hash512(mldsa_key(9)), false);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->validators(), std::vector<Validator>{Validator::from_key(falcon_sized, 2)});
  EXPECT_TRUE(out.ends_with("  ℹ Rol en el Comité:  Nodo Completo Observador (Validación y retransmisión)\n")) << out;
}

TEST_F(CommitteeSync, NoUsableKeyLeavesTheFileAlone) {
  // A marker in the file shows that a failed sync leaves it untouched.
  testing::write_raw(file(), as_bytes("# kept\n"));
  struct Case {
    std::string_view name;
    std::string body;
  };
  // A too-short key, entries that carry no key, and a reply with no validators all leave zero
  // members and end in the same quorum error.
  const Case kCases[] = {
      {"only short keys", fmt::format(R"({{"validators":[{{"validator_key":"{}"}}]}})", hex_encode(Bytes(1792, 1)))},
      {"unreadable reply", R"({"validators":[{"onion":"a","peer":"b"}]})"},
      {"no validators", R"({"peers":["a:1"]})"},
  };
  FakeSeed seed(dir() / "seed", {});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same server is reused; set_routes only swaps the reply for each case.
    seed.set_routes({reply(c.body)});
    ::testing::internal::CaptureStdout();
    auto set = sync_committee_from_seed(direct_client(), seed.url("/"), file(), Hash512{}, false);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(set, std::unexpected(std::string("Cloudflare no proveyó suficientes validadores para quórum")));
    EXPECT_EQ(testing::slurp(file()), "# kept\n");
  }
}

TEST_F(CommitteeSync, OnlyOverAnAuthenticatedTransport) {
  const RecordingClient recorder{};
  // Plain http with a host that is neither an onion name nor loopback.
  const std::string url = "http://seed.example/api/peers";
  EXPECT_EQ(sync_committee_from_seed(recorder, url, file(), Hash512{}, false),
            std::unexpected("Comité no sincronizado: la URL " + url + " no es https:// ni .onion"));
  // An empty record shows the URL was refused before the transport was called.
  EXPECT_TRUE(recorder.urls.empty());
  // The refusal does not create the committee file.
  EXPECT_FALSE(std::filesystem::exists(file()));

  // Loopback, https and onion URLs reach the transport.
  for (std::string u : {"http://127.0.0.1:1/api/peers", "https://seed.example/api/peers", "http://abc.onion/api/peers"}) {
    EXPECT_EQ(sync_committee_from_seed(recorder, u, file(), Hash512{}, false), std::unexpected(std::string("no")));
  }
  // Three recorded URLs: the refused URL added none, and each accepted URL was tried once.
  EXPECT_EQ(recorder.urls.size(), 3u);
}

TEST_F(CommitteeSync, OverHttps) {
  const testing::TestCa& ca = testing::test_ca();
  // Passing a certificate and key pair makes FakeSeed serve over TLS.
  FakeSeed seed(dir() / "seed", {reply(fmt::format(R"({{"validators":[{{"validator_key":"{}"}}]}})", hex_encode(mldsa_key(4))))},
                std::make_pair(ca.server_cert, ca.server_key));
  ::testing::internal::CaptureStdout();
  // The test authority's PEM text lets the direct client accept the server certificate.
  auto set = sync_committee_from_seed(direct_client(ca.ca_text), seed.url("/api/peers"), file(), Hash512{}, false);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(set.has_value()) << set.error();
  EXPECT_EQ(set->validators(), std::vector<Validator>{Validator::from_key(mldsa_key(4), 1)});

  // Without the test authority the direct client refuses the certificate.
  auto refused = sync_committee_from_seed(direct_client(), seed.url("/api/peers"), file(), Hash512{}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Fallo en petición HTTP a " + seed.url("/api/peers") + ": ")) << refused.error();
}

}  // namespace
}  // namespace veko
