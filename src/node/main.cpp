// The executable's entry: the whole command runs on one thread with a large stack (key generation
// and proof verification keep big arrays on it), and the process waits for it.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/allocator_policy.hpp"
#include "node/cli/dispatch.hpp"
#include "node/cli/fatal.hpp"

namespace {

constexpr std::size_t kCommandStackSize = 16 * 1024 * 1024;

struct CommandThread {
  int argc;
  const char* const* argv;
  bool completed = false;
};

void* command_thread_main(void* arg) {
  pthread_setname_np(pthread_self(), "veko-main");
  auto* t = static_cast<CommandThread*>(arg);
  t->completed = veko::run_until_fatal([t] { veko::run_command(t->argc, t->argv); });
  return nullptr;
}

// A process started with standard input, output or error closed would hand those numbers to the
// next files it opens, and a console line could then land inside a wallet or a data file. Hold them
// with /dev/null first; a closed input then reads as end of input, as it did before.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) close(held);  // only reachable if fd was taken concurrently
  }
}

// Writing to a socket (or a TLS stream) whose peer has gone raises SIGPIPE, whose default action ends
// the whole process: one peer closing at the wrong moment would take the node down. Ignored, the
// write fails with EPIPE instead and only that connection ends. The disposition is process-wide; it
// is set before anything can open a socket.
void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

int start_failed(int error) {
  fmt::print(stderr, "{}: {}\n", veko::kFatalThreadStart, std::strerror(error));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: the arena limit binds only threads that start after it.
  veko::apply_allocator_policy();
  hold_standard_descriptors();
  ignore_broken_pipes();
  CommandThread command{argc, argv};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return start_failed(rc);
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kCommandStackSize);
  if (rc == 0) rc = pthread_create(&thread, &attr, command_thread_main, &command);
  pthread_attr_destroy(&attr);
  if (rc != 0) return start_failed(rc);
  if (int join = pthread_join(thread, nullptr); join != 0) return start_failed(join);

  std::fflush(stdout);
  if (!command.completed) {
    fmt::print(stderr, "{}\n", veko::kFatalRunFailed);
    return 1;
  }
  return 0;
}
