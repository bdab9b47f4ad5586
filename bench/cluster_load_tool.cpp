// The load generator and meter of bench/cluster_load.sh: four validator processes on loopback,
// transfers submitted through JSON-RPC at a set rate, and what the chain made of them.
//
//   cluster_load_tool --wallet PATH --rpc PORT,PORT,PORT,PORT [--pids PID,...] [--rate N]
//                     [--seconds N] [--threads N] [--max-conns N] [--drain-secs N] [--stall-secs N]
//   (the wallet's password on standard input)
//
// 1. Funding. The wallet (node 1's reward address) spends its mature outputs into one split
//    transaction, whose outputs each fund one fan-out transaction: one input, up to 2,000 outputs to
//    256 ML-DSA-87 keys made here, each output worth one transfer. Everything is signed up front;
//    the split, then the fan-outs, are submitted and awaited until all nodes hold them.
// 2. Pre-signing. One transfer per funded output, built and signed by the builder of `wallet send`
//    (one input, the amount to another of the tool's keys, the change back), on --threads threads.
// 3. Load. Transfer i is due at i / rate seconds and goes to node i mod 4, each on a connection of
//    its own from a loopback source address of its own; at most --max-conns connections are open
//    per node (a due transfer waits for a free one: the lag shows in the achieved rate).
// 4. Metering. One thread per node asks for its height every 100 ms and reads each new block's
//    transaction ids; a transfer is final when its block has been seen on every node, and its
//    latency runs from the start of its submission to that moment. The run ends once every
//    accepted transfer is final, or when no transfer has become final for --stall-secs (120) after
//    the last submission, or --drain-secs (600) after it. With --pids it also reports each node's
//    peak memory, bytes written and CPU over the measurement (in cores, from /proc/PID/stat).
//
// Exit status 0 when the run was measured (the figures may fall short of any goal), 1 when it could
// not be (funding failed, the nodes disagree on a block), 2 for a bad command line.

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cluster_load_net.hpp"
#include "common/hex.hpp"
#include "common/secure.hpp"
#include "crypto-hash/hash512.hpp"
#include "crypto-pqc/pqc_keys.hpp"
#include "node/cli/tx_builder.hpp"
#include "node/cli/wallet_send_cmd.hpp"
#include "tx/transaction.hpp"
#include "wallet/keystore.hpp"
#include "wallet/wallet.hpp"

