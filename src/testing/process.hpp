#pragma once
// Processes and loopback for tests that start real programs (tor, microsocks, Python fakes, Node.js):
// a child ended by its own pid whatever way the test leaves, a free loopback port, and a private
// network namespace with only loopback.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veko::testing {

// Moves the calling process into a new network namespace with only loopback, up (as root, or as root
// of a new user namespace). Must run before any thread starts. False (with the reason on standard
// error) when the system does not allow it; the tests then use the host's loopback.
bool enter_private_network();
// Whether enter_private_network succeeded in this process.
bool in_private_network();

// A TCP port on 127.0.0.1 that nobody listens on at the time of the call.
std::uint16_t free_loopback_port();

// A program started with posix_spawnp. Released, it is sent its stop signal, given five seconds and
// then killed, and always reaped, so no test leaves a process behind.
class ChildProcess {
 public:
  enum class Output : std::uint8_t {
    kCapture,       // standard output to a pipe (read_line); standard error shared with the test
    kCaptureQuiet,  // standard output to a pipe; standard error to /dev/null
    kCaptureBoth,   // standard output and standard error to the same pipe
    kDiscard,       // both to /dev/null
  };
  // `extra_env` ("NAME=value") is added to the test's own environment. Throws std::runtime_error
  // when the program cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, Output output = Output::kCapture,
                        int stop_signal = SIGTERM, const std::vector<std::string>& extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once it has ended (it is then reaped and its status kept).
  bool running();
  // Its exit code once it has ended normally; -1 when a signal ended it; nothing while it runs.
  std::optional<int> exited();

  // The next line of its captured output within `limit`, without the line feed; nothing after the
  // limit or at the end of the output.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Whatever captured output is there now, without waiting.
  std::string read_available();
  // The rest of its captured output until it ends; its exit code (-1 when a signal ended it).
  int wait_output(std::string& out);
  // Waits for it to end; its exit code (-1 when a signal ended it).
  int wait();
  // Sends the stop signal, waits up to five seconds, then kills; reaps it.
  void stop();

 private:
  void reaped(int status);

  pid_t pid_ = -1;
  int out_ = -1;
  int stop_signal_ = SIGTERM;
  std::optional<int> code_;
  std::string pending_;
};

}  // namespace veko::testing
