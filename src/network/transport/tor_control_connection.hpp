#pragma once
// One connection to the local Tor client's control port, spoken as a line protocol: a command is one
// line ended by CR LF, written whole; a reply is read line by line.
//
// Everything the port sends is treated as hostile, since whatever listens on the control address
// answers us, and it learns the password or the cookie we send it. So:
//   - a line is at most kTorMaxLineBytes (LF included); a longer one ends the attempt, and at most
//     that much plus one read buffer is ever held for it, whatever the port sends;
//   - a multi-line reply has at most kTorMaxReplyLines lines; more ends the attempt the same way;
//   - each line must arrive within kTorLineTimeoutSecs; a silent port ends the attempt.
// After a time-out or an over-long reply the connection is broken: the line framing is lost, every
// later operation fails at once, and the attempt reports `fatal()` instead of its step's text.
//
// The secrets we send (password, cookie, onion key) are registered with `add_secret`, and every reply
// line quoted in an error text goes through `redact`, so a port that echoes them back cannot put them
// on the console.
//
// Ownership: one attempt's task owns the connection from connect to close; nothing is shared.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "common/async/time_scale.hpp"
#include "common/async/wait_node.hpp"
#include "common/bytes.hpp"
#include "common/secure.hpp"
#include "network/message/network_error.hpp"

namespace veko {

inline constexpr std::uint64_t kTorConnectTimeoutSecs = 10;  // per resolved address
inline constexpr std::uint64_t kTorLineTimeoutSecs = 10;     // per reply line
inline constexpr std::uint64_t kTorAttemptTimeoutSecs = 30;  // one whole attempt on one address
inline constexpr std::size_t kTorMaxLineBytes = 16 * 1024;
inline constexpr std::size_t kTorMaxReplyLines = 64;
inline constexpr std::size_t kTorReadBufferBytes = 8192;

// Where the local Tor client is looked for: the environment and the fixed places of a Tor install.
// The node uses `from_process()`; tests hand in their own so that nothing reaches the machine's Tor.
struct TorEnvironment {
  // The value of an environment variable; none when it is unset or not valid UTF-8.
  std::function<std::optional<std::string>(std::string_view name)> var;
  // Control addresses tried in order when TOR_CONTROL_ADDR is unset.
  std::vector<std::string> default_control_addrs;
  // Absolute cookie-file locations searched after the per-user ones.
  std::vector<std::filesystem::path> system_cookie_files;

  static TorEnvironment from_process();
};

// A read or write that failed; `text` is the I/O error's wording (or, on a broken connection, the
// fatal text).
struct TorIoFailure {
  std::string text;
};

class TorControlConnection {
 public:
  TorControlConnection(asio::ip::tcp::socket socket, std::string control_addr, TimeScale scale = {});
  TorControlConnection(TorControlConnection&&) noexcept = default;
  TorControlConnection& operator=(TorControlConnection&&) noexcept = default;

  const std::string& control_addr() const { return addr_; }
  const TimeScale& time_scale() const { return scale_; }

  // Writes `line` and CR LF in one write.
  [[nodiscard]] Task<std::expected<void, TorIoFailure>> send_line(std::string_view line);
  // The line exactly as it was read (LF included when it came); empty when the port closed the
  // connection. A line that is not valid UTF-8 is a failure; the connection stays usable.
  [[nodiscard]] Task<std::expected<std::string, TorIoFailure>> read_line();

  bool broken() const { return fatal_.has_value(); }
  const NetworkError& fatal() const { return *fatal_; }
  // Marks the connection broken by a reply that does not end (too many lines) and returns the error.
  NetworkError fail_too_long();
  // The error a failed step reports: the fatal one on a broken connection, else `prefix` and the
  // failure's text.
  NetworkError step_error(std::string_view prefix, const TorIoFailure& failure) const;

  // Remembers a secret about to be sent; `redact` hides it (ASCII case ignored) from then on.
  void add_secret(std::string_view secret);
  std::string redact(std::string_view text) const;

  // Largest capacity any line buffer reached on this connection (for tests of the line cap).
  std::size_t largest_line_capacity() const { return largest_line_capacity_; }

 private:
  Task<std::expected<std::string, TorIoFailure>> read_line_untimed();
  NetworkError set_fatal(NetworkError e);

  asio::ip::tcp::socket socket_;
  std::string addr_;
  TimeScale scale_;
  SecureBuffer buf_;  // kTorReadBufferBytes; [begin_, end_) not yet consumed. Wiped: it held the keys Tor sent
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool closed_ = false;  // the port closed its side
  std::optional<NetworkError> fatal_;
  std::vector<SecureString> secrets_;
  std::size_t largest_line_capacity_ = 0;
};

// "Tiempo de espera agotado en el puerto de control de Tor ({})" and
// "Respuesta demasiado larga del puerto de control de Tor ({})", with the control address.
NetworkError tor_timeout_error(std::string_view control_addr);
NetworkError tor_too_long_error(std::string_view control_addr);

// Resolves "host:port" (an IPv6 host in brackets) and connects to each address in turn, each within
// kTorConnectTimeoutSecs. None: "No se pudo conectar al puerto de control de Tor ({}): {}" with the
// address text and the last error.
[[nodiscard]] Task<std::expected<TorControlConnection, NetworkError>> open_tor_control(std::string control_addr,
                                                                                      TimeScale scale = {});

}  // namespace veko
