#include "peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "network/transport/key_exchange.hpp"

namespace veko::hostile {

std::atomic<bool> g_stop{false};

bool stopping(Clock::time_point deadline) { return g_stop.load() || Clock::now() >= deadline; }

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

long long ms_until(Clock::time_point deadline) { return ms_between(Clock::now(), deadline); }

void pause_for(Clock::duration d, Clock::time_point deadline) {
  const auto until = std::min(Clock::now() + d, deadline);
  while (!g_stop.load() && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
  }
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void die(const std::string& what) {
  std::fprintf(stderr, "hostile_peer: %s\n", what.c_str());
  std::exit(1);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Source::text() const {
  if (host == 0) return "127.0.0.1";
  return fmt::format("{}.{}.{}.{}", host >> 24, (host >> 16) & 0xFF, (host >> 8) & 0xFF, host & 0xFF);
}

std::optional<Source> parse_source(std::string_view text) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return std::nullopt;
  const std::uint32_t host = ntohl(a.s_addr);
  // Loopback only: the tests never reach beyond this machine.
  if ((host >> 24) != 127) return std::nullopt;
  return Source{host, 1};
}

std::optional<Fd> dial(std::uint16_t port, Source from, std::optional<int> receive_buffer) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (receive_buffer) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
  if (from.host != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from.host);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      die(fmt::format("no se pudo usar la dirección de origen {}: {}", from.text(), std::strerror(errno)));
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return std::nullopt;
  return fd;
}

WriteEnd write_all(int fd, ByteSpan bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const long long left = ms_until(deadline);
      if (left <= 0 || g_stop.load()) return WriteEnd::kTimeout;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) < 0 && errno != EINTR) return WriteEnd::kClosed;
      continue;
    }
    return WriteEnd::kClosed;
  }
  return WriteEnd::kDone;
}

ReadEnd read_into(int fd, std::uint8_t* out, std::size_t n, Clock::time_point deadline, const std::atomic<bool>* stop,
                  std::size_t& got) {
  got = 0;
  while (got < n) {
    const long long left = ms_until(deadline);
    if (left <= 0 || (stop != nullptr && stop->load())) return ReadEnd::kTimeout;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 200)));
    if (ready < 0 && errno != EINTR) return ReadEnd::kClosed;
    if (ready <= 0) continue;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return ReadEnd::kClosed;
    got += static_cast<std::size_t>(r);
  }
  return ReadEnd::kDone;
}

ReadEnd read_exact(int fd, std::uint8_t* out, std::size_t n, Clock::time_point deadline, const std::atomic<bool>* stop) {
  std::size_t got = 0;
  return read_into(fd, out, n, deadline, stop, got);
}

std::uint64_t bucket_most(std::uint64_t burst, Clock::duration every, Clock::time_point first,
                          Clock::time_point counted_to) {
  if (every == Clock::duration::max() || counted_to <= first) return burst;
  return burst + static_cast<std::uint64_t>((counted_to - first) / every);
}