namespace veko::load {
namespace {

using std::chrono::milliseconds;

// Amounts: every funded output pays one transfer of kTransferAmount and its fee, with as much change.
constexpr Amount kTransferAmount{1'000'000'000'000};  // 10^-6 VEKO
// The fee is as large as the amount. kFundedValue is three of them, so each funded output of
// 3·10^12 pays 10^12 to the recipient, 10^12 in fee and 10^12 back as change.
constexpr Amount kTransferFee{1'000'000'000'000};
constexpr u128 kFundedValue = 3 * kTransferAmount.brenmar;
constexpr Amount kFanoutFee{1'000'000'000'000'000};  // 0.001 VEKO, as `wallet send` pays
constexpr std::size_t kKeys = 256;
// Outputs per fan-out: about 170 KB per transaction, so a 4 MiB block carries some twenty of them.
constexpr std::size_t kOutputsPerFanout = 2'000;
// A fan-out whose encoding is longer than this stops the run before anything is sent. 2,000
// outputs at about 170 KB stay well under it.
constexpr std::uint64_t kMaxFanoutBytes = 512 * 1024;
// The period of the block watchers' rounds, of the submitter's tick and of the wait loops.
constexpr auto kPollEvery = milliseconds(100);
constexpr auto kCallLimit = milliseconds(30'000);
// A transfer connection still open after this long is ended by expire as timed out.
constexpr auto kSubmitLimit = std::chrono::seconds(60);

// The defaults give 1,250 × 60 = 75,000 transfers. ports has one RPC port per node, and pids is
// only used for the /proc figures.
struct Options {
  std::string wallet;
  std::vector<std::uint16_t> ports;
  std::vector<int> pids;
  std::uint32_t rate = 1'250;
  std::uint32_t seconds = 60;
  unsigned threads = 3;
  std::uint32_t max_conns = 200;
  std::uint32_t drain_secs = 600;
  std::uint32_t stall_secs = 120;
};

// Exit status 2 marks a bad command line, as distinct from a failed run.
[[noreturn]] void usage(std::string_view why) {
  fmt::print(stderr, "cluster_load_tool: {}\n", why);
  fmt::print(stderr,
             "uso: cluster_load_tool --wallet RUTA --rpc PUERTO,PUERTO,... [--pids PID,...] [--rate N] [--seconds N]\n"
             "                       [--threads N] [--max-conns N] [--drain-secs N] [--stall-secs N]\n"
             "                       (contraseña por la entrada estándar)\n");
  std::exit(2);
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

template <typename T>
std::vector<T> number_list(std::string_view text, std::string_view what) {
  std::vector<T> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    auto v = number<T>(text.substr(0, comma));
    if (!v) usage(fmt::format("{} ilegible", what));
    out.push_back(*v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so a last argument with nothing after it is an error.
    if (i + 1 >= argc) usage(fmt::format("falta el valor de {}", arg));
    const std::string_view value = argv[++i];
    auto positive = [&](std::uint32_t& out) {
      auto v = number<std::uint32_t>(value);
      if (!v || *v == 0) usage(fmt::format("{} necesita un entero positivo", arg));
      out = *v;
    };
    if (arg == "--wallet") {
      o.wallet = value;
    } else if (arg == "--rpc") {
      o.ports = number_list<std::uint16_t>(value, "--rpc");
    } else if (arg == "--pids") {
      o.pids = number_list<int>(value, "--pids");
    } else if (arg == "--rate") {
      positive(o.rate);
    } else if (arg == "--seconds") {
      positive(o.seconds);
    } else if (arg == "--threads") {
      // Parsed as uint32 like the others, so zero is refused, then stored as unsigned.
      std::uint32_t t = 0;
      positive(t);
      o.threads = t;
    } else if (arg == "--max-conns") {
      positive(o.max_conns);
    } else if (arg == "--drain-secs") {
      positive(o.drain_secs);
    } else if (arg == "--stall-secs") {
      positive(o.stall_secs);
    } else {
      usage(fmt::format("opción desconocida {}", arg));
    }
  }
  if (o.wallet.empty()) usage("falta --wallet");
  if (o.ports.empty() || o.ports.size() > 16) usage("--rpc necesita de 1 a 16 puertos");
  // Caps the number of transfers, which sizes the pre-signed vector, the submission records and
  // the tracker's arrays. The product is taken in 64 bits so it cannot wrap.
  if (std::uint64_t{o.rate} * o.seconds > 2'000'000) usage("--rate por --seconds no puede pasar de 2.000.000 transferencias");
  return o;
}

// Stops the block watchers once they run, so that no thread is left inside a call while the
// process exits.
std::function<void()> g_before_exit;

// The hook is taken out before it runs, so it runs at most once. Exit status 1 marks a run that
// could not be measured.
[[noreturn]] void fail(std::string_view why) {
  fmt::print(stderr, "FALLO: {}\n", why);
  if (g_before_exit) std::exchange(g_before_exit, nullptr)();
  std::exit(1);
}

// Flushes each line, so progress appears at once even when standard output is a pipe or a file.
void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

template <typename... Args>
void sayf(fmt::format_string<Args...> f, Args&&... args) {
  say(fmt::format(f, std::forward<Args>(args)...));
}

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct HashKey {
  // Uses the first sizeof(size_t) bytes of the hash as the bucket hash.
  std::size_t operator()(const Hash512& h) const {
    std::size_t v = 0;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// ------------------------------------------------------------------------------------------------
// Keys and signing

UnlockedWallet make_key() {
  // A fresh random key on every run; its address is hash512 of the public key, the way the wallet
  // fields are filled here.
  auto pair = MlDsa87KeyPair::generate();
  if (!pair) fail(fmt::format("generación de clave ML-DSA-87: {}", pair.error().message()));
  UnlockedWallet w;
  w.public_key = pair->public_key().to_bytes();
  w.secret_key = SecureBuffer(pair->secret_key().bytes());
  w.address = hash512(w.public_key);
  w.scheme = kWalletSchemeMlDsa87;
  return w;
}

TxOutput pay(u128 value, const Hash512& to) {
  TxOutput o;
  o.amount = Amount(value);
  o.recipient = to;
  return o;
}

// Spends `inputs` (all of `wallet`'s) into `outputs`, signing each input over its signature hash the
// way the transfer builder does; the fee is what the outputs leave.
Transaction sign_spend(const UnlockedWallet& wallet, std::span<const WalletUtxo> inputs, std::vector<TxOutput> outputs) {
  // Every input carries the wallet's public key, so all of `inputs` must belong to that one
  // wallet.
  std::vector<TxInput> ins;
  for (const WalletUtxo& u : inputs) {
    TxInput& in = ins.emplace_back();
    in.prev_tx_id = u.tx_id;
    in.output_index = u.index;
    in.public_key = wallet.public_key;
    in.sequence = kTransferSequence;
  }
  // Signing has to wait until every input and output is in place, because each digest is taken
  // over the whole input and output lists.
  for (std::size_t i = 0; i < ins.size(); ++i) {
    // The 0 is the same value passed to create_transparent below, so the digest matches the
    // transaction that is built.
    auto digest = tx_sighash(kTransferVersion, ins, outputs, 0, i);
    if (!digest) fail(fmt::format("sighash: {}", digest.error().message()));
    auto signature = wallet_sign(wallet, digest->span());
    if (!signature) fail(fmt::format("firma: {}", signature.error().message()));
    ins[i].signature = std::move(*signature);
  }
  auto tx = Transaction::create_transparent(kTransferVersion, std::move(ins), std::move(outputs), 0);
  if (!tx) fail(fmt::format("transacción: {}", tx.error().message()));
  return std::move(*tx);
}

// The encoded bytes are sent as hex. The id is what an accepting reply and the block listings are
// matched against.
struct Signed {
  Bytes bytes;
  Hash512 id;
};

Signed seal(const Transaction& tx) { return Signed{tx.to_bytes(), tx_id(tx)}; }

// ------------------------------------------------------------------------------------------------
// The block watchers: one thread per node.

// What the watchers know about the transactions of interest (transfers and funding), by slot.
class Tracker {
 public:
  // Slot indices are the transfers 0..transfers-1, then the split at `transfers`, then the
  // fan-outs after it. Every slot starts seen by no node and not final (-1). The counters are
  // atomic because every watcher thread updates them while the main thread reads.
  Tracker(std::unordered_map<Hash512, std::uint32_t, HashKey> slots, std::size_t transfers, std::size_t nodes)
      : slots_(std::move(slots)),
        transfers_(transfers),
        nodes_(nodes),
        seen_by_(std::make_unique<std::atomic<std::uint8_t>[]>(slots_.size())),
        final_at_(std::make_unique<std::atomic<std::int64_t>[]>(slots_.size())) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      seen_by_[i] = 0;
      final_at_[i] = -1;
    }
  }

  std::optional<std::uint32_t> slot_of(const Hash512& id) const {
    auto it = slots_.find(id);
    if (it == slots_.end()) return std::nullopt;
    return it->second;
  }
  // One more node holds slot's transaction; the last of them makes it final at `seen`.
  void seen(std::uint32_t slot, std::int64_t seen_us) {
    // fetch_add returns the old count, so only the call that brings it to nodes_ sets the final
    // time. With 4 nodes, that is the fourth watcher to report the slot: it gets 3 back and 3 + 1
    // equals 4.
    if (seen_by_[slot].fetch_add(1) + 1u == nodes_) {
      final_at_[slot] = seen_us;
      // Only transfers count toward final_transfers, which the drain loop compares with the
      // accepted count; funding slots do not.
      if (slot < transfers_) final_transfers_.fetch_add(1);
    }
  }
  bool is_final(std::uint32_t slot) const { return final_at_[slot].load() >= 0; }
  std::int64_t final_at(std::uint32_t slot) const { return final_at_[slot].load(); }
  std::uint64_t final_transfers() const { return final_transfers_.load(); }

 private:
  const std::unordered_map<Hash512, std::uint32_t, HashKey> slots_;
  const std::size_t transfers_;
  const std::size_t nodes_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> seen_by_;
  std::unique_ptr<std::atomic<std::int64_t>[]> final_at_;  // microseconds since the tool's epoch
  std::atomic<std::uint64_t> final_transfers_{0};
};

struct SeenBlock {
  std::uint64_t height = 0;
  // All blocks taken in one round share the time of that round's height reply.
  std::int64_t seen_us = 0;  // the height reply that first showed it committed
  std::string hash;
  std::uint32_t tx_count = 0;  // coinbase included
  std::uint32_t transfers = 0;  // of this run
};

// Pieces of the node's block object, found by the fixed template the node writes.
struct BlockFacts {
  std::string hash;
  std::uint32_t tx_count = 0;
  std::vector<Hash512> ids;
};

// Relies on the node writing these keys verbatim: a 128-hex-digit hash, a decimal count ending in
// a comma, and a transactions array of quoted ids. Any other layout gives nullopt rather than a
// partial result.
std::optional<BlockFacts> read_block(std::string_view body) {
  BlockFacts f;
  constexpr std::string_view kHash = R"("block_hash":")";
  constexpr std::string_view kCount = R"("tx_count":)";
  constexpr std::string_view kTxs = R"("transactions":[)";
  const std::size_t h = body.find(kHash);
  const std::size_t c = body.find(kCount);
  const std::size_t t = body.find(kTxs);
  if (h == std::string_view::npos || c == std::string_view::npos || t == std::string_view::npos) return std::nullopt;
  f.hash = body.substr(h + kHash.size(), 128);
  std::string_view count = body.substr(c + kCount.size());
  count = count.substr(0, count.find(','));
  auto n = number<std::uint32_t>(count);
  if (!n) return std::nullopt;
  f.tx_count = *n;
  std::string_view rest = body.substr(t + kTxs.size());
  // Each entry is a quote, 128 hex digits and a quote, 130 characters in all, optionally followed
  // by a comma. The loop ends at the first character that is not a quote, such as the closing ']'.
  while (!rest.empty() && rest.front() == '"') {
    auto id = Hash512::from_hex(rest.substr(1, 128));
    if (!id || rest.size() < 130 || rest[129] != '"') return std::nullopt;
    f.ids.push_back(*id);
    rest.remove_prefix(130);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  }
  // A listing whose id count differs from tx_count is refused, so a block is never recorded with
  // only some of its transactions.
  if (f.ids.size() != f.tx_count) return std::nullopt;
  return f;
}

// Each Watcher polls one node on its own thread. blocks_, failures_ and last_failure_ belong to
// that thread until stop() joins it. height_ is atomic so it can be read at any time.
class Watcher {
 public:
  Watcher(std::size_t node, std::uint16_t port, Tracker& tracker, SourceAddresses& sources, Clock::time_point epoch,
          std::size_t transfers)
      : node_(node), port_(port), tracker_(tracker), sources_(sources), epoch_(epoch), transfers_(transfers) {}

  // The thread keeps `this`, so a Watcher must stay where it is while the thread runs; run keeps
  // them behind unique_ptr for that reason.
  void start() { thread_ = std::thread([this] { run(); }); }
  // stop_ is checked between calls, so stop can wait up to kCallLimit for a call already in
  // flight.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Only after stop().
  const std::vector<SeenBlock>& blocks() const { return blocks_; }
  std::uint64_t failures() const { return failures_; }
  const std::string& last_failure() const { return last_failure_; }
  std::uint64_t height() const { return height_.load(); }

 private:
  // The first height answered only sets the starting point. After that, each round fetches every
  // block up to the reported height, and a failed fetch leaves `next` in place so the same height
  // is tried again in the next round.
  void run() {
    std::optional<std::uint64_t> next;
    while (!stop_) {
      const auto round = Clock::now();
      if (auto h = ask_height()) {
        const std::int64_t seen_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count();
        height_ = *h;
        if (!next) next = *h + 1;  // blocks from before the tool started are not of interest
        while (*next <= *h && !stop_) {
          if (!take_block(*next, seen_us)) break;
          ++*next;
        }
      }
      // Sleeping until the round's start plus 100 ms keeps the period steady; a round that took
      // longer than that starts the next one at once.
      std::this_thread::sleep_until(round + kPollEvery);
    }
  }

  std::optional<std::uint64_t> ask_height() {
    auto body = call(sources_.next(), port_, "veko_blockNumber", "[]", kCallLimit);
    if (!body) return failed(body.error());
    constexpr std::string_view kResult = R"("result":)";
    const std::size_t at = body->find(kResult);
    if (at == std::string::npos) return failed(fmt::format("veko_blockNumber: {}", *body));
    std::string_view digits = std::string_view(*body).substr(at + kResult.size());
    // Keeps only the digits after "result":. A quoted or hex result leaves no digits, number
    // fails, and the reply counts as a failure.
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    auto h = number<std::uint64_t>(digits);
    if (!h) return failed(fmt::format("veko_blockNumber: {}", *body));
    return h;
  }

  bool take_block(std::uint64_t height, std::int64_t seen_us) {
    auto body = call(sources_.next(), port_, "veko_getBlockByNumber", fmt::format("[{},false]", height), kCallLimit);
    // failed always returns nullopt, so has_value() turns a failure into false and stops the
    // catch-up loop.
    if (!body) return failed(body.error()).has_value();
    auto facts = read_block(*body);
    if (!facts) return failed(fmt::format("bloque #{} ilegible", height)).has_value();
    SeenBlock b{height, seen_us, std::move(facts->hash), facts->tx_count, 0};
    for (const Hash512& id : facts->ids) {
      if (auto slot = tracker_.slot_of(id)) {
        tracker_.seen(*slot, seen_us);
        if (*slot < transfers_) ++b.transfers;
      }
    }
    blocks_.push_back(std::move(b));
    return true;
  }

  std::optional<std::uint64_t> failed(std::string why) {
    ++failures_;
    // Nodes are numbered from 1 in the messages, as in the rest of the report.
    last_failure_ = fmt::format("nodo {}: {}", node_ + 1, why);
    return std::nullopt;
  }

  const std::size_t node_;
  const std::uint16_t port_;
  Tracker& tracker_;
  SourceAddresses& sources_;
  const Clock::time_point epoch_;
  const std::size_t transfers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> height_{0};
  std::thread thread_;
  std::vector<SeenBlock> blocks_;
  std::uint64_t failures_ = 0;
  std::string last_failure_;
};

// ------------------------------------------------------------------------------------------------
// /proc readings

std::optional<std::uint64_t> proc_field(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = std::string_view(line).substr(key.size());
    const std::size_t start = rest.find_first_of("0123456789");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    return number<std::uint64_t>(rest.substr(0, rest.find_first_not_of("0123456789")));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> write_bytes(int pid) { return proc_field(fmt::format("/proc/{}/io", pid), "write_bytes:"); }
// VmHWM is reported in KiB; the report multiplies it by 1024 before printing MiB.
std::optional<std::uint64_t> peak_rss_kib(int pid) { return proc_field(fmt::format("/proc/{}/status", pid), "VmHWM:"); }

// User plus system CPU time a process has used so far, in seconds (fields 14 and 15 of
// /proc/PID/stat, counted after the command name, which may itself hold spaces and parentheses).
std::optional<double> cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The search starts from the last ')', so a name holding spaces or parentheses cannot shift the
  // fields. The first field after it is field 3.
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  std::uint64_t ticks = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k < 14) continue;
    const auto v = number<std::uint64_t>(field);
    if (!v) return std::nullopt;
    // Adds utime (field 14) and stime (field 15). For example, 250 + 50 ticks at a CLK_TCK of 100
    // give 3.0 s.
    ticks += *v;
  }
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(per_second);
}

// CPU time this tool has used so far, in seconds.
double own_cpu_seconds() {
  // RUSAGE_SELF covers every thread of the tool, the watchers included. A failing call counts as
  // 0.
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::optional<double> load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  // The first number in /proc/loadavg is the one-minute load average.
  if (!(in >> one)) return std::nullopt;
  return one;
}

struct LoadSamples {
  std::vector<double> values;
  Clock::time_point last{};
  void sample(Clock::time_point now) {
    // Takes at most one sample a second. `last` starts at the clock's epoch, so the first call
    // always samples.
    if (now - last < std::chrono::seconds(1)) return;
    last = now;
    if (auto v = load_average()) values.push_back(*v);
  }
};

std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

// ------------------------------------------------------------------------------------------------
// Submission: one epoll loop, a connection per transfer.

enum class Outcome : std::uint8_t { kNone, kAccepted, kRefused, kHttpError, kIoError, kTimedOut };

// Times are microseconds since the tool's epoch; -1 means not started or not answered.
struct Submission {
  std::int64_t start_us = -1;
  std::int64_t reply_us = -1;
  Outcome outcome = Outcome::kNone;
};

// A connection first writes `out` (while writing is true), then gathers the reply in `in` until
// the server closes.
struct Conn {
  int fd = -1;
  std::uint32_t transfer = 0;
  std::size_t node = 0;
  bool writing = true;
  std::string out;
  std::size_t sent = 0;
  std::string in;
  Clock::time_point opened;
};

// A refusal text with the identifiers and numbers that differ from one transfer to the next taken
// out, so that equal reasons add up.
std::string reason_of(std::string_view body) {
  constexpr std::string_view kMessage = R"("message":")";
  const std::size_t at = body.find(kMessage);
  std::string_view text = at == std::string_view::npos ? body : body.substr(at + kMessage.size());
  text = text.substr(0, std::min<std::size_t>(text.find('"'), 200));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && hex_digit_value(text[j]) >= 0) ++j;
    if (j - i >= 8) {
      out += "…";
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Sends each transfer on its own connection, all from one thread with one epoll set. Transfers are
// queued per node in round-robin order, each node has its own cap on open connections, and conns_
// is indexed by file descriptor.
class Submitter {
 public:
  Submitter(const Options& o, const std::vector<Signed>& transfers, Clock::time_point epoch, SourceAddresses& sources)
      : o_(o), transfers_(transfers), epoch_(epoch), sources_(sources), subs_(transfers.size()),
        queues_(o.ports.size()), open_(o.ports.size(), 0), peak_open_(o.ports.size(), 0) {}

  // Runs the whole schedule; `tick` is called about every 100 ms with the time.
  template <typename Tick>
  void run(Clock::time_point t0, Tick&& tick) {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) fail("epoll_create1");
    const std::size_t n = transfers_.size();
    const double per_us = static_cast<double>(o_.rate) / 1e6;
    std::size_t next = 0;
    std::size_t open_total = 0;
    auto last_tick = Clock::now();
    std::array<epoll_event, 256> events;
    for (;;) {
      const auto now = Clock::now();
      const double since = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count());
      // Transfer i is due once i ≤ elapsed µs × rate / 10^6. At 1,250/s and 10 ms, 10,000 ×
      // 0.00125 = 12.5, so transfers 0..12 are due, and transfer 0 is due at t0.
      while (next < n && static_cast<double>(next) <= since * per_us) {
        queues_[next % queues_.size()].push_back(static_cast<std::uint32_t>(next));
        ++next;
      }
      for (std::size_t node = 0; node < queues_.size(); ++node) {
        while (open_[node] < o_.max_conns && !queues_[node].empty()) {
          const std::uint32_t t = queues_[node].front();
          queues_[node].pop_front();
          // A start that failed opens no connection, so it does not count toward open_total.
          if (start(t, node)) ++open_total;
        }
      }
      bool queued = false;
      for (const auto& q : queues_) queued = queued || !q.empty();
      // The run ends only when everything has been scheduled, no queue holds a transfer and no
      // connection is still open.
      if (next == n && !queued && open_total == 0) break;

      int wait_ms = 10;
      if (next < n) {
        // Waits at most 10 ms, and less when the next transfer is due sooner, so schedule slips
        // come from the caps rather than from the wait.
        const double due_us = static_cast<double>(next) / per_us - since;
        wait_ms = std::clamp(static_cast<int>(due_us / 1000.0), 0, 10);
      }
      const int got = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), wait_ms);
      for (int i = 0; i < got; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (progress(fd, events[static_cast<std::size_t>(i)].events)) --open_total;
      }
      const auto after = Clock::now();
      // expire and the caller's tick run about every 100 ms, in this loop, between event batches.
      if (after - last_tick >= kPollEvery) {
        last_tick = after;
        open_total -= expire(after);
        tick(after);
      }
    }
    ::close(epfd_);
  }

  const std::vector<Submission>& submissions() const { return subs_; }
  const std::map<std::string, std::uint64_t>& reasons() const { return reasons_; }
  std::uint32_t peak_open(std::size_t node) const { return peak_open_[node]; }
  std::uint64_t started() const { return started_; }
  std::uint64_t accepted() const { return accepted_; }
  std::uint64_t answered() const { return answered_; }
  std::size_t open_now() const {
    std::size_t s = 0;
    for (auto v : open_) s += v;
    return s;
  }

 private:
  std::int64_t us(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::microseconds>(t - epoch_).count();
  }

  // The start time is taken before the connection is opened, so a latency includes connect time. A
  // failed open is still counted as started and answered.
  bool start(std::uint32_t t, std::size_t node) {
    Submission& s = subs_[t];
    const auto now = Clock::now();
    s.start_us = us(now);
    ++started_;
    auto fd = open_connection(sources_.next(), o_.ports[node]);
    if (!fd) {
      finish_without_reply(t, Outcome::kIoError, fd.error());
      return false;
    }
    // conns_ grows to the highest descriptor seen, so the lookup in progress is a plain index.
    if (static_cast<std::size_t>(*fd) >= conns_.size()) conns_.resize(static_cast<std::size_t>(*fd) + 1);
    auto c = std::make_unique<Conn>();
    c->fd = *fd;
    c->transfer = t;
    c->node = node;
    c->opened = now;
    const Signed& tx = transfers_[t];
    c->out = request_text(o_.ports[node], "veko_sendRawTransaction", fmt::format(R"(["{}"])", hex_encode(tx.bytes)));
    epoll_event ev{};
    // The socket is watched for writing first, because a non-blocking connect finishes when it
    // becomes writable.
    ev.events = EPOLLOUT;
    ev.data.fd = *fd;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, *fd, &ev) != 0) fail("epoll_ctl");
    conns_[static_cast<std::size_t>(*fd)] = std::move(c);
    ++open_[node];
    peak_open_[node] = std::max(peak_open_[node], open_[node]);
    return true;
  }

  // True when the connection ended.
  bool progress(int fd, std::uint32_t events) {
    Conn* c = conns_[static_cast<std::size_t>(fd)].get();
    // An event for a descriptor with no connection in conns_ is ignored.
    if (c == nullptr) return false;
    if (c->writing) {
      // An error or hang-up without writability means the connect itself failed.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0 && (events & EPOLLOUT) == 0) return end(*c, Outcome::kIoError, "conexión rechazada");
      while (c->sent < c->out.size()) {
        const ssize_t n = ::send(fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
        // On EAGAIN the rest is sent on the next writability event; `sent` keeps the position.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        if (n < 0) return end(*c, Outcome::kIoError, fmt::format("send: {}", std::strerror(errno)));
        c->sent += static_cast<std::size_t>(n);
      }
      // Frees the request text and switches the socket to read events.
      std::string().swap(c->out);
      c->writing = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) fail("epoll_ctl");
      return false;
    }
    std::array<char, 16 * 1024> buf;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
      if (n < 0) return end(*c, Outcome::kIoError, fmt::format("recv: {}", std::strerror(errno)));
      // End of stream is the whole reply, since the server closes after answering.
      if (n == 0) return answered(*c);
      // Stores at most about 1 MiB of the reply; the bytes beyond it are still read until the
      // close.
      if (c->in.size() < 1 << 20) c->in.append(buf.data(), static_cast<std::size_t>(n));
    }
  }

  bool answered(Conn& c) {
    auto body = reply_body(c.in);
    if (!body) return end(c, Outcome::kHttpError, body.error());
    const std::string want = fmt::format(R"("result":"{}")", transfers_[c.transfer].id.to_hex());
    // Accepted only when the body carries "result":"<this transfer's id>". Any other reply, JSON
    // errors included, counts as a refusal with its reason.
    if (body->find(want) != std::string::npos) return end(c, Outcome::kAccepted, {});
    return end(c, Outcome::kRefused, reason_of(*body));
  }

  // The outcome is recorded and the node's open count lowered before the descriptor is closed and
  // its Conn freed. The return value of true tells the caller to lower open_total.
  bool end(Conn& c, Outcome outcome, std::string reason) {
    Submission& s = subs_[c.transfer];
    s.reply_us = us(Clock::now());
    record(s, outcome, std::move(reason));
    --open_[c.node];
    const int fd = c.fd;
    ::close(fd);  // also leaves the epoll set
    conns_[static_cast<std::size_t>(fd)].reset();
    return true;
  }

  // For a transfer that never had a connection, so open_ stays unchanged.
  void finish_without_reply(std::uint32_t t, Outcome outcome, std::string reason) {
    subs_[t].reply_us = us(Clock::now());
    record(subs_[t], outcome, std::move(reason));
  }

  void record(Submission& s, Outcome outcome, std::string reason) {
    s.outcome = outcome;
    ++answered_;
    if (outcome == Outcome::kAccepted) {
      ++accepted_;
    } else {
      // Equal reason texts add up to one count in the report.
      ++reasons_[std::move(reason)];
    }
  }

  // Ends every connection open for longer than kSubmitLimit. The count it returns is subtracted
  // from open_total by the caller.
  std::size_t expire(Clock::time_point now) {
    std::size_t ended = 0;
    for (auto& c : conns_) {
      if (c && now - c->opened > kSubmitLimit) {
        end(*c, Outcome::kTimedOut, "sin respuesta en 60 s");
        ++ended;
      }
    }
    return ended;
  }

  const Options& o_;
  const std::vector<Signed>& transfers_;
  const Clock::time_point epoch_;
  SourceAddresses& sources_;
  std::vector<Submission> subs_;
  std::vector<std::deque<std::uint32_t>> queues_;
  std::vector<std::uint32_t> open_;
  std::vector<std::uint32_t> peak_open_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::map<std::string, std::uint64_t> reasons_;
  std::uint64_t started_ = 0, accepted_ = 0, answered_ = 0;
  int epfd_ = -1;
};

