#include "node/cli/dispatch.hpp"

#include "node/cli/cluster_init_cmd.hpp"
#include "node/cli/curve_cmd.hpp"
#include "node/cli/help.hpp"
#include "node/cli/init_cmd.hpp"
#include "node/cli/keygen_cmd.hpp"
#include "node/cli/wallet_cmd.hpp"

namespace veko {
namespace {

template <typename... Fs>
struct Handlers : Fs... {
  using Fs::operator()...;
};

}  // namespace

void dispatch(const Command& command) {
  // The one place where commands meet their handlers: one line per command, taking the parsed
  // fields it needs. Commands not listed fall through to the help text.
  std::visit(Handlers{
                 [](const CurveCommand&) { show_monetary_curve(); },
                 [](const KeygenCommand& c) { keygen_cmd(c.scheme); },
                 [](const InitCommand& c) { init_database_cmd(c.data_dir); },
                 [](const WalletCommand& c) { wallet_cmd(c.action, c.path, c.scheme, c.password); },
                 [](const ClusterInitCommand& c) { cluster_init_cmd(c.nodes, c.dir, c.base_port); },
                 [](const HelpCommand&) { show_help(); },
                 [](const auto&) { show_help(); },
             },
             command);
}

void run_command(int argc, const char* const* argv) {
  const std::vector<std::string_view> args = process_arguments(argc, argv);
  dispatch(parse_command_line(args));
}

}  // namespace veko
