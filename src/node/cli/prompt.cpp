#include "node/cli/prompt.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

SecureString prompt_line(std::string_view prompt) {
  show_prompt(prompt);
  return read_line();
}

SecureString prompt_password(std::string_view prompt) {
  termios saved;
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) return prompt_line(prompt);
  // Echo goes off before the prompt shows, so nothing typed after the prompt is ever echoed;
  // type-ahead (already echoed) is discarded.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still shows, so the next output starts on a new line
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  show_prompt(prompt);
  SecureString answer = read_line();
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return answer;
}

}  // namespace veko
