/*
 * Tests parse_command_line by building argument lists whose first entry is the program name and
 * checking which Command alternative comes back and what its fields hold. Most tests are tables of
 * cases, each run under SCOPED_TRACE, so one failing case names itself without stopping the rest.
 * The cases pin down the parser's rules: command words match exactly and case-sensitively, extra
 * arguments are ignored, and a malformed or out-of-range number takes its default without
 * disturbing the fields around it.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "node/cli/command_line.hpp"

namespace veko {
namespace {

// The program name goes first because the parser reads the command word at index 1.
Command parse(std::initializer_list<std::string_view> words) {
  std::vector<std::string_view> args{"veko-node"};
  args.insert(args.end(), words.begin(), words.end());
  return parse_command_line(args);
}

template <typename T>
T as(const Command& c) {
  // On a wrong alternative the test records a failure but goes on with a default-constructed T, so
  // the field checks that follow fail plainly instead of std::get throwing.
  EXPECT_TRUE(std::holds_alternative<T>(c)) << "variant index " << c.index();
  return std::holds_alternative<T>(c) ? std::get<T>(c) : T{};
}

// Turns the secret into a plain optional string so EXPECT_EQ can compare it with the expected
// password; an absent secret stays absent.
std::optional<std::string> text(const std::optional<SecureString>& s) {
  if (!s) return std::nullopt;
  return std::string(s->view());
}

TEST(ParseCommandLine, AnythingButAnExactCommandWordIsHelp) {
  // Not even a program name: index 1 does not exist, so the result is help.
  EXPECT_TRUE(std::holds_alternative<HelpCommand>(parse_command_line(std::vector<std::string_view>{})));
  // No trimming, no case folding and no prefix matching; in {"unknown", "curve"} only the word at
  // index 1 counts.
  const std::vector<std::vector<std::string_view>> lines = {
      {},           {"help"},   {"HELP"},    {"Help"},         {"Curve"},        {"CURVE"},    {"Keygen"},
      {"WALLET"},   {"cluster_init"},        {"clusterinit"},  {"Cluster-Init"}, {"curve "},   {" curve"},
      {"curves"},   {"cur"},    {""},        {"unknown", "curve"},
  };
  for (const auto& words : lines) {
    std::vector<std::string_view> args{"veko-node"};
    args.insert(args.end(), words.begin(), words.end());
    SCOPED_TRACE(words.empty() ? "(none)" : std::string(words.front()));
    EXPECT_TRUE(std::holds_alternative<HelpCommand>(parse_command_line(args)));
  }
}

TEST(ParseCommandLine, SimpleCommandsAndTheirDefaults) {
  // Arguments after the command's own fields are ignored.
  EXPECT_TRUE(std::holds_alternative<CurveCommand>(parse({"curve", "ignored", "too"})));
  EXPECT_EQ(as<KeygenCommand>(parse({"keygen"})).scheme, "mldsa");
  EXPECT_EQ(as<KeygenCommand>(parse({"keygen", "FALCON"})).scheme, "FALCON");
  EXPECT_EQ(as<InitCommand>(parse({"init"})).data_dir, "./veko_data");
  EXPECT_EQ(as<InitCommand>(parse({"init", "/tmp/d", "extra"})).data_dir, "/tmp/d");

  auto start = as<StartCommand>(parse({"start"}));
  EXPECT_FALSE(start.config.has_value());
  EXPECT_FALSE(start.reward_address.has_value());
  start = as<StartCommand>(parse({"start", "veko.conf"}));
  EXPECT_EQ(start.config, "veko.conf");
  EXPECT_FALSE(start.reward_address.has_value());
  start = as<StartCommand>(parse({"start", "veko.conf", "veko1abc"}));
  EXPECT_EQ(start.reward_address, "veko1abc");
  // An empty argument is present: it is kept as an empty text, not treated as missing.
  EXPECT_EQ(as<StartCommand>(parse({"start", ""})).config, "");
}

TEST(ParseCommandLine, RunRoundsFallBackToTwoUnlessANumber) {
  struct Case {
    std::string_view arg;
    std::uint64_t want;
  };
  // "+7" and "007" parse to 7, while a sign other than "+" or any blank falls back to 2;
  // 18446744073709551615 is UINT64_MAX and is kept, and one more overflows and falls back.
  constexpr Case cases[] = {
      {"0", 0},   {"+7", 7},  {"007", 7},  {"-3", 2}, {"3x", 2}, {"", 2}, {"+", 2}, {"-", 2}, {" 5", 2},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto run = as<RunCommand>(parse({"run", "dir", c.arg}));
    EXPECT_EQ(run.rounds, c.want);
    EXPECT_EQ(run.data_dir, "dir");
  }
  auto bare = as<RunCommand>(parse({"run"}));
  EXPECT_EQ(bare.data_dir, "./veko_data");
  EXPECT_EQ(bare.rounds, 2u);
}

TEST(ParseCommandLine, ClusterInitNumbersFallBackSeparately) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> args;
    std::uint64_t nodes;
    std::string_view dir;
    std::uint16_t port;
  };
  // Each number is checked on its own: 70000 exceeds UINT16_MAX, so the port becomes 9001 while
  // "/tmp/c" is still kept, and "many" resets only the node count.
  const Case cases[] = {
      {"defaults", {}, 10, "./cluster", 9001},
      {"node count only", {"5"}, 5, "./cluster", 9001},
      {"port too large keeps the directory", {"4", "/tmp/c", "70000"}, 4, "/tmp/c", 9001},
      {"largest port", {"4", "d", "65535"}, 4, "d", 65535},
      {"port 0 is kept", {"4", "d", "0"}, 4, "d", 0},
      {"count 0 is kept", {"0"}, 0, "./cluster", 9001},
      {"non-numeric count", {"many", "d", "+9100"}, 10, "d", 9100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> args{"veko-node", "cluster-init"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto got = as<ClusterInitCommand>(parse_command_line(args));
    EXPECT_EQ(got.nodes, c.nodes);
    EXPECT_EQ(got.dir, c.dir);
    EXPECT_EQ(got.base_port, c.port);
  }
}

TEST(ParseCommandLine, WalletActionsFillSchemeOrPassword) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> args;
    std::string_view action, path, scheme;
    std::optional<std::string> password;
  };
  // "Create" is not "create", so it takes the branch without a scheme: "falcon" becomes the
  // password and the scheme stays "hybrid".
  const Case cases[] = {
      {"alone", {}, "create", "./wallet.veko", "hybrid", std::nullopt},
      {"create with scheme and password", {"create", "w.veko", "falcon", "pw"}, "create", "w.veko", "falcon", "pw"},
      {"restore with scheme and password", {"restore", "w.veko", "falcon", "pw"}, "restore", "w.veko", "falcon", "pw"},
      {"create with path only", {"create", "w.veko"}, "create", "w.veko", "hybrid", std::nullopt},
      {"show: fourth text is the password", {"show", "w.veko", "pw", "extra"}, "show", "w.veko", "hybrid", "pw"},
      {"export without password", {"export"}, "export", "./wallet.veko", "hybrid", std::nullopt},
      {"capitalised create is another action", {"Create", "w", "falcon"}, "Create", "w", "hybrid", "falcon"},
      {"misspelt action", {"shwo", "w", "pw"}, "shwo", "w", "hybrid", "pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> args{"veko-node", "wallet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto got = as<WalletCommand>(parse_command_line(args));
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.scheme, c.scheme);
    EXPECT_EQ(text(got.password), c.password);
  }
}

TEST(ParseCommandLine, WalletSendHasItsOwnDefaults) {
  auto bare = as<WalletSendCommand>(parse({"wallet", "send"}));
  EXPECT_EQ(bare.path, "./mi_billetera.veko");
  EXPECT_EQ(bare.destination, "");
  EXPECT_EQ(bare.amount, "1.0");
  EXPECT_FALSE(bare.password.has_value());
  EXPECT_FALSE(bare.rpc_endpoint.has_value());

  // The eighth argument "x" lies past rpc_endpoint and is dropped.
  auto full = as<WalletSendCommand>(parse({"wallet", "send", "w", "veko1dest", "2.5", "pw", "127.0.0.1:8545", "x"}));
  EXPECT_EQ(full.path, "w");
  EXPECT_EQ(full.destination, "veko1dest");
  EXPECT_EQ(full.amount, "2.5");
  EXPECT_EQ(text(full.password), "pw");
  EXPECT_EQ(full.rpc_endpoint, "127.0.0.1:8545");

  // "SEND" does not select the send command; it parses as an ordinary wallet action named "SEND".
  EXPECT_TRUE(std::holds_alternative<WalletCommand>(parse({"wallet", "SEND"})));
}

}  // namespace
}  // namespace veko