AnswerPeek::Seen AnswerPeek::look(int fd) {
  std::array<std::uint8_t, 65536> scratch{};
  while (!seen_) {
    if (skip_ > 0) {
      const ssize_t n = ::recv(fd, scratch.data(), std::min(skip_, scratch.size()), MSG_DONTWAIT);
      if (n == 0) return Seen::kClosed;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Seen::kNotYet : Seen::kClosed;
      skip_ -= static_cast<std::size_t>(n);
      continue;
    }
    ByteArray<kFrameHeaderLen> head{};
    const ssize_t n = ::recv(fd, head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Seen::kClosed;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Seen::kNotYet : Seen::kClosed;
    if (static_cast<std::size_t>(n) < head.size()) return Seen::kNotYet;
    auto header = parse_frame_header(head);
    if (!header) die(fmt::format("cabecera ilegible del nodo: {}", header.error().message()));
    if (std::find(types_.begin(), types_.end(), header->type) != types_.end()) {
      seen_ = true;
      break;
    }
    skip_ = kFrameHeaderLen + header->length;
  }
  return Seen::kAnswer;
}

bool node_closed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::size_t wire_size(const NetworkMessage& message) {
  return kFrameHeaderLen + sealed_payload_size(encoded_size(message));
}

// --- Peer -----------------------------------------------------------------------------------------

WriteEnd Peer::send_frame(std::uint8_t type, Bytes payload, Clock::time_point deadline) {
  auto frame = Frame::create(type, std::move(payload));
  if (!frame) die(frame.error().message());
  return write_all(fd(), encode_frame(*frame), deadline);
}

WriteEnd Peer::send_until(const NetworkMessage& message, Clock::time_point deadline) {
  const std::uint8_t type = message_type(message);
  return send_frame(type, SessionCipher::seal(*send_, type, network_message_encode(message)), deadline);
}

std::optional<Frame> Peer::read_frame(Clock::time_point deadline, ReadEnd& end, const std::atomic<bool>* stop) {
  // A read cut short by its deadline keeps the bytes it got (partial_), so that the next read goes on
  // from the same place in the stream rather than from the middle of a frame.
  const auto fill = [&](std::size_t want) {
    const std::size_t had = partial_.size();
    if (had >= want) return ReadEnd::kDone;
    partial_.resize(want);
    std::size_t got = 0;
    const ReadEnd r = read_into(fd(), partial_.data() + had, want - had, deadline, stop, got);
    partial_.resize(had + got);
    return r;
  };
  end = fill(kFrameHeaderLen);
  if (end != ReadEnd::kDone) return std::nullopt;
  auto header = parse_frame_header(ByteSpan(partial_.data(), kFrameHeaderLen));
  if (!header) die(fmt::format("cabecera inválida del nodo: {}", header.error().message()));
  end = fill(kFrameHeaderLen + header->length);
  if (end != ReadEnd::kDone) return std::nullopt;
  received_ += partial_.size();
  Bytes payload(partial_.begin() + kFrameHeaderLen, partial_.end());
  partial_.clear();
  auto frame = Frame::create(header->type, std::move(payload));
  if (!frame || !verify_frame_checksum(*frame, header->checksum)) die("marco corrupto del nodo");
  return std::move(*frame);
}

Bytes Peer::bound_nonce(const Bytes& tail) const {
  const Hash512 prefix = challenge_prefix(*binding_, CipherRole::kInitiator);
  Bytes nonce(prefix.bytes.size() + tail.size());
  std::copy(prefix.bytes.begin(), prefix.bytes.end(), nonce.begin());
  std::copy(tail.begin(), tail.end(), nonce.begin() + static_cast<std::ptrdiff_t>(prefix.bytes.size()));
  return nonce;
}

std::optional<NetworkMessage> Peer::receive(Clock::time_point deadline, ReadEnd& end, const std::atomic<bool>* stop) {
  auto frame = read_frame(deadline, end, stop);
  if (!frame) return std::nullopt;
  auto plain = SessionCipher::open(*recv_, frame->type(), frame->payload());
  if (!plain) die("un mensaje del nodo no se pudo abrir");
  auto message = network_message_decode(frame->type(), *plain);
  if (!message) die(fmt::format("mensaje del nodo ilegible: {}", message.error().message()));
  return std::move(*message);
}

std::optional<std::string> Peer::handshake(const Hash512& genesis) {
  auto keys = ChannelKem::mlkem_keygen();
  if (!keys) die(keys.error().message());
  if (send_frame(kKeyExchangeInitType, keys->encaps_key, Clock::now() + 10s) != WriteEnd::kDone) {
    return "no se pudo enviar la clave ML-KEM";
  }
  ReadEnd end{};
  auto reply = read_frame(Clock::now() + 10s, end);
  if (!reply || reply->type() != kKeyExchangeReplyType) return "el nodo no respondió al intercambio ML-KEM";
  auto secret = ChannelKem::mlkem_decapsulate(keys->decaps_key, reply->payload());
  if (!secret) die(secret.error().message());
  binding_ = session_binding(*secret);
  SessionCipher cipher = SessionCipher::create(*secret, CipherRole::kInitiator);
  send_.emplace(std::move(cipher.send));
  recv_.emplace(std::move(cipher.recv));

  // Listen port 0: nothing for the node to dial back. Height 0: nothing to offer.
  if (send_until(M::Handshake{1, 0, genesis, 0}, Clock::now() + 15s) != WriteEnd::kDone) {
    return "no se pudo enviar Handshake";
  }
  auto hello = receive(Clock::now() + 15s, end);
  const auto* theirs = hello ? hello->get_if<M::Handshake>() : nullptr;
  if (theirs == nullptr) return "el nodo no respondió Handshake (¿génesis distinto?)";
  if (theirs->genesis_hash != genesis) die("el nodo anuncia otro génesis");
  auto ack = receive(Clock::now() + 15s, end);
  const auto* accepted = ack ? ack->get_if<M::HandshakeAck>() : nullptr;
  if (accepted == nullptr || !accepted->accepted) return "el nodo no aceptó el handshake";
  if (send_until(M::HandshakeAck{true, "Conexión saliente confirmada"}, Clock::now() + 15s) != WriteEnd::kDone) {
    return "no se pudo enviar HandshakeAck";
  }
  return std::nullopt;
}

std::expected<Peer, std::string> try_greet(const Target& target, Source from, std::optional<int> receive_buffer) {
  auto fd = dial(target.port, from, receive_buffer);
  if (!fd) return std::unexpected(fmt::format("sin conexión con 127.0.0.1:{} desde {}", target.port, from.text()));
  Peer peer(std::move(*fd));
  if (auto failed = peer.handshake(target.genesis)) return std::unexpected(std::move(*failed));
  return peer;
}

Peer connect_and_greet(const Target& target, Source from, std::optional<int> receive_buffer) {
  auto peer = try_greet(target, from, receive_buffer);
  if (!peer) die(peer.error());
  return std::move(*peer);
}

// --- reading ----------------------------------------------------------------------------------------

void FrameTally::feed(const std::uint8_t* data, std::size_t n) {
  bytes_ += n;
  while (n > 0) {
    if (skip_ > 0) {
      const std::size_t k = std::min(skip_, n);
      skip_ -= k;
      data += k;
      n -= k;
      if (skip_ == 0) ++frames_[type_];
      continue;
    }
    const std::size_t k = std::min(kFrameHeaderLen - filled_, n);
    std::memcpy(head_.data() + filled_, data, k);
    filled_ += k;
    data += k;
    n -= k;
    if (filled_ < kFrameHeaderLen) continue;
    filled_ = 0;
    auto header = parse_frame_header(head_);
    if (!header) die(fmt::format("cabecera inválida del nodo: {}", header.error().message()));
    type_ = header->type;
    ++headers_[type_];
    skip_ = header->length;
    if (skip_ == 0) ++frames_[type_];
  }
}

std::size_t RawReader::frames(std::uint8_t type) const {
  std::lock_guard lock(mu_);
  return tally_.frames(type);
}

const FrameTally& RawReader::stop() {
  if (!stop_.exchange(true)) thread_.join();
  return tally_;
}

void RawReader::run() {
  std::vector<std::uint8_t> chunk(64 * 1024);
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mu_);
    tally_.feed(chunk.data(), static_cast<std::size_t>(got));
  }
  if (!stop_.load()) closed_ = true;
}

