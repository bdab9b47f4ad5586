#pragma once
// Peer connections from the handshake on: the hello exchange on both sides, the peer session with
// its writer, inbound message handling, broadcast and relay, and the commands that act on sessions.
//
// Connection life, whichever side dialled:
//
//   key exchange (plain 0x07 / 0x08) -> Handshake / HandshakeAck (sealed) -> peer_session
//     register in the peer map (or MaxPeersReached) -> peer book Connected -> PeerConnected
//     -> writer task (queue + keep-alive Ping) | read loop (one message at a time)
//     -> stop writer -> peer book Disconnected -> remove own map entry -> PeerDisconnected
//   (also when the service removed the entry while the event channel was full: see PeerMapCell)
//
// Hello exchange, in order: initiator Handshake; responder Handshake and HandshakeAck{true, "Handshake
// exitoso"}; initiator HandshakeAck{true, "Conexión saliente confirmada"}. A responder that sees a
// foreign genesis hash answers only HandshakeAck{false, "Hash de Génesis incompatible"} and closes.
// Each failure ends the connection without a log line, an event or a peer-book entry. The exchange is
// anonymous; a peer proves a validator key only by answering a HandshakeChallenge, and that answer
// is not bound to the connection.
//
// Tasks and strands: the handshake and the session run in the connection's own task (spawned by the
// runtime, so on a strand of its own); the session
// spawns its writer on the same strand, so the two never run at once and share the session's state
// without locks. The writer ends the session's read by cancelling the reader's socket (after putting
// its reason into `writer_done`); the session stops the writer by flagging it, waking its wait and
// cancelling a write in progress. Neither uses the runtime's task cancellation.
//
// Waits that one slow peer could otherwise stretch without end:
// - a frame write that makes no progress for the session's read time-out (45 s, 90 s for onion
//   peers) fails the writer with Timeout;
// - a producer waits at most kQueueRoomTimeoutSecs for room in a peer's queue, then drops that peer
//   as DisconnectPeer does and goes on; a message that would take the bytes a peer pins past
//   kPeerQueueByteCap is not queued for that peer at all (peer_queue.hpp).
// Waits that would close a cycle between nodes (a session that stops reading for a full event channel,
// the event loop waiting for room in the command channel, the service loop waiting for a peer's queue
// whose peer does the same) are not made for transaction gossip, which is dropped instead (for one
// peer's queue, or for this node's event loop), and the service loop never waits on the event
// channel: PeerDisconnected for an entry it removed is the session's to report.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "common/async/channel.hpp"
#include "common/async/oneshot.hpp"
#include "common/async/permits.hpp"
#include "common/async/time_scale.hpp"
#include "common/async/wait_node.hpp"
#include "network/message/message.hpp"
#include "network/message/network_error.hpp"
#include "network/service/handle.hpp"
#include "network/service/shared.hpp"
#include "network/transport/connection.hpp"

