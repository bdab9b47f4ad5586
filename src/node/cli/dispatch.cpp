#include "node/cli/dispatch.hpp"

#include "common/async/runtime.hpp"
#include "node/cli/cluster_init_cmd.hpp"
#include "node/cli/curve_cmd.hpp"
#include "node/cli/fatal.hpp"
#include "node/cli/help.hpp"
#include "node/cli/init_cmd.hpp"
#include "node/cli/keygen_cmd.hpp"
#include "node/cli/run_cmd.hpp"
#include "node/cli/start_cmd.hpp"
#include "node/cli/wallet_cmd.hpp"
#include "node/cli/wallet_send_cmd.hpp"

namespace veko {
namespace {

template <typename... Fs>
struct Handlers : Fs... {
  using Fs::operator()...;
};

// Spelled out for compilers without aggregate deduction from base classes (clang 16).
template <typename... Fs>
Handlers(Fs...) -> Handlers<Fs...>;

// `wallet send` runs with a runtime of its own that lives exactly as long as the command; failing to
// start it is fatal. The transfer itself blocks the command thread: it waits only on the console
// and on two bounded RPC calls, one after the other. A transfer the node did not take ends the
// process with a non-zero status, its reason already printed.
void wallet_send(const WalletSendCommand& c) {
  auto runtime = Runtime::create({.worker_threads = 1, .blocking_threads = 1});
  if (!runtime) fatal("Error al iniciar runtime asíncrono", runtime.error());
  if (wallet_send_cmd(c.path, c.destination, c.amount, c.password, c.rpc_endpoint) == SendOutcome::kNotTaken) {
    fatal_reported();
  }
}

}  // namespace

void dispatch(const Command& command) {
  // The one place where commands meet their handlers: one line per command, taking the parsed
  // fields it needs. Commands not listed fall through to the help text.
  std::visit(Handlers{
                 [](const CurveCommand&) { show_monetary_curve(); },
                 [](const KeygenCommand& c) { keygen_cmd(c.scheme); },
                 [](const InitCommand& c) { init_database_cmd(c.data_dir); },
                 [](const RunCommand& c) { run_cmd(c.data_dir, c.rounds); },
                 [](const WalletCommand& c) { wallet_cmd(c.action, c.path, c.scheme, c.password); },
                 [](const WalletSendCommand& c) { wallet_send(c); },
                 [](const StartCommand& c) { start_cmd(c.config, c.reward_address); },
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
