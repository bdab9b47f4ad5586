// slow-reader SECONDS KBITS HEIGHT: not an attack but the honest peer beside one: a full node on a
// slow link (a mobile one, Tor) that catches up. One connection; it asks for the 50 blocks from
// HEIGHT (GetBlocks), reads whatever the node sends at KBITS kilobits a second, and asks again
// each time an answer has come whole; a Ping every kKeepAliveEvery keeps its session from ending
// for silence. It prints "leyendo" once the first answer's header has come (a test starts the
// attack beside it then). Figures: `respuestas` (whole BlocksResponse frames), `respuesta_max_ms`
// (the longest from an answer's header to its end) and `respuesta_max_kib` (the bytes read over it),
// `bytes_leidos`, and `cerrada` (1 when the node closed the connection).

#include <array>

#include "attacks.hpp"

namespace veko::hostile {

int slow_reader(const Target& target, Args args) {
  const auto length = parse_seconds(args[0]);
  const auto kbits = parse_count(args[1], 1'000'000);
  const auto height = parse_count(args[2], 1U << 30);
  if (!length || !kbits || !height) return 2;
  const double bytes_per_sec = *kbits * 1000.0 / 8.0;
  // A small receive buffer: the kernel would otherwise take megabytes off the node's hands at once.
  constexpr int kReceiveBuffer = 64 * 1024;
  const auto deadline = Clock::now() + *length;
  Summary s;
  Peer peer = connect_and_greet(target, target.from, kReceiveBuffer);
  s.greeted(target.from);
  const NetworkMessage ask = M::GetBlocks{*height, 50};
  if (!peer.send(ask)) die("no se pudo pedir bloques");
  s.add("solicitudes", 1);

  constexpr std::uint8_t kAnswer = M::BlocksResponse::kType;
  FrameTally tally;
  std::array<std::uint8_t, 16 * 1024> buf{};
  const auto started = Clock::now();
  auto next_ping = started + kKeepAliveEvery;
  std::uint64_t sequence = 1;
  std::uint64_t read_total = 0;
  std::size_t headers_seen = 0;
  std::size_t answers_seen = 0;
  Clock::time_point answer_began;
  std::uint64_t answer_began_at_byte = 0;
  long long longest_ms = 0;
  std::uint64_t largest = 0;
  bool closed = false;
  while (!stopping(deadline)) {
    const auto now = Clock::now();
    if (now >= next_ping) {
      if (peer.send_until(M::Ping{sequence++}, now + 5s) != WriteEnd::kDone) {
        closed = true;
        break;
      }
      next_ping = now + kKeepAliveEvery;
    }
    // What the link allows by now, in one read of at most the buffer.
    const double allowed = bytes_per_sec * std::chrono::duration<double>(now - started).count() - read_total;
    if (allowed < 1) {
      pause_for(5ms, deadline);
      continue;
    }
    const std::size_t want = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(allowed));
    std::size_t got = 0;
    const ReadEnd end = read_into(peer.fd(), buf.data(), want, Clock::now() + 20ms, nullptr, got);
    if (got > 0) {
      read_total += got;
      tally.feed(buf.data(), got);
    }
    if (end == ReadEnd::kClosed) {
      closed = true;
      break;
    }
    if (tally.headers(kAnswer) > headers_seen) {
      headers_seen = tally.headers(kAnswer);
      answer_began = Clock::now();
      answer_began_at_byte = read_total;
      if (headers_seen == 1) say(fmt::format("leyendo: primera respuesta a los {} ms", ms_between(started, answer_began)));
    }
    if (tally.frames(kAnswer) > answers_seen) {
      answers_seen = tally.frames(kAnswer);
      const long long took = ms_between(answer_began, Clock::now());
      longest_ms = std::max(longest_ms, took);
      largest = std::max(largest, read_total - answer_began_at_byte);
      say(fmt::format("respuesta {} entera en {} ms, {} KiB", answers_seen, took, (read_total - answer_began_at_byte) / 1024));
      if (peer.send_until(ask, Clock::now() + 5s) != WriteEnd::kDone) {
        closed = true;
        break;
      }
      s.add("solicitudes", 1);
    }
  }
  if (closed) s.closed_after(ms_between(started, Clock::now()), s.get("solicitudes"));
  s.set("respuestas", answers_seen);
  s.set("respuesta_max_ms", static_cast<std::uint64_t>(longest_ms));
  s.set("respuesta_max_kib", largest / 1024);
  s.set("bytes_leidos", read_total);
  s.set("cerrada", closed ? 1 : 0);
  s.set("segundos", static_cast<std::uint64_t>(ms_between(started, Clock::now()) / 1000));
  s.print();
  return 0;
}

}  // namespace veko::hostile