// ------------------------------------------------------------------------------------------------
// Phases

SecureString read_password() {
  SecureString p;
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') p.push_back(static_cast<char>(c));
  // A line ended by CRLF keeps no trailing carriage return in the password.
  if (!p.empty() && p.view().back() == '\r') p.pop_back();
  return p;
}

// Nearest rank: with 200 values, p 0.99 gives rank ceil(198) = 198, which is sorted[197]. The
// clamp makes p 0 take the first value.
std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

std::string secs(std::int64_t us) { return fmt::format("{:.2f} s", static_cast<double>(us) / 1e6); }

// Waits until every slot is final on all nodes; false after `limit`.
bool wait_final(const Tracker& tracker, std::span<const std::uint32_t> slots, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // Checks every poll period until every slot given is final on all nodes.
  while (Clock::now() < deadline) {
    bool all = true;
    for (std::uint32_t s : slots) all = all && tracker.is_final(s);
    if (all) return true;
    std::this_thread::sleep_for(kPollEvery);
  }
  return false;
}

void submit_or_fail(SourceAddresses& sources, std::uint16_t port, const Signed& tx, std::string_view what) {
  auto body = call(sources.next(), port, "veko_sendRawTransaction", fmt::format(R"(["{}"])", hex_encode(tx.bytes)), kCallLimit);
  if (!body) fail(fmt::format("{}: {}", what, body.error()));
  // Success means the reply mentions the transaction's id anywhere; anything else ends the run
  // with the reply text.
  if (body->find(tx.id.to_hex()) == std::string::npos) fail(fmt::format("{} rechazada: {}", what, *body));
}

