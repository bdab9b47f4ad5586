/*
 * Reads and writes the node's "key = value" configuration. load_node_config checks that the file
 * exists and reads it as UTF-8. It then splits each content line at its first '=', trims both
 * sides, and hands them to a Loader, which changes a single NodeConfig that starts from the
 * defaults. The first error from apply stops every later line. format_node_config emits the lines
 * that load_node_config reads back, and write_node_config creates any missing folders before
 * replacing the file.
 */
#include "node/cluster/files/node_config.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "common/u128.hpp"
#include "node/cluster/files/text_file.hpp"
#include "storage/atomic_file.hpp"

namespace veko {
namespace {

// Keys are matched after full Unicode lower-casing. Every key is ASCII, and the only character
// outside ASCII whose lower case is an ASCII letter is U+212A KELVIN SIGN ("k"), so mapping A-Z
// and that sign decides exactly as full lower-casing would; any other character cannot be part of
// a known key either way.
std::string lower_key(std::string_view key) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The sign is matched before the byte-wise lower-casing, so its three bytes become one 'k':
    // "VIEW_TIMEOUT_TIC" followed by the sign and "S" lowers to "view_timeout_ticks".
    if (key.substr(i).starts_with(kKelvin)) {
      out.push_back('k');
      // Skips the sign's remaining bytes; the loop's own ++i steps past the last one.
      i += kKelvin.size() - 1;
      continue;
    }
    char c = key[i];
    // Only A-Z change. Every other byte, including those inside other multi-byte characters, is
    // copied unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

// Used for values, where no Kelvin handling is wanted. Only A-Z are lowered, so "sí" stays
// distinct from "si" and matches nothing.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An exact, case-sensitive match, used to keep the peer and URL lists free of repeats.
bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A seed-directory URL from any of its keys: the first one named is the primary.
void add_discovery_url(NodeConfig& c, std::string_view url) {
  if (url.empty()) return;
  // Only the first URL seen becomes primary; later ones are only appended. For example,
  // discovery_urls = u1,u2 followed by peer_discovery_url = u3 leaves u1 primary and lists u1, u2,
  // u3.
  if (!c.peer_discovery_url) c.peer_discovery_url = std::string(url);
  if (!contains(c.discovery_urls, url)) c.discovery_urls.emplace_back(url);
}

// Holds a reference to the config being filled, so that config must outlive the loader, and the
// folder that relative paths are joined to. Each apply call overwrites single-valued fields, so a
// later line wins, and appends to list fields.
class Loader {
 public:
  Loader(NodeConfig& config, std::filesystem::path base) : c_(config), base_(std::move(base)) {}

  // Applies one "key = value" line; an error only for an unreadable listen address.
  std::expected<void, std::string> apply(std::string_view key_text, std::string_view value) {
    // Only the key is lowered; values keep their case, which matters for paths, URLs and the
    // password.
    const std::string key = lower_key(key_text);
    if (key == "node_id") {
      set_u64(c_.node_id, value);
    } else if (key == "listen" || key == "listen_addr") {
      auto addr = parse_socket_addr(value);
      if (!addr) return std::unexpected(fmt::format("Dirección de escucha inválida '{}': {}", value, addr.error()));
      c_.listen = *addr;
    } else if (key == "peer") {
      if (!value.empty() && !contains(c_.peers, value)) c_.peers.emplace_back(value);
    } else if (key == "data_dir") {
      c_.data_dir = path_value(value);
    } else if (key == "validator_key" || key == "key_path") {
      c_.validator_key = path_value(value);
    } else if (key == "committee_file" || key == "committee_path") {
      c_.committee_file = path_value(value);
    } else if (key == "block_time_secs") {
      set_u64(c_.block_time_secs, value);
    } else if (key == "rpc_addr" || key == "rpc") {
      // Unlike listen, an unreadable RPC address is silently skipped and the previous value stays.
      if (auto addr = parse_socket_addr(value)) c_.rpc_addr = *addr;
    } else if (key == "rpc_port") {
      if (auto port = parse_u64(value); port && *port <= UINT16_MAX) {
        const auto p = static_cast<std::uint16_t>(*port);
        c_.rpc_addr = c_.rpc_addr ? c_.rpc_addr->with_port(p) : SocketAddr::v4({127, 0, 0, 1}, p);
      }
    } else if (key == "max_peers") {
      set_u64(c_.max_peers, value);
    } else if (key == "peer_discovery_url" || key == "discovery_url" || key == "seed_url") {
      add_discovery_url(c_, value);
    } else if (key == "discovery_urls" || key == "seed_urls") {
      std::string_view rest = value;
      while (true) {
        const std::size_t comma = rest.find(',');
        // Each comma-separated piece is trimmed, and empty pieces are dropped by
        // add_discovery_url: "u1, ,u2,u1" adds u1 and u2 once each.
        add_discovery_url(c_, trim_unicode_whitespace(rest.substr(0, comma)));
        // The last piece has no comma after it; it is handled before the loop ends here.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (key == "discovery_interval_secs" || key == "discovery_interval") {
      // Zero or an unreadable number leaves the previous interval in place.
      if (auto v = parse_u64(value); v && *v != 0) c_.discovery_interval_secs = *v;
    } else if (key == "reward_address" || key == "miner_address" || key == "payout_address") {
      std::string_view hex = value;
      while (hex.starts_with("0x")) hex.remove_prefix(2);
      // Requires exactly Hash512::kSize bytes, i.e. 128 hex digits. Any other length, or a decode
      // failure, leaves the previous address.
      if (auto bytes = hex_decode(hex); bytes && bytes->size() == Hash512::kSize) {
        // The dereference relies on the size having been checked on the line above.
        c_.reward_address = *Hash512::from_slice(*bytes);
      }
    } else if (key == "tor_only") {
      const std::string v = ascii_lower(value);
      // Any other value, including "no", "0" or an empty one, sets false, so a later line can turn
      // the flag back off.
      c_.tor_only = v == "1" || v == "si" || v == "yes" || v == "true";
    } else if (key == "tor_control_password") {
      // An empty value leaves any earlier password in place rather than clearing it.
      if (!value.empty()) c_.tor_control_password = SecureString(value);
    } else if (key == "view_timeout_ticks") {
      // Zero is ignored, so the optional stays unset unless a positive count is given.
      if (auto v = parse_u64(value); v && *v != 0) c_.view_timeout_ticks = *v;
    } else if (key == "max_rounds") {
      if (auto v = parse_u64(value); v && *v != 0) c_.max_rounds = *v;
    }
    // Unknown keys reach here and are ignored without an error.
    return {};
  }

 private:
  static void set_u64(std::uint64_t& field, std::string_view value) {
    // An unreadable number leaves the field as it was, so the default or an earlier line stands.
    if (auto v = parse_u64(value)) field = *v;
  }
  std::filesystem::path path_value(std::string_view value) const {
    std::filesystem::path p(value);
    // Absolute paths are kept as written. Relative ones are joined onto the config file's folder,
    // not the working directory.
    return p.is_absolute() ? p : base_ / p;
  }

  NodeConfig& c_;
  std::filesystem::path base_;
};

}  // namespace

NodeConfig default_node_config() { return NodeConfig{}; }

std::expected<NodeConfig, std::string> load_node_config(const std::filesystem::path& path) {
  // Existence is checked before reading, so a missing file gets its own message, while a directory
  // passes this check and fails at the read.
  if (!path_exists(path)) return std::unexpected(fmt::format("El archivo de configuración no existe: {}", path.string()));
  auto text = read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("Error al leer configuración {}: {}", path.string(), text.error()));