void Listener::stop() {
  if (!stop_.exchange(true)) thread_.join();
}

void Listener::run() {
  ReadEnd end{};
  while (auto message = peer_.receive(Clock::time_point::max(), end, &stop_)) on_(*message);
  if (end == ReadEnd::kClosed) closed_ = true;
}

Inbox::~Inbox() {
  stop_ = true;
  thread_.join();
  say(fmt::format("otros mensajes del nodo: {}", others_));
}

bool Inbox::ping_through(std::uint64_t sequence, Clock::duration limit) {
  const auto started = Clock::now();
  if (!peer_.send(M::Ping{sequence})) {
    say("el nodo cerró la conexión antes del Ping");
    return false;
  }
  std::unique_lock lock(mu_);
  const bool ponged = changed_.wait_until(lock, started + limit, [&] { return pong_ >= sequence || closed_; });
  if (ponged && pong_ >= sequence) {
    say(fmt::format("Pong tras {} ms", ms_between(started, Clock::now())));
    return true;
  }
  say(closed_ ? "sin Pong: el nodo cerró la conexión" : "sin Pong a tiempo");
  return false;
}

bool Inbox::wait_block_txs(std::size_t n, Clock::duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return block_txs_ >= n || closed_; }) && block_txs_ >= n;
}

std::size_t Inbox::block_txs() {
  std::lock_guard lock(mu_);
  return block_txs_;
}

std::uint64_t Inbox::committed_floor() {
  std::lock_guard lock(mu_);
  return committed_floor_;
}

bool Inbox::wait_committed(Clock::duration limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return committed_floor_ > 0 || closed_; }) && committed_floor_ > 0;
}

std::optional<Hash512> Inbox::first_tx(Clock::duration limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return tx_.has_value() || closed_; });
  return tx_;
}

// The most entries of one transaction `tx_len` bytes long that one BlockTxsResponse can carry: the
// sealed answer stays within one frame, and within the entries a peer's decoder takes.
std::size_t most_block_txs(std::size_t tx_len) {
  static const std::size_t fixed = encoded_size(M::BlockTxsResponse{});
  return std::min<std::size_t>(kMaxBlockTxsEntries, (kMaxSealedPlaintext - fixed) / (8 + tx_len));
}

