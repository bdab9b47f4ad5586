#pragma once
// The network service: binds the listener, runs the accept loop on its own task, and carries out the
// node's commands one at a time in arrival order (broadcasts, SendTo, Connect/ConnectAddr by spawning
// a dial task, DisconnectPeer, BanPeer, SetLocalHeight, SetCommittee).
//
//   auto [service, handle, events] = NetworkService::create(config, kNetworkChannelCapacity);
//   runtime.spawn(p2p_service_task(std::move(service)));
//
// `run` returns Ok when the last handle is dropped, or Io when the listener cannot be set up; then
// its command receiver is gone and every handle call answers ChannelClosed. The accept loop, dial
// tasks and sessions are tasks of their own and outlive `run`. A caller that must not go on without
// a listener (the daemon) calls `bind` first and learns of a taken port before anything runs.
//
// Accepting: a banned address, no free admission permit (min(2 x max_peers, 65,536)), no slot for a
// newcomer of its kind (peer_map.hpp: a configured validator's address may evict an anonymous peer,
// an anonymous one any but the protected few), or a fifth anonymous connection from one IP address close the
// stream without a byte written. A connection from a configured address is let in uncounted; its
// session takes its address's place once it turns out anonymous (peer_map.hpp, settle_demoted). A failed accept (EMFILE, ENFILE, ENOBUFS, ...)
// does not end the loop: it writes "[P2P Server Error] {}" at most once a second and accepts again
// after 100 ms, doubling to 1 s while failures go on. Only a closed listener ends it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "common/async/channel.hpp"
#include "common/async/permits.hpp"
#include "common/async/time_scale.hpp"
#include "crypto-hash/hash512.hpp"
#include "network/message/network_error.hpp"
#include "network/peer/endpoint.hpp"
#include "network/service/events.hpp"
#include "network/service/handle.hpp"
#include "network/service/shared.hpp"

namespace veko {

// Admission permits never exceed this, however large max_peers is.
inline constexpr std::size_t kMaxAdmissionPermits = 65'536;

struct NetworkConfig {
  PeerAddr listen_addr = SocketAddr::v4({0, 0, 0, 0}, kDefaultPeerPort);
  Hash512 genesis_hash{};
  std::uint64_t initial_height = 0;
  std::uint64_t ping_interval_secs = 15;
  std::size_t max_peers = 50;
  bool tor_only = false;
  // The endpoints the node's configuration names: a session with one of them (dialled there, or
  // from that address with that listen port announced) is a committee member's, until a deadline
  // unless the peer proves a committee key (peer_map.hpp).
  std::vector<std::string> trusted_endpoints;
  // This node's validator identifier (SessionSettings::own_validator_id).
  std::optional<Hash512> own_validator_id;
};

// tor_only keeps the listener off every interface but loopback: a non-loopback listen address
// (IPv4 outside 127/8, IPv6 other than ::1) becomes 127.0.0.1 with the same port.
PeerAddr service_bind_addr(const PeerAddr& listen_addr, bool tor_only);

// min(2 x max_peers, kMaxAdmissionPermits), without overflow.
std::size_t admission_permits(std::size_t max_peers);

class NetworkService {
 public:
  struct Parts;
  // The service, its handle and the event receiver; the command channel and each lane of the event
  // channel (event_lanes.hpp) hold `capacity` entries. `capacity` 0 is a programming error and
  // aborts. `scale` divides the network's waits in tests only.
  static std::tuple<NetworkService, NetworkHandle, NetworkEventReceiver> create(NetworkConfig config,
                                                                              std::size_t capacity,
                                                                              TimeScale scale = {});

  NetworkService(NetworkService&&) noexcept = default;
  NetworkService& operator=(NetworkService&&) noexcept = default;

  // Binds the listener now; `run` then serves on it instead of binding when it starts. Returns the
  // bound address (its port is the one advertised).
  [[nodiscard]] std::expected<PeerAddr, NetworkError> bind(const AsyncExecutor& ex);

  // Binds (unless `bind` did), spawns the accept loop, then serves commands until every handle is gone.
  [[nodiscard]] static Task<std::expected<void, NetworkError>> run(NetworkService service);

  // Called once with the bound address (its port is the one advertised); for tests and the daemon's
  // log. Set before `run`.
  void set_bound_observer(std::function<void(const PeerAddr&)> observer) { on_bound_ = std::move(observer); }
  const std::shared_ptr<NetworkShared>& shared() const { return shared_; }
  const NetworkConfig& config() const { return config_; }

 private:
  NetworkService(NetworkConfig config, std::shared_ptr<NetworkShared> shared, Receiver<NetworkCommand> commands)
      : config_(std::move(config)), shared_(std::move(shared)), command_rx_(std::move(commands)) {}

  NetworkConfig config_;
  std::shared_ptr<NetworkShared> shared_;
  Receiver<NetworkCommand> command_rx_;
  std::function<void(const PeerAddr&)> on_bound_;
  std::optional<asio::ip::tcp::acceptor> listener_;  // bound ahead of `run` by `bind`
};

// The accept loop (see the file comment). `listen_port` is the port advertised in handshakes.
Task<void> p2p_accept_loop(asio::ip::tcp::acceptor listener, std::shared_ptr<NetworkShared> shared,
                           std::shared_ptr<Permits> permits, std::uint16_t listen_port);

// Runs the service; on an error writes "[P2P Server Error] {}" to standard error.
Task<void> p2p_service_task(NetworkService service);
// That line, for a caller that met the error itself (a failed `bind`).
void print_p2p_server_error(const NetworkError& error);

}  // namespace veko