namespace veko {

inline constexpr std::uint32_t kHandshakeVersion = 1;
inline constexpr std::string_view kAckAcceptedReason = "Handshake exitoso";
inline constexpr std::string_view kAckOutboundReason = "Conexión saliente confirmada";
inline constexpr std::string_view kAckGenesisReason = "Hash de Génesis incompatible";

// Limits of inbound handling.
inline constexpr std::uint64_t kMaxGossipTxBytes = 2'000'000;
inline constexpr std::size_t kMinVoteSignatureBytes = 64;
inline constexpr std::size_t kPeersAnswerLimit = 32;

// The dialling side: key exchange, hello, then the session on the same connection. The first
// handshake failure, else the session's exit reason. `listen_port` is the port this node advertises.
[[nodiscard]] Task<std::expected<void, NetworkError>> outbound_handshake(Connection conn,
                                                                        std::shared_ptr<NetworkShared> shared,
                                                                        std::uint16_t listen_port);

// The accepting side; its 10 s wait for the first frame counts from `task_started`.
[[nodiscard]] Task<std::expected<void, NetworkError>> inbound_handshake(
    Connection conn, std::shared_ptr<NetworkShared> shared, std::uint16_t listen_port,
    std::chrono::steady_clock::time_point task_started);

// One admitted inbound connection: inbound_handshake, result dropped, then the admission permit
// goes back (when `permit` is released).
Task<void> inbound_connection_task(TcpSocket socket, PeerAddr peer, std::shared_ptr<NetworkShared> shared,
                                   std::uint16_t listen_port, std::optional<Permit> permit);

// A connection whose handshake succeeded, both cipher halves installed. Always ends with the reason:
// MaxPeersReached when refused at registration, else why the read loop ended.
[[nodiscard]] Task<NetworkError> peer_session(Connection conn, std::uint64_t peer_height,
                                              std::uint16_t peer_listen_port, std::shared_ptr<NetworkShared> shared);

// The session's read time-out: max(5p, 90) s for 127.128.0.0/16 (onion peers), else max(3p, 45) s,
// saturating.
std::uint64_t session_read_timeout_secs(const PeerAddr& peer, std::uint64_t ping_interval_secs);

// Every connected peer's queue takes the message, one after the other; all of them share one
// encoding, made when the first peer with room in its byte count is reached (never, when none has).
// A peer whose count has no room for it does not get it.
Task<void> broadcast_to_peers(std::shared_ptr<NetworkShared> shared, const NetworkMessage& message);
// The same, except the source peer.
Task<void> relay_to_peers(std::shared_ptr<NetworkShared> shared, PeerAddr source, NetworkMessage message);
// relay_to_peers of a message already encoded. `relay_hold`, when given, is kept alive by every
// queue item of the relay (a share of the node-wide relay budget).
Task<void> relay_encoded(std::shared_ptr<NetworkShared> shared, PeerAddr source, EncodedMessage message,
                         std::shared_ptr<const void> relay_hold = {});

// What happens to one message a session read (shape checks, de-duplication, events, relay, the
// answers to Ping and GetPeers, peer exchange, challenge answers).
// `receive_hold` is the share of the receive budget the message was read under (empty for a small
// one); a commit-reveal list's event keeps it, any other message gives it back on return.
Task<void> handle_inbound_message(NetworkMessage message, PeerAddr sender, std::shared_ptr<NetworkShared> shared,
                                  WeakPeerQueue own_queue, BudgetHold receive_hold = {});

// The writer of one session: queued messages and the keep-alive Ping (sequence 1, 2, ... every
// `ping_interval_secs`, none when 0). Each queued item is released (its bytes given back to the
// peer's count) once it has been written. Its reason goes into `writer_done`.
Task<void> peer_writer_task(ConnectionWriter writer, Receiver<QueuedMessage> queue, std::uint64_t ping_interval_secs,
                            OneShotSender<NetworkError> writer_done, TimeScale scale);

// The commands that act on sessions and shared state, as the service loop carries them out:
// broadcasts (recorded in the seen-cache, then sent to every peer), AddKnownEndpoint, SendTo,
// DisconnectPeer, BanPeer and SetLocalHeight. Connect and ConnectAddr need the dialer: they come back
// untouched for the caller.
[[nodiscard]] Task<std::optional<NetworkCommand>> handle_peer_command(std::shared_ptr<NetworkShared> shared,
                                                                      NetworkCommand command);

// SendTo: a HandshakeChallenge's nonce is recorded for the answer check, a GetPeers request allows
// one PeersList from that peer into the peer book; then the message joins the peer's queue (at most
// kQueueRoomTimeoutSecs of waiting). No peer: dropped.
Task<void> send_to_peer(std::shared_ptr<NetworkShared> shared, PeerAddr peer, NetworkMessage message);

// DisconnectPeer: peer book Disconnected (unless Banned), map entry removed. When an entry was
// removed, its session reports PeerDisconnected as it ends (its queue closes): never waits.
void disconnect_peer(NetworkShared& shared, const PeerAddr& peer);

}  // namespace veko