// Runs the phases in a fixed order: keys, funding plan, pre-signing, watchers, funding, load,
// drain, report. Returns 1 when two nodes reported different hashes at one height.
int run(const Options& o) {
  const Clock::time_point epoch = Clock::now();
  // Transfers and the watchers' calls come from two separate 127.x ranges, so neither eats into
  // the other's addresses.
  SourceAddresses submit_sources(1);  // 127.1.a.b: transfers
  SourceAddresses watch_sources(2);   // 127.2.a.b: heights, blocks and funding calls
  const std::size_t nodes = o.ports.size();
  // At least 1, since rate and seconds are both positive. This keeps transfers.front() below
  // valid.
  const std::size_t n = std::size_t{o.rate} * o.seconds;

  // --- the reward wallet and the tool's keys
  const SecureString password = read_password();
  auto ks = load_keystore(o.wallet);
  if (!ks) fail(fmt::format("billetera {}: {}", o.wallet, ks.error().message()));
  auto wallet = wallet_unlock(*ks, password.bytes());
  if (!wallet) fail("contraseña de la billetera incorrecta");
  std::vector<UnlockedWallet> keys;
  keys.reserve(kKeys);
  for (std::size_t k = 0; k < kKeys; ++k) keys.push_back(make_key());

  // Asks node 1 only. The listing's order decides which rewards the split spends.
  auto utxo_body = call(watch_sources.next(), o.ports[0], "veko_getUtxos", fmt::format(R"(["{}"])", wallet->address), kCallLimit);
  if (!utxo_body) fail(fmt::format("veko_getUtxos: {}", utxo_body.error()));
  const std::vector<WalletUtxo> rewards = parse_utxo_list(*utxo_body);

  // --- funding plan: split -> fan-outs -> one funded output per transfer
  const std::size_t fanouts = (n + kOutputsPerFanout - 1) / kOutputsPerFanout;
  // The last fan-out takes what is left. For n = 75,000 there are 38 fan-outs, the last with
  // 75,000 − 37 × 2,000 = 1,000 outputs, each worth 3·10^12 plus a fee of 10^15 for the fan-out
  // itself.
  auto fanout_outputs = [&](std::size_t f) { return std::min(kOutputsPerFanout, n - f * kOutputsPerFanout); };
  auto fanout_value = [&](std::size_t f) { return fanout_outputs(f) * kFundedValue + kFanoutFee.brenmar; };
  // Starts from one fan-out fee, which pays the split's own fee.
  u128 split_total = kFanoutFee.brenmar;
  for (std::size_t f = 0; f < fanouts; ++f) split_total += fanout_value(f);
  // The node's order: it lists the rewards that are mature first, so these come before fresh ones.
  std::vector<WalletUtxo> split_inputs;
  u128 covered = 0;
  for (const WalletUtxo& u : rewards) {
    // Takes inputs in the node's order until the total is covered; whatever is over goes back to
    // the wallet as change.
    if (covered >= split_total) break;
    split_inputs.push_back(u);
    covered += u.amount.brenmar;
  }
  if (covered < split_total)
    fail(fmt::format("la billetera tiene {} Brenmar en {} salidas; hacen falta {}", format_u128(covered), rewards.size(),
                     format_u128(split_total)));
  std::vector<TxOutput> split_outputs;
  // Split output f goes to keys[f % 256], the key that signs fan-out f below.
  for (std::size_t f = 0; f < fanouts; ++f) split_outputs.push_back(pay(fanout_value(f), keys[f % kKeys].address));
  if (covered > split_total) split_outputs.push_back(pay(covered - split_total, wallet->address));
  const Signed split = seal(sign_spend(*wallet, split_inputs, std::move(split_outputs)));

  std::vector<Signed> fanout_txs;
  std::vector<WalletUtxo> funded;  // transfer j spends funded[j], owned by keys[j % kKeys]
  funded.reserve(n);
  std::uint64_t fanout_bytes = 0;
  for (std::size_t f = 0; f < fanouts; ++f) {
    // Fan-out f spends split output f, whose value was chosen to cover its outputs and fee
    // exactly.
    const WalletUtxo in{split.id, static_cast<std::uint32_t>(f), Amount(fanout_value(f))};
    std::vector<TxOutput> outs;
    for (std::size_t o2 = 0; o2 < fanout_outputs(f); ++o2)
      outs.push_back(pay(kFundedValue, keys[(f * kOutputsPerFanout + o2) % kKeys].address));
    Transaction tx = sign_spend(keys[f % kKeys], std::span(&in, 1), std::move(outs));
    if (tx.encoded_len() > kMaxFanoutBytes) fail(fmt::format("abanico de {} bytes", tx.encoded_len()));
    fanout_bytes += tx.encoded_len();
    fanout_txs.push_back(seal(tx));
    for (std::size_t o2 = 0; o2 < fanout_outputs(f); ++o2)
      funded.push_back(WalletUtxo{fanout_txs.back().id, static_cast<std::uint32_t>(o2), Amount(kFundedValue)});
  }

  // --- pre-signing, on o.threads threads
  sayf(">> Firmando por adelantado {} transferencias ML-DSA-87 ({} hilos)...", n, o.threads);
  std::vector<Signed> transfers(n);
  {
    const auto t = Clock::now();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> bad{false};
    std::mutex bad_mutex;
    std::string bad_text;
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < o.threads; ++w) {
      workers.emplace_back([&] {
        // Workers take indices from one shared counter, so each transfer is signed once. Each
        // writes only its own transfers[j], and all stop soon after the first failure.
        for (std::size_t j; (j = next.fetch_add(1)) < n && !bad;) {
          const UnlockedWallet& from = keys[j % kKeys];
          // Sends to the next key in turn and builds with the same transfer builder as `wallet
          // send`.
          auto tx = build_transaction(from, std::span(&funded[j], 1), keys[(j + 1) % kKeys].address, kTransferAmount,
                                      kTransferFee);
          if (!tx) {
            std::lock_guard lock(bad_mutex);
            bad_text = tx.error();
            bad = true;
            return;
          }
          transfers[j] = seal(*tx);
        }
      });
    }
    for (auto& w : workers) w.join();
    if (bad) fail(fmt::format("transferencia: {}", bad_text));
    const double took = seconds_between(t, Clock::now());
    sayf("  • {} firmadas en {:.1f} s ({:.0f} por segundo); {} bytes cada una", n, took, static_cast<double>(n) / took,
         transfers.front().bytes.size());
  }

  // --- the watchers, then the funding transactions
  std::unordered_map<Hash512, std::uint32_t, HashKey> slots;
  slots.reserve(n + fanouts + 1);
  // emplace does not overwrite, so a repeated id leaves the map smaller than n + fanouts + 1. The
  // check below catches this.
  for (std::size_t j = 0; j < n; ++j) slots.emplace(transfers[j].id, static_cast<std::uint32_t>(j));
  const auto split_slot = static_cast<std::uint32_t>(n);
  slots.emplace(split.id, split_slot);
  std::vector<std::uint32_t> fanout_slots;
  for (std::size_t f = 0; f < fanouts; ++f) {
    fanout_slots.push_back(static_cast<std::uint32_t>(n + 1 + f));
    slots.emplace(fanout_txs[f].id, fanout_slots.back());
  }
  if (slots.size() != n + fanouts + 1) fail("identificadores de transacción repetidos");
  Tracker tracker(std::move(slots), n, nodes);
  std::vector<std::unique_ptr<Watcher>> watchers;
  for (std::size_t k = 0; k < nodes; ++k) {
    watchers.push_back(std::make_unique<Watcher>(k, o.ports[k], tracker, watch_sources, epoch, n));
    watchers.back()->start();
  }
  auto stop_watchers = [&] {
    for (auto& w : watchers) w->stop();
  };
  // From here on, fail stops the watchers before exiting.
  g_before_exit = stop_watchers;
  // Lets each watcher take its starting height first, so the blocks carrying the funding are after
  // it and are seen.
  std::this_thread::sleep_for(2 * kPollEvery);  // the watchers learn the tips before anything is sent

  sayf(">> Financiación: 1 transacción de reparto y {} de abanico ({:.1f} MiB, hasta {} salidas cada una)", fanouts,
       static_cast<double>(fanout_bytes) / (1024.0 * 1024.0), kOutputsPerFanout);
  const auto fund_start = Clock::now();
  // The split goes to node 1. The fan-outs spend its outputs, so they are sent only once the split
  // is final on every node, and then spread over the nodes in turn.
  submit_or_fail(watch_sources, o.ports[0], split, "la transacción de reparto");
  if (!wait_final(tracker, std::span(&split_slot, 1), std::chrono::seconds(120)))
    fail("la transacción de reparto no se confirmó en todos los nodos en 120 s");
  for (std::size_t f = 0; f < fanouts; ++f)
    submit_or_fail(watch_sources, o.ports[f % nodes], fanout_txs[f], fmt::format("el abanico {}", f + 1));
  if (!wait_final(tracker, fanout_slots, std::chrono::seconds(180)))
    fail("los abanicos no se confirmaron en todos los nodos en 180 s");
  sayf("  • {} salidas financiadas, confirmadas en los {} nodos en {:.1f} s", n, nodes,
       seconds_between(fund_start, Clock::now()));

  // --- the load
  std::vector<std::uint64_t> written_before(o.pids.size(), 0);
  // Baselines taken before the load; a missing write counter counts as 0.
  for (std::size_t k = 0; k < o.pids.size(); ++k) written_before[k] = write_bytes(o.pids[k]).value_or(0);
  std::vector<std::optional<double>> cpu_before(o.pids.size());
  for (std::size_t k = 0; k < o.pids.size(); ++k) cpu_before[k] = cpu_seconds(o.pids[k]);
  const double own_cpu_before = own_cpu_seconds();
  LoadSamples load;
  sayf(">> Carga: {} transferencias/s durante {} s a {} nodos ({} en total), una conexión por transferencia desde",
       o.rate, o.seconds, nodes, n);
  sayf("   127.1.x.y, a lo sumo {} conexiones abiertas por nodo; bloques sondeados cada 100 ms desde 127.2.x.y", o.max_conns);
  Submitter submitter(o, transfers, epoch, submit_sources);
  const auto t0 = Clock::now();
  auto report_every = t0;
  auto progress_line = [&](Clock::time_point now) {
    sayf("  t={:>4.0f} s  enviadas {:>6}  aceptadas {:>6}  rechazadas {:>6}  finales {:>6}  abiertas {:>4}  carga {:.1f}",
         seconds_between(t0, now), submitter.started(), submitter.accepted(), submitter.answered() - submitter.accepted(),
         tracker.final_transfers(), submitter.open_now(), load.values.empty() ? 0.0 : load.values.back());
  };
  // The tick runs on the submitter's thread between event batches, so sampling and progress lines
  // take time away from sending.
  submitter.run(t0, [&](Clock::time_point now) {
    load.sample(now);
    if (now - report_every >= std::chrono::seconds(10)) {
      report_every = now;
      progress_line(now);
    }
  });
  const auto submit_end = Clock::now();
  std::vector<std::optional<double>> cpu_submit_end(o.pids.size());
  for (std::size_t k = 0; k < o.pids.size(); ++k) cpu_submit_end[k] = cpu_seconds(o.pids[k]);
  const double own_cpu_submit_end = own_cpu_seconds();
  // Prints a closing progress line unless the last one is less than a second old.
  if (submit_end - report_every >= std::chrono::seconds(1)) progress_line(submit_end);

  // --- the drain
  {
    std::uint64_t last_final = tracker.final_transfers();
    auto last_change = Clock::now();
    const auto deadline = submit_end + std::chrono::seconds(o.drain_secs);
    // Waits until every accepted transfer is final, or until no transfer has become final for
    // stall_secs, or until drain_secs after the last submission.
    while (tracker.final_transfers() < submitter.accepted()) {
      const auto now = Clock::now();
      if (tracker.final_transfers() != last_final) {
        last_final = tracker.final_transfers();
        last_change = now;
      }
      if (now - last_change > std::chrono::seconds(o.stall_secs) || now > deadline) break;
      load.sample(now);
      if (now - report_every >= std::chrono::seconds(10)) {
        report_every = now;
        progress_line(now);
      }
      std::this_thread::sleep_for(kPollEvery);
    }
  }
  // Three poll periods give each watcher at least one more round before it is stopped.
  std::this_thread::sleep_for(3 * kPollEvery);  // one more look at every node
  stop_watchers();
  // The watchers are already stopped, so a later fail must not stop them again.
  g_before_exit = nullptr;
  const auto end = Clock::now();
  std::vector<std::optional<double>> cpu_end(o.pids.size());
  for (std::size_t k = 0; k < o.pids.size(); ++k) cpu_end[k] = cpu_seconds(o.pids[k]);
  const double own_cpu_end = own_cpu_seconds();
  progress_line(end);

  // --- figures
  const std::int64_t t0_us = std::chrono::duration_cast<std::chrono::microseconds>(t0 - epoch).count();
  // Transfers final by this point count toward the rate "during the load": t0 plus the scheduled
  // seconds.
  const std::int64_t window_end_us = t0_us + std::int64_t{o.seconds} * 1'000'000;
  const auto& subs = submitter.submissions();
  std::vector<std::int64_t> latencies;
  std::uint64_t final_in_window = 0, final_total = 0;
  std::int64_t last_final_us = t0_us;
  for (std::size_t j = 0; j < n; ++j) {
    const std::int64_t f = tracker.final_at(static_cast<std::uint32_t>(j));
    if (f < 0) continue;
    ++final_total;
    if (f <= window_end_us) ++final_in_window;
    last_final_us = std::max(last_final_us, f);
    // Latency runs from the start of the submission to the moment the last node showed the block.
    if (subs[j].start_us >= 0) latencies.push_back(f - subs[j].start_us);
  }
  std::sort(latencies.begin(), latencies.end());

  say("");
  say("[Resultados]");
  const double submit_secs = seconds_between(t0, submit_end);
  sayf("  Envío:            {} de {} transferencias en {:.1f} s ({:.0f}/s; objetivo {}/s); aceptadas {}, rechazadas {}",
       submitter.started(), n, submit_secs, static_cast<double>(submitter.started()) / submit_secs, o.rate,
       submitter.accepted(), submitter.answered() - submitter.accepted());
  for (const auto& [reason, count] : submitter.reasons()) sayf("      {:>6} × {}", count, reason);
  {
    std::string peaks;
    for (std::size_t k = 0; k < nodes; ++k) peaks += fmt::format("{}{}", k == 0 ? "" : " / ", submitter.peak_open(k));
    sayf("  Conexiones:       máximo abiertas por nodo {}", peaks);
  }
  sayf("  Confirmadas:      {:.0f} transferencias/s en los {} s de carga ({} finales en la ventana)",
       static_cast<double>(final_in_window) / o.seconds, o.seconds, final_in_window);
  // The drain rate divides every final transfer by the time from t0 to the last of them.
  const double drain_secs = static_cast<double>(last_final_us - t0_us) / 1e6;
  sayf("                    {:.0f} transferencias/s hasta vaciar la cola ({} finales en {:.1f} s){}",
       drain_secs > 0 ? static_cast<double>(final_total) / drain_secs : 0.0, final_total, drain_secs,
       final_total < submitter.accepted() ? fmt::format("; {} aceptadas sin confirmar", submitter.accepted() - final_total)
                                         : std::string());
  sayf("  Finalidad:        p50 {}  p99 {}  máx {}  (del envío al bloque visto en los {} nodos; {} transferencias)",
       secs(percentile(latencies, 0.50)), secs(percentile(latencies, 0.99)),
       secs(latencies.empty() ? 0 : latencies.back()), nodes, latencies.size());

  // Blocks as node 1 committed them, from the first that holds a transfer to the last.
  const auto& blocks = watchers[0]->blocks();
  {
    std::size_t during = 0;
    std::uint64_t regular = 0;
    // The longest time node 1 went without a new block, from the start of the load to the end.
    std::int64_t previous = t0_us, longest_gap = 0;
    for (const SeenBlock& b : blocks) {
      // Only blocks node 1 saw after t0 count. tx_count − 1 leaves out the coinbase.
      if (b.seen_us < t0_us) continue;
      ++during;
      regular += b.tx_count - 1;
      longest_gap = std::max(longest_gap, b.seen_us - previous);
      previous = b.seen_us;
    }
    const std::int64_t end_us = std::chrono::duration_cast<std::chrono::microseconds>(end - epoch).count();
    // The time from the last block to the end of the measurement counts as a gap too.
    longest_gap = std::max(longest_gap, end_us - previous);
    sayf("  Cadena:           {} bloques confirmados en el nodo 1 durante la medida (altura final #{}), {} transacciones;",
         during, blocks.empty() ? 0 : blocks.back().height, regular);
    sayf("                    la mayor pausa sin bloque nuevo duró {}", secs(longest_gap));
  }
  // first stays at blocks.size() when no block held a transfer, and then the block summary is
  // skipped.
  std::size_t first = blocks.size(), last = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].transfers == 0) continue;
    first = std::min(first, b);
    last = b;
  }
  if (first < blocks.size()) {
    std::uint64_t empty = 0, sum = 0, most = 0, regular = 0;
    std::string sequence;
    for (std::size_t b = first; b <= last; ++b) {
      sum += blocks[b].transfers;
      most = std::max<std::uint64_t>(most, blocks[b].transfers);
      regular += blocks[b].tx_count - 1;
      if (blocks[b].tx_count <= 1) ++empty;
      // Lists the transfer counts of at most the first 40 blocks of the range.
      if (b - first < 40) sequence += fmt::format(" {}", blocks[b].transfers);
    }
    const std::size_t count = last - first + 1;
    const double span = static_cast<double>(blocks[last].seen_us - blocks[first].seen_us) / 1e6;
    sayf("  Bloques:          {} (#{} a #{}) en {:.1f} s; {:.1f} transferencias por bloque (máx {}); {} vacíos",
         count, blocks[first].height, blocks[last].height, span, static_cast<double>(sum) / static_cast<double>(count), most,
         empty);
    sayf("                    transferencias por bloque, los primeros {}:{}", std::min<std::size_t>(count, 40), sequence);
    // Transactions in the range that were not this run's transfers.
    if (regular != sum) sayf("                    (más {} transacciones ajenas a la carga)", regular - sum);
  }

  // Every height that two nodes both saw must carry one hash.
  std::map<std::uint64_t, std::string> hash_at;
  std::uint64_t compared = 0;
  bool split_brain = false;
  // The first hash seen at a height is kept, and every later sighting at that height, from any
  // watcher, is compared with it.
  for (auto& w : watchers) {
    for (const SeenBlock& b : w->blocks()) {
      auto [it, fresh] = hash_at.emplace(b.height, b.hash);
      if (!fresh) {
        ++compared;
        if (it->second != b.hash) split_brain = true;
      }
    }
  }
  sayf("  Coherencia:       {} comparaciones de hash entre nodos a igual altura{}", compared,
       split_brain ? ": ¡DISTINTOS!" : ", todas iguales");
  for (std::size_t k = 0; k < nodes; ++k) {
    if (watchers[k]->failures() > 0)
      sayf("  Sondeo:           {} consultas fallidas; la última: {}", watchers[k]->failures(), watchers[k]->last_failure());
  }

  for (std::size_t k = 0; k < o.pids.size(); ++k) {
    const auto hwm = peak_rss_kib(o.pids[k]);
    const auto written = write_bytes(o.pids[k]);
    sayf("  Nodo {} (pid {}):  memoria residente máxima (VmHWM) {}; escrito {} en total, {} desde el inicio de la carga", k + 1,
         o.pids[k], hwm ? mib(*hwm * 1024) : std::string("?"), written ? mib(*written) : std::string("?"),
         written ? mib(*written - std::min(*written, written_before[k])) : std::string("?"));
  }
  // CPU in cores (CPU seconds used over the seconds elapsed), while transfers were submitted and
  // while the backlog drained.
  {
    auto cores = [&](const std::vector<std::optional<double>>& from, const std::vector<std::optional<double>>& to,
                     double own_from, double own_to, Clock::time_point a, Clock::time_point b) {
      // CPU seconds over elapsed seconds, with the span at least 1 ms. A node with a missing
      // reading shows "?", and the total is then marked as a lower bound.
      const double span = std::max(seconds_between(a, b), 1e-3);
      std::string per_node;
      double total = 0;
      bool all = true;
      for (std::size_t k = 0; k < from.size(); ++k) {
        if (k > 0) per_node += " / ";
        if (!from[k] || !to[k]) {
          all = false;
          per_node += "?";
          continue;
        }
        total += (*to[k] - *from[k]) / span;
        per_node += fmt::format("{:.2f}", (*to[k] - *from[k]) / span);
      }
      return fmt::format("nodos {} ({}{:.2f} en total), esta herramienta {:.2f}", per_node, all ? "" : "al menos ", total,
                         (own_to - own_from) / span);
    };
    if (!o.pids.empty()) {
      sayf("  CPU (núcleos):    durante el envío: {}",
           cores(cpu_before, cpu_submit_end, own_cpu_before, own_cpu_submit_end, t0, submit_end));
      sayf("                    hasta vaciar la cola: {}",
           cores(cpu_submit_end, cpu_end, own_cpu_submit_end, own_cpu_end, submit_end, end));
    }
  }
  if (!load.values.empty()) {
    double sum = 0, most = 0;
    for (double v : load.values) {
      sum += v;
      most = std::max(most, v);
    }
    sayf("  Carga media (1 min) durante la medida: inicio {:.1f}, media {:.1f}, máxima {:.1f} ({} núcleos)",
         load.values.front(), sum / static_cast<double>(load.values.size()), most, std::thread::hardware_concurrency());
  }
  sayf("  Duración de la medida: {:.1f} s", seconds_between(t0, end));
  // Differing hashes make the run fail even though everything else was measured.
  return split_brain ? 1 : 0;
}

}  // namespace
}  // namespace veko::load

int main(int argc, char** argv) {
  const auto options = veko::load::parse_options(argc, argv);
  return veko::load::run(options);
}
