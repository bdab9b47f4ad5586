// reconnect-loop SECONDS: one host that reconnects in a loop to start every session with whatever a
// fresh one would get. Each connection sends 8 GetBlocks (50 blocks from height 1, 30 ms apart, so
// that the node's request server keeps up and only the budget can hold answers back), one
// GetStateSnapshot and one HandshakeChallenge, reads for 600 ms, and closes; the next one dials at
// once. Every answer is counted over the whole attack, across its connections, against what the
// host's budget allows from its first request to its last answer counted:
//
//   GetBlocks           8, and 4 more a second
//   GetStateSnapshot    1, and 1 more per 30 s
//   HandshakeChallenge  4, and 1 more a minute
//
// (`tope_*`, bucket_most over the time from the first request sent to the end of the last
// connection's reading: every answer counted was taken in that time). A node
// that keeps buckets per session answers nearly every request instead: 8 GetBlocks and a challenge
// per connection.

#include <cstring>

#include "attacks.hpp"

namespace veko::hostile {
namespace {

constexpr std::uint64_t kBlockRequests = 8;
constexpr auto kRequestGap = 30ms;
constexpr auto kReadFor = 600ms;

}  // namespace

int reconnect_loop(const Target& target, Args args) {
  const auto length = parse_seconds(args[0]);
  if (!length) return 2;
  const auto deadline = Clock::now() + *length;
  const NetworkMessage blocks = M::GetBlocks{1, 50};
  const NetworkMessage snapshot = M::GetStateSnapshot{};
  Summary s;
  std::optional<Clock::time_point> first;
  Clock::time_point counted_to{};
  std::uint32_t nonce = 0;
  while (!stopping(deadline)) {
    auto peer = try_greet(target, target.from);
    if (!peer) {
      s.refused_because(peer.error());
      pause_for(kRedialAfter, deadline);
      continue;
    }
    s.greeted(target.from);
    const auto opened = Clock::now();
    RawReader reader(peer->fd());
    // Bound to the connection and to this tool's side of it, as a real peer's is: the node signs no
    // other challenge.
    Bytes tail(32, 0x52);
    ++nonce;
    std::memcpy(tail.data(), &nonce, sizeof(nonce));
    const NetworkMessage challenge = M::HandshakeChallenge{peer->bound_nonce(tail)};
    std::size_t sent = 0;
    bool cut = false;
    for (std::uint64_t k = 0; k < kBlockRequests + 2 && !cut; ++k) {
      const NetworkMessage& ask = k < kBlockRequests ? blocks : (k == kBlockRequests ? snapshot : challenge);
      if (!first) first = Clock::now();
      if (peer->send_until(ask, Clock::now() + 5s) != WriteEnd::kDone) {
        cut = true;
        break;
      }
      ++sent;
      s.add(k < kBlockRequests ? "solicitudes_bloques" : (k == kBlockRequests ? "solicitudes_instantaneas" : "solicitudes_desafios"), 1);
      if (k + 1 < kBlockRequests) std::this_thread::sleep_for(kRequestGap);
    }
    pause_for(kReadFor, Clock::time_point::max());
    const bool closed = cut || reader.closed();
    const FrameTally& tally = reader.stop();
    counted_to = Clock::now();
    s.add("respuestas_bloques", tally.frames(M::BlocksResponse::kType));
    s.add("respuestas_instantaneas", tally.frames(M::StateSnapshotResponse::kType));
    s.add("respuestas_desafios", tally.frames(M::HandshakeChallengeResponse::kType));
    s.add("bytes_recibidos", tally.bytes());
    if (closed) s.closed_after(ms_between(opened, Clock::now()), sent);
    else s.held(ms_between(opened, Clock::now()));
  }
  const Clock::time_point from = first.value_or(counted_to);
  s.set("duracion_ms", static_cast<std::uint64_t>(std::max<long long>(0, ms_between(from, counted_to))));
  s.set("tope_bloques", bucket_most(8, 250ms, from, counted_to));
  s.set("tope_instantaneas", bucket_most(1, 30s, from, counted_to));
  s.set("tope_desafios", bucket_most(4, 60s, from, counted_to));
  s.print();
  return s.connections() == 0 ? 1 : 0;
}

}  // namespace veko::hostile