  NodeConfig config = default_node_config();
  std::filesystem::path base = path.parent_path();
  // A bare file name has an empty parent; "." takes its place, so "data_dir = d" becomes "./d".
  if (base.empty()) base = ".";
  Loader loader(config, base);
  std::expected<void, std::string> status;
  for_each_content_line(*text, [&](std::string_view line) {
    // Once an error is held, every remaining line is skipped and that first error is returned,
    // with no partial config.
    if (!status) return;
    // The split is at the first '=' only, so values such as URL queries or passwords may contain
    // '='.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    status = loader.apply(trim_unicode_whitespace(line.substr(0, eq)), trim_unicode_whitespace(line.substr(eq + 1)));
  });
  if (!status) return std::unexpected(status.error());
  return config;
}

std::vector<std::string> collect_discovery_urls(const NodeConfig& config) {
  std::vector<std::string> out;
  // The primary URL goes first, even when it also appears later in the list, and is added once.
  if (config.peer_discovery_url && !config.peer_discovery_url->empty()) out.push_back(*config.peer_discovery_url);
  for (const std::string& url : config.discovery_urls)
    if (!url.empty() && !contains(out, url)) out.push_back(url);
  return out;
}

std::string format_node_config(const NodeConfig& c) {
  std::string out = "# Configuración del Nodo Validador Veko\n";
  auto line = [&](std::string text) {
    out += text;
    out.push_back('\n');
  };
  line(fmt::format("node_id = {}", c.node_id));
  line(fmt::format("listen = {}", c.listen));
  for (const std::string& p : c.peers) line(fmt::format("peer = {}", p));
  line(fmt::format("data_dir = {}", c.data_dir.string()));
  line(fmt::format("validator_key = {}", c.validator_key.string()));
  line(fmt::format("committee_file = {}", c.committee_file.string()));
  line(fmt::format("block_time_secs = {}", c.block_time_secs));
  if (c.rpc_addr) line(fmt::format("rpc_addr = {}", *c.rpc_addr));
  line(fmt::format("max_peers = {}", c.max_peers));
  const std::vector<std::string> urls = collect_discovery_urls(c);
  for (const std::string& url : urls) line(fmt::format("discovery_url = {}", url));
  // The interval is written only when at least one URL is, so an interval with no URLs is lost on
  // a round trip.
  if (!urls.empty()) line(fmt::format("discovery_interval_secs = {}", c.discovery_interval_secs));
  if (c.reward_address) line(fmt::format("reward_address = {}", c.reward_address->to_hex()));
  if (c.tor_only) line("tor_only = true");
  if (c.view_timeout_ticks) line(fmt::format("view_timeout_ticks = {}", *c.view_timeout_ticks));
  if (c.max_rounds) line(fmt::format("max_rounds = {}", *c.max_rounds));
  return out;
}

std::expected<void, std::string> write_node_config(const std::filesystem::path& path, const NodeConfig& config) {
  // A bare file name has no parent, so no folder is created.
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("Error al crear directorio para config: {}", ec.message()));
  }
  // The whole file is replaced by the formatted text; nothing from an earlier file is kept.
  auto written = write_file_in_place(path, format_node_config(config));
  if (!written) return std::unexpected(fmt::format("Error al escribir archivo {}: {}", path.string(), written.error()));
  return {};
}

}  // namespace veko
