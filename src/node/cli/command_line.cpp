#include "node/cli/command_line.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/u128.hpp"
#include "node/cli/fatal.hpp"

namespace veko {
namespace {

// Argument k of the process, when the process received more than k arguments.
class Args {
 public:
  explicit Args(std::span<const std::string_view> args) : args_(args) {}
  std::optional<std::string_view> at(std::size_t k) const {
    if (k >= args_.size()) return std::nullopt;
    return args_[k];
  }
  std::string text_or(std::size_t k, std::string_view fallback) const { return std::string(at(k).value_or(fallback)); }
  std::optional<std::string> optional_text(std::size_t k) const {
    if (auto a = at(k)) return std::string(*a);
    return std::nullopt;
  }
  std::optional<SecureString> secret(std::size_t k) const {
    if (auto a = at(k)) return SecureString(*a);
    return std::nullopt;
  }
  // Decimal digits with an optional leading "+"; anything else, or a value beyond the maximum,
  // takes the default.
  std::uint64_t number_or(std::size_t k, std::uint64_t fallback, std::uint64_t max) const {
    auto a = at(k);
    if (!a) return fallback;
    auto v = parse_u64(*a);
    return v && *v <= max ? *v : fallback;
  }

 private:
  std::span<const std::string_view> args_;
};

Command parse_wallet(const Args& a) {
  const std::string action = a.text_or(2, kDefaultWalletAction);
  if (action == "send") {
    return WalletSendCommand{
        .path = a.text_or(3, kDefaultSendWalletPath),
        .destination = a.text_or(4, ""),
        .amount = a.text_or(5, kDefaultSendAmount),
        .password = a.secret(6),
        .rpc_endpoint = a.optional_text(7),
    };
  }
  WalletCommand w{.action = action,
                  .path = a.text_or(3, kDefaultWalletPath),
                  .scheme = std::string(kDefaultWalletScheme),
                  .password = std::nullopt};
  if (action == "create" || action == "restore") {
    w.scheme = a.text_or(4, kDefaultWalletScheme);
    w.password = a.secret(5);
  } else {
    // Actions without a scheme ("show", "export", anything the wallet command will refuse) take
    // the password in the scheme's position.
    w.password = a.secret(4);
  }
  return w;
}

}  // namespace

Command parse_command_line(std::span<const std::string_view> args) {
  const Args a(args);
  auto word = a.at(1);
  if (!word) return HelpCommand{};
  if (*word == "curve") return CurveCommand{};
  if (*word == "keygen") return KeygenCommand{.scheme = a.text_or(2, kDefaultKeygenScheme)};
  if (*word == "init") return InitCommand{.data_dir = a.text_or(2, kDefaultDataDir)};
  if (*word == "run") {
    return RunCommand{.data_dir = a.text_or(2, kDefaultDataDir),
                      .rounds = a.number_or(3, kDefaultRunRounds, UINT64_MAX)};
  }
  if (*word == "wallet") return parse_wallet(a);
  if (*word == "start") return StartCommand{.config = a.optional_text(2), .reward_address = a.optional_text(3)};
  if (*word == "cluster-init") {
    return ClusterInitCommand{
        .nodes = a.number_or(2, kDefaultClusterNodes, UINT64_MAX),
        .dir = a.text_or(3, kDefaultClusterDir),
        .base_port = static_cast<std::uint16_t>(a.number_or(4, kDefaultClusterBasePort, UINT16_MAX)),
    };
  }
  return HelpCommand{};
}

std::vector<std::string_view> process_arguments(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // Commands take paths, passwords and addresses as text; bytes that are not text would reach
    // file names and key derivation in a form the operator never typed.
    if (!is_valid_utf8(arg)) fatal(kFatalInvalidArgument, fmt::format("el argumento {} no es texto UTF-8", i));
    args.push_back(arg);
  }
  return args;
}

}  // namespace veko
