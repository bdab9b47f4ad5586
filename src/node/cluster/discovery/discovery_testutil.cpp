/*
 * Starts and drives the helpers that the seed-directory tests talk to. These are child processes
 * for the Python fake seed directory, microsocks and openssl, an in-thread SOCKS5 proxy that plays
 * one scripted connection, and a test certificate authority built once per process. FakeSeed and
 * the script share one folder: routes go in as a JSON file that is rewritten whole, requests come
 * back as hex lines in a log file, and the port is the first line the script prints.
 * ScriptedProxy's thread fills the recorded fields, and every accessor joins that thread before
 * reading them, so a test sees them only once the exchange has ended.
 */
#include "node/cluster/discovery/discovery_testutil.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "common/hex.hpp"

namespace veko::testing {
namespace {

// Set by test_ca and read by the exit handler, so the folder outlives every test but not the
// process.
std::filesystem::path g_ca_dir;  // removed at exit

// Errors go into ec and are dropped, because this runs during exit, where a thrown exception would
// end the process.
void remove_ca_dir() {
  std::error_code ec;
  if (!g_ca_dir.empty()) std::filesystem::remove_all(g_ca_dir, ec);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Debian's interpreter (scripts/deps.sh) when present: a version manager's shim on PATH can cost a
// second per start.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Built from VEKO_SOURCE_DIR, so the script is found whatever the working directory of the test
// run.
std::string seed_script() {
  return std::string(VEKO_SOURCE_DIR) + "/tests/e2e/fakes/fake_seed.py";
}

// Reads exactly n bytes (fewer at the end of the stream or a time-out).
std::string read_n(int fd, std::size_t n) {
  std::string out;
  char buf[512];
  while (out.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    // A time-out comes from an SO_RCVTIMEO set by the caller: recv then fails, and the loop stops
    // with what it has.
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

}  // namespace

// The child's output is discarded and only its exit status counts; wait() returns once the child
// has ended.
bool run_program(const std::vector<std::string>& argv) {
  ChildProcess p(argv, ChildProcess::Output::kDiscard);  // its chatter stays out of the test output
  return p.wait() == 0;
}

// The reason phrase is always X. Example: status 200, body "ok" and no extra headers give
// "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok".
std::string http_reply(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\n", status);
  out += extra_headers;
  // This is a plain substring search, so any extra header text containing the word suppresses the
  // length, which lets a test write a chunked reply by hand.
  if (extra_headers.find("Transfer-Encoding") == std::string_view::npos)
    out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

FakeSeed::FakeSeed(const std::filesystem::path& dir, std::vector<SeedRoute> routes,
                   std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls)
    : dir_(dir), tls_(tls.has_value()) {
  // The routes file exists before the script starts, because its path is passed on the command
  // line.
  std::filesystem::create_directories(dir_);
  set_routes(routes);
  // Opening with truncation empties any log left in a reused folder, so requests() reports only
  // this server's requests.
  std::ofstream(dir_ / "log.jsonl").close();
  std::vector<std::string> argv{python(), seed_script(), "--routes", (dir_ / "routes.json").string(), "--log",
                                (dir_ / "log.jsonl").string()};
  if (tls) {
    argv.push_back("--tls");
    argv.push_back(tls->first.string());
    argv.push_back(tls->second.string());
  }
  // Output is captured because the script's first line is its listening port.
  process_.emplace(argv, ChildProcess::Output::kCapture);
  // Allows 20 s for the interpreter to start; a missing or empty line throws, which fails the test
  // that built the fixture.
  const std::string line = process_->read_line(std::chrono::seconds(20)).value_or("");
  if (line.empty()) throw std::runtime_error("la semilla de prueba no arrancó");
  // stoi throws on a line that is not a number.
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

std::string FakeSeed::url(std::string_view path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port_, path);
}

void FakeSeed::set_routes(const std::vector<SeedRoute>& routes) {
  std::string json = "{";
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const SeedRoute& r = routes[i];
    if (i > 0) json += ",";
    // Each route becomes one JSON member keyed by its path, with head and tail hex-encoded so that
    // any bytes survive the JSON. Example: path "/x" with head "ab" gives
    // "/x":{"head":"6162","fill":0,...}.
    json += fmt::format(R"("{}":{{"head":"{}","fill":{},"tail":"{}","trickle_ms":{},"hold":{}}})", r.path,
                        hex_encode(as_bytes(r.head)), r.fill, hex_encode(as_bytes(r.tail)), r.trickle_ms,
                        r.hold ? "true" : "false");
  }
  json += "}";
  // Replaced by rename, so the server never reads half a file.
  const auto tmp = dir_ / "routes.json.tmp";
  std::ofstream(tmp, std::ios::binary) << json;
  std::filesystem::rename(tmp, dir_ / "routes.json");
}

std::vector<std::string> FakeSeed::requests() const {
  std::vector<std::string> out;
  std::istringstream lines(slurp(dir_ / "log.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    // A request is taken from the text between the first ': "' and the last quote on the line,
    // decoded from hex.
    const std::size_t a = line.find(": \"");
    const std::size_t b = line.rfind('"');
    // A line without that shape, like a line with bad hex below, still yields an empty entry, so
    // positions in the vector keep following the order of the requests.
    if (a == std::string::npos || b <= a + 3) {
      out.emplace_back();
      continue;
    }
    auto bytes = hex_decode(line.substr(a + 3, b - a - 3));
    out.emplace_back(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  }
  return out;
}

// The port is chosen before microsocks starts, because it has to be given on the command line.
Microsocks::Microsocks() {
  port_ = free_loopback_port();
  process_.emplace(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)},
                   ChildProcess::Output::kDiscard);
  // Polls up to 500 times, 10 ms apart (about 5 s), until a connection succeeds; otherwise it
  // throws.
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_loopback(port_);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("microsocks no aceptó conexiones");
}

// Binds to port 0 and reads back the port the kernel chose with getsockname; serve accepts only
// one connection.
ScriptedProxy::ScriptedProxy(Script script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("proxy de prueba");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// shutdown on the listening socket wakes a serve thread still blocked in accept4, which then
// returns an error, so join cannot hang when no client ever came.
ScriptedProxy::~ScriptedProxy() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  join();
  ::close(listen_fd_);
}

void ScriptedProxy::join() {
  if (thread_.joinable()) thread_.join();
}

void ScriptedProxy::serve() {
  // Only the first connection is served; any later one stays in the backlog until the socket
  // closes.
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // A 5 s receive time-out bounds every read_n and recv below, so a client that falls silent still
  // lets the thread end.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // Exactly three bytes are read: the size of a greeting that offers one method.
  greeting_ = read_n(fd, 3);
  ::send(fd, script_.method_reply.data(), script_.method_reply.size(), MSG_NOSIGNAL);
  // Only the default method reply goes on to CONNECT; any other scripted reply ends the exchange
  // right after it is sent.
  if (script_.method_reply == std::string("\x05\x00", 2)) {
    connect_ = read_n(fd, 5);
    // The fifth byte is read as a name length, and that many bytes plus two port bytes follow.
    // Example: a length of 9 reads 11 more bytes.
    if (connect_.size() == 5) connect_ += read_n(fd, static_cast<unsigned char>(connect_[4]) + 2u);
    ::send(fd, script_.connect_reply.data(), script_.connect_reply.size(), MSG_NOSIGNAL);
    if (!script_.http_reply.empty()) {
      // Reads until the blank line that ends the headers; any request body after it is not read.
      while (http_.find("\r\n\r\n") == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        http_.append(buf, static_cast<std::size_t>(n));
      }
      ::send(fd, script_.http_reply.data(), script_.http_reply.size(), MSG_NOSIGNAL);
    }
  }
  ::close(fd);
}

// Joining first means the fields written by the thread are complete and visible here.
std::string ScriptedProxy::greeting() {
  join();
  return greeting_;
}
std::string ScriptedProxy::connect_request() {
  join();
  return connect_;
}
std::string ScriptedProxy::http_request() {
  join();
  return http_;
}

const TestCa& test_ca() {
  // A function-local static, built on the first call, thread-safely; if building throws, the next
  // call tries again.
  static const TestCa ca = [] {
    TestCa c;
    // The pid in the folder name keeps test processes running in parallel from sharing a CA
    // folder.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("veko_test_ca_{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    g_ca_dir = dir;
    // Registered before openssl runs, so even a failed build removes the folder at exit.
    std::atexit(remove_ca_dir);
    c.ca_pem = dir / "ca.pem";
    c.server_cert = dir / "server.pem";
    c.server_key = dir / "server.key";
    const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                          "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    // Three steps run in order and stop at the first failure: a self-signed CA, then a server key
    // and request, then that request signed by the CA with the extension file; each certificate is
    // valid for two days.
    const bool ok =
        run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", ca_key.string(), "-out", c.ca_pem.string(), "-days", "2", "-subj", "/CN=veko test CA"}) &&
        run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     c.server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"}) &&
        run_program({"openssl", "x509", "-req", "-in", csr.string(), "-CA", c.ca_pem.string(), "-CAkey",
                     ca_key.string(), "-CAcreateserial", "-out", c.server_cert.string(), "-days", "2", "-extfile",
                     ext.string()});
    if (!ok) throw std::runtime_error("openssl no pudo crear la CA de prueba");
    c.ca_text = slurp(c.ca_pem);
    return c;
  }();
  return ca;
}

// A file that cannot be opened gives a stream with nothing to copy, and the result is an empty
// string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace veko::testing
