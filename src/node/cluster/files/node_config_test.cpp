/*
 * Checks the node configuration reader and writer against real files in a temporary folder. A
 * table of file contents covers key matching, value parsing and the order of lines. Further cases
 * cover relative paths, load failures and writer failures. A round trip writes a full config,
 * compares the exact text, then loads it back and compares each field.
 */
#include "node/cluster/files/node_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "node/cluster/files/node_files_testutil.hpp"
#include "testing/temp_dir.hpp"

namespace veko {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_text;
using testing::TempDirTest;
using testing::write_text;

// A Hash512 written as hex is 128 digits, since kSize bytes take two digits each; the 126-digit
// case below relies on this.
std::string hex128(char digit) { return std::string(128, digit); }

// Dereferences unchecked, so it is only given text known to parse.
SocketAddr addr(std::string_view text) { return *parse_socket_addr(text); }

class NodeConfigTest : public TempDirTest {
 protected:
  // Creates any subfolder in the name, so "cfg/node.conf" works. It loads through the public entry
  // point, exactly as a node would.
  std::expected<NodeConfig, std::string> load_text(std::string_view content, std::string_view name = "node.conf") {
    const fs::path p = dir() / name;
    // Needed for names that include a folder; for a plain name it is a no-op.
    fs::create_directories(p.parent_path());
    write_text(p, content);
    return load_node_config(p);
  }
};

TEST_F(NodeConfigTest, FileLinesOverTheDefaults) {
  using Check = std::function<void(const NodeConfig&)>;
  struct Case {
    std::string_view name;
    std::string content;
    Check check;
  };
  // Comparing formatted text checks every written field at once. Fields that format_node_config
  // leaves out, such as the Tor password, are not covered by these comparisons.
  const std::string defaults = format_node_config(default_node_config());
  const Case cases[] = {
      {"empty file gives the defaults", "", [&](const NodeConfig& c) { EXPECT_EQ(format_node_config(c), defaults); }},
      {"comments only give the defaults", "# node_id = 9\n// max_peers = 1\n\n   \n",
       [&](const NodeConfig& c) { EXPECT_EQ(format_node_config(c), defaults); }},
      {"byte-order marks, CRLF, a mark before a comment",
       "\xEF\xBB\xBF\xEF\xBB\xBFnode_id = 5\r\n\xEF\xBB\xBF# node_id = 9\r\n\xEF\xBB\xBFmax_peers = 7\r\n",
       [](const NodeConfig& c) {
         // Marks are dropped at the start of each line, not just the file's. The commented line
         // behind a mark sets nothing, so node_id stays 5.
         EXPECT_EQ(c.node_id, 5u);
         // The third line also starts with a mark, and its key is still recognised.
         EXPECT_EQ(c.max_peers, 7u);
       }},
      {"capital key padded with spaces", "   LISTEN_ADDR   =   127.0.0.1:7000   \n",
       [](const NodeConfig& c) { EXPECT_EQ(c.listen, addr("127.0.0.1:7000")); }},
      {"IPv6 listen address", "listen = [::1]:7000\n", [](const NodeConfig& c) { EXPECT_EQ(c.listen, addr("[::1]:7000")); }},
      {"kelvin sign lower-cases to k", "VIEW_TIMEOUT_TIC\xE2\x84\xAAS = 5\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.view_timeout_ticks, 5u); }},
      {"line without '=' is ignored", "node_id 5\nnode_id=6\n", [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 6u); }},
      {"unknown key is ignored", "colour = blue\n", [&](const NodeConfig& c) { EXPECT_EQ(format_node_config(c), defaults); }},
      {"seed_url keeps a further '='", "seed_url = https://seed.example/api?k=v&x==y\n",
       [](const NodeConfig& c) {
         // Only the first '=' splits the line, so the URL keeps its own '=' signs.
         EXPECT_EQ(c.peer_discovery_url, "https://seed.example/api?k=v&x==y");
         // One seed key fills both the primary URL and the list.
         EXPECT_EQ(c.discovery_urls, std::vector<std::string>{"https://seed.example/api?k=v&x==y"});
       }},
      {"discovery_urls then a primary url", "discovery_urls = u1, ,u2,u1\npeer_discovery_url = u3\n",
       [](const NodeConfig& c) {
         // u1 came first, from the list, so it stays primary; the later peer_discovery_url only
         // appends u3.
         EXPECT_EQ(c.peer_discovery_url, "u1");
         // The blank piece and the repeated u1 were dropped.
         EXPECT_EQ(c.discovery_urls, (std::vector<std::string>{"u1", "u2", "u3"}));
         // With the primary already first in the list, collect_discovery_urls gives the same
         // order.
         EXPECT_EQ(collect_discovery_urls(c), (std::vector<std::string>{"u1", "u2", "u3"}));
       }},
      {"empty discovery url is ignored", "discovery_url =\nseed_urls = ,\n",
       [](const NodeConfig& c) {
         // Neither an empty value nor a list holding only a comma adds anything.
         EXPECT_FALSE(c.peer_discovery_url);
         EXPECT_TRUE(c.discovery_urls.empty());
       }},
      {"peers: repeats and empty values dropped", "peer = a:1\npeer = b:2\npeer = a:1\npeer =\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.peers, (std::vector<std::string>{"a:1", "b:2"})); }},
      {"tor_only YES", "tor_only = YES\n", [](const NodeConfig& c) { EXPECT_TRUE(c.tor_only); }},
      {"tor_only True", "tor_only = True\n", [](const NodeConfig& c) { EXPECT_TRUE(c.tor_only); }},
      {"tor_only 1 and si", "tor_only = 1\ntor_only = si\n", [](const NodeConfig& c) { EXPECT_TRUE(c.tor_only); }},
      {"tor_only sí is false", "tor_only = sí\n", [](const NodeConfig& c) { EXPECT_FALSE(c.tor_only); }},
      {"tor_only empty is false", "tor_only = true\ntor_only =\n", [](const NodeConfig& c) { EXPECT_FALSE(c.tor_only); }},
      {"a later no turns true back", "tor_only = true\ntor_only = no\n", [](const NodeConfig& c) { EXPECT_FALSE(c.tor_only); }},
      {"tor_only 0", "tor_only = 0\n", [](const NodeConfig& c) { EXPECT_FALSE(c.tor_only); }},
      {"rpc_addr then rpc_port", "rpc_addr = 0.0.0.0:8545\nrpc_port = 9000\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.rpc_addr, addr("0.0.0.0:9000")); }},
      {"rpc_port then rpc_addr", "rpc_port = 9000\nrpc_addr = 0.0.0.0:8545\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.rpc_addr, addr("0.0.0.0:8545")); }},
      {"rpc alias, port too large ignored", "rpc = [::1]:1\nrpc_port = 70000\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.rpc_addr, addr("[::1]:1")); }},
      {"bad rpc address ignored", "rpc_addr = localhost:1\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.rpc_addr, addr("127.0.0.1:8545")); }},
      {"reward address with 0x", "reward_address = 0x" + hex128('a') + "\n",
       [](const NodeConfig& c) {
         // ASSERT ends the case before the dereference on the next line when the address is unset.
         ASSERT_TRUE(c.reward_address);
         // The address is stored as 64 bytes and printed back as lower-case hex.
         EXPECT_EQ(c.reward_address->to_hex(), hex128('a'));
       }},
      {"every leading 0x goes, upper-case digits read", "payout_address = 0x0x" + hex128('B') + "\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.reward_address->to_hex(), hex128('b')); }},
      {"126 digits leave it unset", "miner_address = " + std::string(126, 'a') + "\nnode_id = 3\n",
       [](const NodeConfig& c) {
         // 126 digits decode to 63 bytes, one short of kSize, so the address stays unset.
         EXPECT_FALSE(c.reward_address);
         // The following line still applies: a bad address does not stop loading.
         EXPECT_EQ(c.node_id, 3u);
       }},
      {"non-hex leaves it unset", "reward_address = " + std::string(127, 'a') + "g\n",
       [](const NodeConfig& c) { EXPECT_FALSE(c.reward_address); }},
      {"zero counts that mean unset are ignored",
       "max_rounds = 0\nview_timeout_ticks = 0\ndiscovery_interval_secs = 0\ndiscovery_interval = 0\n",
       [](const NodeConfig& c) {
         // For these optional counts, zero means "unset" and is ignored.
         EXPECT_FALSE(c.max_rounds);
         EXPECT_FALSE(c.view_timeout_ticks);
         // Both aliases set to zero leave the default of 300.
         EXPECT_EQ(c.discovery_interval_secs, 300u);
       }},
      {"zero where zero is a value", "max_peers = 0\nblock_time_secs = 0\nnode_id = 0\n",
       [](const NodeConfig& c) {
         // Plain u64 fields take zero as an ordinary value, unlike the optional counts above.
         EXPECT_EQ(c.max_peers, 0u);
         EXPECT_EQ(c.block_time_secs, 0u);
         EXPECT_EQ(c.node_id, 0u);
       }},
      {"counts set", "max_rounds = 12\nview_timeout_ticks = 4\ndiscovery_interval = 60\n",
       [](const NodeConfig& c) {
         // The "discovery_interval" alias reaches the same field as discovery_interval_secs.
         EXPECT_EQ(c.max_rounds, 12u);
         EXPECT_EQ(c.view_timeout_ticks, 4u);
         EXPECT_EQ(c.discovery_interval_secs, 60u);
       }},
      {"node_id -1 and 2^64 ignored, +7 read", "node_id = -1\nnode_id = 18446744073709551616\n",
       [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 1u); }},
      {"node_id +7", "node_id = +7\n", [](const NodeConfig& c) { EXPECT_EQ(c.node_id, 7u); }},
      {"password read", "tor_control_password = s3cret = x\n",
       [](const NodeConfig& c) {
         // The value begins after the first '=', so the password keeps " = x".
         ASSERT_TRUE(c.tor_control_password);
         // Only the outer spaces were trimmed.
         EXPECT_EQ(c.tor_control_password->view(), "s3cret = x");
       }},
      {"empty password ignored", "tor_control_password =\n",
       [](const NodeConfig& c) { EXPECT_FALSE(c.tor_control_password); }},
  };
  // Each case overwrites the same node.conf and loads it fresh, so no case carries state into the
  // next.
  for (const auto& c : cases) {
    // A failure message names the failing case.
    SCOPED_TRACE(c.name);
    auto got = load_text(c.content);
    // Every case in the table must load; only listen errors fail, and those are covered
    // separately.
    ASSERT_TRUE(got.has_value()) << got.error();
    c.check(*got);
  }
}

TEST_F(NodeConfigTest, RelativePathsJoinTheFilesFolder) {
  auto got = load_text("data_dir = data\nkey_path = keys/v.key\ncommittee_path = /abs/committee.txt\n", "cfg/node.conf");
  ASSERT_TRUE(got.has_value()) << got.error();
  // The relative data_dir is joined onto the file's folder "cfg", not onto the working directory.
  EXPECT_EQ(got->data_dir, dir() / "cfg" / "data");
  EXPECT_EQ(got->validator_key, dir() / "cfg" / "keys/v.key");
  // An absolute path is kept exactly as written.
  EXPECT_EQ(got->committee_file, fs::path("/abs/committee.txt"));

  // A bare file name has no folder: "." stands in for it.
  const fs::path cwd = fs::current_path();
  // The working directory is changed so the bare name "bare.conf" resolves to the temporary
  // folder.
  fs::current_path(dir());
  write_text(dir() / "bare.conf", "data_dir = d\n");
  auto bare = load_node_config("bare.conf");
  // The old directory is restored before any ASSERT, so a failing check cannot leave the process
  // in the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  // The folder "." is joined as written, giving "./d" rather than a plain "d".
  EXPECT_EQ(bare->data_dir, fs::path("./d"));
}

TEST_F(NodeConfigTest, FailuresStopLoading) {
  // The earlier node_id line is fine, but the bad listen address still fails the whole load.
  auto listen = load_text("node_id = 4\nlisten = localhost:9001\n");
  ASSERT_FALSE(listen.has_value());
  // The suffix is the socket-address parser's own message; host names are not accepted.
  EXPECT_EQ(listen.error(), "Dirección de escucha inválida 'localhost:9001': invalid socket address syntax");

  // A key in capitals with padding reaches the listen alias, and an address with no port fails.
  auto alias = load_text("LISTEN_ADDR =  1.2.3.4  \n");
  ASSERT_FALSE(alias.has_value());
  EXPECT_EQ(alias.error(), "Dirección de escucha inválida '1.2.3.4': invalid socket address syntax");

  const fs::path missing = dir() / "none.conf";
  // A missing file is reported before any read is attempted.
  EXPECT_EQ(load_node_config(missing).error(), "El archivo de configuración no existe: " + missing.string());

  const fs::path not_utf8 = dir() / "latin1.conf";
  // The invalid byte sits in a comment line, yet the read fails, because the whole file must be
  // UTF-8 before any line is applied.
  write_text(not_utf8, "node_id = 1\n# caf\xE9\n");
  EXPECT_EQ(load_node_config(not_utf8).error(),
            "Error al leer configuración " + not_utf8.string() + ": stream did not contain valid UTF-8");

  // A directory passes the existence check and fails at the read, which is why the read message
  // appears.
  EXPECT_EQ(load_node_config(dir()).error(), "Error al leer configuración " + dir().string() + ": Is a directory");
}

// Sets every field away from its default, with awkward values: a relative data_dir, zero
// block_time_secs, an empty URL, and the primary URL repeated inside the list.
NodeConfig full_config() {
  NodeConfig c = default_node_config();
  c.node_id = 42;
  c.listen = addr("[2001:db8::7]:7001");
  c.peers = {"10.0.0.1:9001", "peer.onion:9001", "[::1]:9"};
  c.data_dir = "data";
  c.validator_key = "/keys/validator.key";
  c.committee_file = "./committee.txt";
  c.rpc_addr = addr("0.0.0.0:18545");
  c.block_time_secs = 0;
  c.max_peers = 8;
  c.peer_discovery_url = "https://seed.example/v1?a=b";
  c.discovery_urls = {"https://other.example", "https://seed.example/v1?a=b", ""};
  c.discovery_interval_secs = 60;
  c.reward_address = *Hash512::from_hex(hex128('c'));
  c.tor_only = true;
  c.tor_control_password = SecureString("pw");
  c.view_timeout_ticks = 9;
  c.max_rounds = 3;
  return c;
}

// Writes into folders that do not exist yet, compares the exact text, then reads the file back.
TEST_F(NodeConfigTest, WriterLinesAndRoundTrip) {
  const NodeConfig c = full_config();
  const fs::path path = dir() / "sub" / "dir" / "veko.conf";
  ASSERT_TRUE(write_node_config(path, c).has_value());
  // The primary URL comes first and is written once, the empty URL is gone, and the password has
  // no line.
  EXPECT_EQ(read_text(path),
            "# Configuración del Nodo Validador Veko\n"
            "node_id = 42\n"
            "listen = [2001:db8::7]:7001\n"
            "peer = 10.0.0.1:9001\n"
            "peer = peer.onion:9001\n"
            "peer = [::1]:9\n"
            "data_dir = data\n"
            "validator_key = /keys/validator.key\n"
            "committee_file = ./committee.txt\n"
            "block_time_secs = 0\n"
            "rpc_addr = 0.0.0.0:18545\n"
            "max_peers = 8\n"
            "discovery_url = https://seed.example/v1?a=b\n"
            "discovery_url = https://other.example\n"
            "discovery_interval_secs = 60\n"
            "reward_address = " + hex128('c') + "\n"
            "tor_only = true\n"
            "view_timeout_ticks = 9\n"
            "max_rounds = 3\n");

  // Loading back resolves relative paths against the folder of the written file.
  auto back = load_node_config(path);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->node_id, c.node_id);
  EXPECT_EQ(back->listen, c.listen);
  EXPECT_EQ(back->peers, c.peers);
  // The relative "data" returns joined to that folder, so it differs from the value written.
  EXPECT_EQ(back->data_dir, path.parent_path() / "data");
  EXPECT_EQ(back->validator_key, c.validator_key);
  // The written "./committee.txt" is relative too, and the join keeps its "./".
  EXPECT_EQ(back->committee_file, path.parent_path() / "./committee.txt");
  EXPECT_EQ(back->rpc_addr, c.rpc_addr);
  EXPECT_EQ(back->block_time_secs, c.block_time_secs);
  EXPECT_EQ(back->max_peers, c.max_peers);
  EXPECT_EQ(back->peer_discovery_url, c.peer_discovery_url);
  // The primary URL now leads and the empty entry is gone, so the list differs from the one
  // written.
  EXPECT_EQ(back->discovery_urls, (std::vector<std::string>{"https://seed.example/v1?a=b", "https://other.example"}));
  EXPECT_EQ(back->discovery_interval_secs, c.discovery_interval_secs);
  EXPECT_EQ(back->reward_address, c.reward_address);
  EXPECT_EQ(back->tor_only, c.tor_only);
  // The Tor password was never written, so it cannot come back.
  EXPECT_FALSE(back->tor_control_password);  // never written
  EXPECT_EQ(back->view_timeout_ticks, c.view_timeout_ticks);
  EXPECT_EQ(back->max_rounds, c.max_rounds);

  // Optional lines are left out, and an absent RPC address comes back as the default.
  NodeConfig bare = default_node_config();
  bare.rpc_addr.reset();
  // With no URLs, the interval line is never written, so 77 is lost.
  bare.discovery_interval_secs = 77;
  ASSERT_TRUE(write_node_config(path, bare).has_value());
  EXPECT_EQ(read_text(path),
            "# Configuración del Nodo Validador Veko\n"
            "node_id = 1\n"
            "listen = 0.0.0.0:9001\n"
            "data_dir = ./veko_data_node1\n"
            "validator_key = ./veko_data_node1/validator.key\n"
            "committee_file = ./veko_data_node1/committee.txt\n"
            "block_time_secs = 4\n"
            "max_peers = 50\n");
  auto bare_back = load_node_config(path);
  ASSERT_TRUE(bare_back.has_value());
  // With no rpc_addr line, the loader keeps the default address.
  EXPECT_EQ(bare_back->rpc_addr, addr("127.0.0.1:8545"));
  // The interval returns to its default of 300.
  EXPECT_EQ(bare_back->discovery_interval_secs, 300u);
}

TEST_F(NodeConfigTest, WriterFailures) {
  write_text(dir() / "plain", "x");
  // A regular file stands where a folder must be created, so create_directories fails.
  auto no_dir = write_node_config(dir() / "plain" / "sub" / "veko.conf", default_node_config());
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("Error al crear directorio para config: ")) << no_dir.error();

  fs::create_directories(dir() / "taken");
  // The target path is an existing directory; creating its parent succeeds, and the write itself
  // fails.
  auto is_dir = write_node_config(dir() / "taken", default_node_config());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error(), "Error al escribir archivo " + (dir() / "taken").string() + ": Is a directory");
}

}  // namespace
}  // namespace veko
