#include "testing/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <fmt/format.h>

// The inherited environment, copied into every child before extra_env.
extern char** environ;

namespace veko::testing {
namespace {

// Set only when both the namespace and the loopback step succeed.
bool g_private = false;

// A single write call; a short write counts as failure.
bool write_proc(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A new network namespace starts with lo down; this reads its flags and adds UP and RUNNING,
// keeping the other flags.
bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // Copies at most IFNAMSIZ-1 bytes, and the zeroed ifr keeps the name terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

// Example: a child that called exit(3) gives 3; a child ended by a signal gives -1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

bool enter_private_network() {
  // A plain unshare needs privilege; without it, the code falls back to a user namespace as well.
  if (::unshare(CLONE_NEWNET) != 0) {
    // Read before the user-namespace unshare, because inside it the ids are unmapped until uid_map
    // and gid_map are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "sin espacio de red privado (%s): las pruebas usan el loopback del sistema\n",
                   std::strerror(errno));
      return false;
    }
    (void)write_proc("/proc/self/setgroups", "deny");
    // Maps root inside the namespace to the caller's ids outside. A failure here is only reported,
    // and the code still tries to bring lo up.
    if (!write_proc("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !write_proc("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      std::fprintf(stderr, "no se pudo mapear el usuario en el espacio de nombres\n");
    }
  }
  if (!loopback_up()) {
    std::fprintf(stderr, "no se pudo levantar lo en el espacio de red privado: %s\n", std::strerror(errno));
    return false;
  }
  g_private = true;
  return true;
}

bool in_private_network() { return g_private; }

// Binding port 0 lets the kernel choose a port. The socket is closed before returning, so another
// process can take the port before the caller uses it.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("free_loopback_port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// env_store and arg_store own the strings, and the char* arrays point into them, so both must
// outlive the posix_spawnp call.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, Output output, int stop_signal,
                           const std::vector<std::string>& extra_env)
    : stop_signal_(stop_signal) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store = argv;
  std::vector<char*> args;
  for (auto& a : arg_store) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (output == Output::kDiscard) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  } else {
    // Both pipe ends are close-on-exec: the child keeps only the dup2 copies on its standard
    // descriptors, so the pipe reaches end of file once those are closed.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // With kCapture, standard error is left unchanged and stays shared with the test.
    if (output == Output::kCaptureBoth) posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    if (output == Output::kCaptureQuiet) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
  }
  // posix_spawnp searches PATH and returns an error number instead of setting errno.
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end; otherwise reads would never see end of file.
  if (fds[1] >= 0) ::close(fds[1]);
  out_ = fds[0];
  // A throwing constructor skips the destructor, so the read end is closed here.
  if (rc != 0) {
    pid_ = -1;
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    throw std::runtime_error(fmt::format("no se pudo iniciar {}: {}", argv[0], std::strerror(rc)));
  }
}

ChildProcess::~ChildProcess() {
  stop();
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::reaped(int status) {
  code_ = exit_code(status);
  pid_ = -1;
}

// Under WNOHANG, waitpid returns 0 while the child still runs; any other result is handed to
// reaped.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  reaped(status);
  return false;
}

// Polls first, so code_ reflects an exit that happened since the last check.
std::optional<int> ChildProcess::exited() {
  (void)running();
  return code_;
}

// The deadline is absolute, so several partial reads share one limit. Complete lines in pending_
// are returned before anything more is read, and a last line without a line feed stays in
// pending_.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or a poll error gives nothing; bytes already read stay buffered.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    // End of file or a read error gives nothing, and the buffered partial line is kept.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// Takes what is buffered, then reads only while a zero-timeout poll reports data.
std::string ChildProcess::read_available() {
  std::string out = std::move(pending_);
  pending_.clear();
  if (out_ < 0) return out;
  for (;;) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Blocks until end of file, retrying on EINTR, and then reaps; it returns only once every holder
// of the write end has closed it.
int ChildProcess::wait_output(std::string& out) {
  out = std::move(pending_);
  pending_.clear();
  if (out_ >= 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
  }
  return wait();
}

// Retries waitpid on EINTR. With no recorded status, it returns -1.
int ChildProcess::wait() {
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped(status);
  }
  return code_.value_or(-1);
}

// Polls every 10 ms for up to five seconds, then sends SIGKILL and waits without a limit.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, stop_signal_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 || (got < 0 && errno == EINTR)) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped(status);
}

}  // namespace veko::testing
