#pragma once
// The process arguments as one command. Purely positional: the first argument after the program name
// selects the command, the following ones fill its fields in a fixed order, and a missing or
// malformed field takes its default. Nothing beyond number syntax is checked here; each command
// checks its own paths, addresses, amounts and scheme names.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/secure.hpp"

namespace veko {

inline constexpr std::string_view kDefaultKeygenScheme = "mldsa";
inline constexpr std::string_view kDefaultDataDir = "./veko_data";
inline constexpr std::uint64_t kDefaultRunRounds = 2;
inline constexpr std::string_view kDefaultWalletAction = "create";
inline constexpr std::string_view kDefaultWalletPath = "./wallet.veko";
inline constexpr std::string_view kDefaultWalletScheme = "hybrid";
inline constexpr std::string_view kDefaultSendWalletPath = "./mi_billetera.veko";
inline constexpr std::string_view kDefaultSendAmount = "1.0";
inline constexpr std::uint64_t kDefaultClusterNodes = 10;
inline constexpr std::string_view kDefaultClusterDir = "./cluster";
inline constexpr std::uint16_t kDefaultClusterBasePort = 9001;

struct CurveCommand {};

struct KeygenCommand {
  std::string scheme;
};

struct InitCommand {
  std::string data_dir;
};

struct RunCommand {
  std::string data_dir;
  std::uint64_t rounds = kDefaultRunRounds;
};

// Every wallet action except "send". For actions other than "create" and "restore" the scheme is
// always the default and the fourth argument is the password.
struct WalletCommand {
  std::string action;
  std::string path;
  std::string scheme;
  std::optional<SecureString> password;
};

struct WalletSendCommand {
  std::string path;
  std::string destination;
  std::string amount;
  std::optional<SecureString> password;
  std::optional<std::string> rpc_endpoint;
};

struct StartCommand {
  std::optional<std::string> config;
  std::optional<std::string> reward_address;
};

struct ClusterInitCommand {
  std::uint64_t nodes = kDefaultClusterNodes;
  std::string dir;
  std::uint16_t base_port = kDefaultClusterBasePort;
};

struct HelpCommand {};

using Command = std::variant<CurveCommand, KeygenCommand, InitCommand, RunCommand, WalletCommand, WalletSendCommand,
                             StartCommand, ClusterInitCommand, HelpCommand>;

// args[0] is the program name. Never fails: no command word, an unknown word or a command word in
// another letter case gives HelpCommand.
Command parse_command_line(std::span<const std::string_view> args);

// The process arguments as text. An argument that is not valid UTF-8 is a fatal error, raised before
// any command runs.
std::vector<std::string_view> process_arguments(int argc, const char* const* argv);

}  // namespace veko
