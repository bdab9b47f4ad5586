#include "node/cli/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "common/text.hpp"

namespace veko {
namespace {

// Reads byte by byte straight from the descriptor: no stdio buffer keeps a copy of a password, and
// nothing past the line end is consumed, so a later prompt reads the next line.
SecureString read_line() {
  SecureString line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!is_valid_utf8(line.view())) return {};
  return SecureString(trim_unicode_whitespace(line.view()));
}

void show_prompt(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
}

// The terminal's settings from before the prompt, for the signal handler below. Written only while
// no handler of ours is installed.
termios g_saved_termios;
constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::array<struct sigaction, kEndingSignals.size()> g_previous_actions;

// A signal that ends the process while echo is off (Ctrl+C at the prompt) would leave the terminal
// without echo for the shell and whatever runs next. The handler puts the settings back, restores
// the disposition the process had and raises the signal again, so the process ends (or handles it)
// exactly as it would have without the prompt. tcsetattr, sigaction and raise are
// async-signal-safe.
extern "C" void restore_terminal_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  ::raise(sig);
}

// Echo off for its lifetime when standard input is a terminal; the settings come back when it is
// released (a normal return, an exception) or when a signal ends the process meanwhile.
class EchoOff {
 public:
  EchoOff() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
    struct sigaction restore {};
    restore.sa_handler = restore_terminal_and_reraise;
    ::sigemptyset(&restore.sa_mask);
    for (int sig : kEndingSignals) ::sigaddset(&restore.sa_mask, sig);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i)
      ::sigaction(kEndingSignals[i], &restore, &g_previous_actions[i]);
    // Echo goes off before the prompt shows, so nothing typed after the prompt is ever echoed;
    // type-ahead (already echoed) is discarded.
    termios quiet = g_saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts on a new line
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    active_ = true;
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) ::sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace

SecureString prompt_line(std::string_view prompt) {
  show_prompt(prompt);
  return read_line();
}

SecureString prompt_password(std::string_view prompt) {
  EchoOff quiet;
  if (!quiet.active()) return prompt_line(prompt);
  show_prompt(prompt);
  return read_line();
}

}  // namespace veko
