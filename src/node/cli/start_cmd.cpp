#include "node/cli/start_cmd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/async/runtime.hpp"
#include "common/text.hpp"
#include "crypto-hash/address.hpp"
#include "node/cli/fatal.hpp"
#include "node/cluster/daemon/daemon.hpp"
#include "node/cluster/files/node_config.hpp"

namespace veko {
namespace {

constexpr std::string_view kDefaultConfigPath = "./veko.conf";
constexpr int kSecondSignalStatus = 130;

// The handler may only do async-signal-safe work: it counts and writes one byte to a pipe; a
// thread of ours reads the pipe and triggers the latch.
std::atomic<int> g_signals{0};
int g_signal_pipe = -1;

extern "C" void on_stop_signal(int) {
  if (g_signals.fetch_add(1) >= 1) _exit(kSecondSignalStatus);
  const int saved = errno;
  const char byte = 1;
  (void)!write(g_signal_pipe, &byte, 1);
  errno = saved;
}

// Installs the process's one stop handler and returns the latch it fills. Anything that fails here
// counts as a stop request: a node that could not be stopped in order must not start.
std::shared_ptr<InterruptLatch> install_stop_signals() {
  static std::shared_ptr<InterruptLatch> latch = [] {
    auto l = std::make_shared<InterruptLatch>();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      l->trigger();
      return l;
    }
    g_signal_pipe = fds[1];
    try {
      std::thread([read_fd = fds[0], l] {
        char byte;
        for (;;) {
          const ssize_t n = read(read_fd, &byte, 1);
          if (n == 1) {
            l->trigger();
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else {
            return;
          }
        }
      }).detach();
    } catch (const std::system_error&) {
      l->trigger();
      return l;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) l->trigger();
    return l;
  }();
  return latch;
}

}  // namespace

void start_cmd(std::optional<std::string> config_path, std::optional<std::string> reward_address) {
  // Lines reach a pipe or a file as they are printed, so an operator (or a supervisor) watching
  // the log sees "Nodo operativo" when it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string path = config_path.value_or(std::string(kDefaultConfigPath));
  NodeConfig config;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    fmt::print("No se encontró archivo de configuración en {}. Usando parámetros por defecto...\n", path);
    config = default_node_config();
  } else {
    auto loaded = load_node_config(path);
    if (!loaded) {
      fmt::print(stderr, "Error al cargar configuración desde {}: {}\n", path, loaded.error());
      fatal_reported();
    }
    config = std::move(*loaded);
  }

  std::optional<std::string> text = std::move(reward_address);
  if (!text) {
    const char* env = std::getenv("VEKO_REWARD_ADDRESS");
    // A value that is not UTF-8 counts as unset.
    if (env != nullptr && utf8_valid_prefix(env) == std::string_view(env).size()) text = std::string(env);
  }
  if (text) {
    auto address = parse_address(*text);
    if (!address) {
      fmt::print(stderr, "Error crítico: La dirección de recompensa especificada '{}' es inválida ({}). Abortando.\n",
                 *text, address.error());
      fatal_reported();
    }
    config.reward_address = *address;
  }
  // The zero address pays every reward to a key nobody holds; refused wherever it came from.
  if (config.reward_address && config.reward_address->is_zero()) {
    fmt::print(stderr, "Error crítico: La dirección de recompensa no puede ser nula (0x00..00). Abortando.\n");
    fatal_reported();
  }

  std::shared_ptr<InterruptLatch> latch = install_stop_signals();
  auto runtime = Runtime::create();
  if (!runtime) fatal("Error al inicializar el runtime asíncrono", runtime.error());
  auto result = (*runtime)->block_on(run_daemon(std::move(config), DaemonContext{&(*runtime)->blocking_pool(), latch}));
  if (!result && result.error().why == StartupError::Why::kFailed) {
    fmt::print(stderr, "Error en el demonio del nodo: {}\n", result.error().text);
  }
  std::fflush(stdout);
  runtime->reset();
  // A validator that did not start (a bad key, a damaged snapshot, a port it could not listen on)
  // must not pass for one that stopped in order: a service manager would not restart it.
  if (!result && result.error().exit_status() != 0) fatal_reported();
}

}  // namespace veko