void Inbox::run() {
  ReadEnd end{};
  while (auto message = peer_.receive(Clock::time_point::max(), end, &stop_)) {
    std::lock_guard lock(mu_);
    if (const auto* pong = message->get_if<M::Pong>()) {
      pong_ = std::max(pong_, pong->sequence);
    } else if (const auto* g = message->get_if<M::GossipTx>()) {
      if (!tx_) tx_ = tx_id(g->tx);
      ++others_;
    } else if (const auto* qc = message->get_if<M::GossipQc>()) {
      // A certificate for height h commits its parent.
      if (qc->qc.height >= 1) committed_floor_ = std::max(committed_floor_, qc->qc.height - 1);
      ++others_;
    } else if (const auto* b = message->get_if<M::GossipBlock>()) {
      note_proposed(b->block->header().height);
      ++others_;
    } else if (const auto* c = message->get_if<M::GossipCompactBlock>()) {
      note_proposed(c->header->height);
      ++others_;
    } else if (const auto* ask = message->get_if<M::GetBlockTxs>()) {
      say(fmt::format("  <- GetBlockTxs: {} índices", ask->indexes.size()));
    } else if (const auto* r = message->get_if<M::BlockTxsResponse>()) {
      const std::size_t tx_len = r->txs.empty() ? 0 : r->txs.front().tx->encoded_len();
      say(fmt::format("  <- BlockTxsResponse: {} transacciones de {} bytes (caben {} en una respuesta)", r->txs.size(),
                      tx_len, tx_len == 0 ? 0 : most_block_txs(tx_len)));
      ++block_txs_;
    } else {
      ++others_;
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  if (end == ReadEnd::kClosed) say("el nodo cerró la conexión");
  closed_ = true;
  changed_.notify_all();
}

void Inbox::note_proposed(std::uint64_t height) {
  if (height >= 2) committed_floor_ = std::max(committed_floor_, height - 2);
}

// --- figures -------------------------------------------------------------------------------------

void Summary::greeted(Source from) {
  ++connections_;
  ++hosts_[from.host];
}

void Summary::refused_because(const std::string& why) {
  if (++refused_ <= 3) say(fmt::format("conexión rechazada: {}", why));
}

void Summary::closed_after(long long ms, std::size_t sent) {
  held(ms);
  if (++closed_ <= 5) say(fmt::format("el nodo cerró una conexión tras {} ms y {} solicitudes", ms, sent));
}

void Summary::set(std::string key, std::uint64_t value) {
  for (auto& [k, v] : figures_) {
    if (k == key) {
      v = value;
      return;
    }
  }
  figures_.emplace_back(std::move(key), value);
}

void Summary::add(const std::string& key, std::uint64_t value) { set(key, get(key) + value); }

std::uint64_t Summary::get(const std::string& key) const {
  for (const auto& [k, v] : figures_) {
    if (k == key) return v;
  }
  return 0;
}

void Summary::print() const {
  std::string line = fmt::format("resumen: conexiones={} rechazadas={} cerradas={} direcciones={} mas_larga_ms={}",
                                 connections_, refused_, closed_, hosts_.size(), longest_ms_);
  for (const auto& [k, v] : figures_) line += fmt::format(" {}={}", k, v);
  say(line);
}

void flood_session(Peer& peer, Listener& reading, Summary& s, Clock::time_point opened, Clock::time_point deadline,
                   Clock::duration redial, std::uint64_t& sent, std::uint64_t& most,
                   const std::function<NetworkMessage()>& next, const std::function<void()>& each) {
  bool closed = false;
  while (!stopping(deadline) && !reading.closed()) {
    if (each) each();
    const WriteEnd end = peer.send_until(next(), deadline);
    if (end == WriteEnd::kClosed) closed = true;
    if (end != WriteEnd::kDone) break;
    ++sent;
  }
  closed = closed || reading.closed();
  reading.stop();
  if (closed) {
    most = std::max(most, sent);
    s.closed_after(ms_between(opened, Clock::now()), sent);
    pause_for(redial, deadline);
  } else {
    s.held(ms_between(opened, Clock::now()));
  }
}

bool Stalled::closed_by_node() {
  if (node_closed(peer.fd())) return true;
  if (Clock::now() < next_ping) return false;
  next_ping += kKeepAliveEvery;
  return peer.send_until(M::Ping{sequence++}, Clock::now() + 2s) == WriteEnd::kClosed;
}

}  // namespace veko::hostile
