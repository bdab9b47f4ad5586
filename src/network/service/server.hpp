#pragma once
// Peer connections from the handshake on: the hello exchange on both sides, the peer session with
// its writer, inbound message handling, broadcast and relay, and the commands that act on sessions.
//
// Connection life, whichever side dialled:
//
//   key exchange (plain 0x07 / 0x08) -> Handshake / HandshakeAck (sealed) -> peer_session
//     register a record in the peer map (peer_map.hpp: room, eviction, one session per pair; or
//     refused) -> its challenger (peer_auth.hpp: the challenge and its copies, the standing of a
//     configured address) -> peer book Connected -> PeerConnected
//     -> writer task (two-lane queue, keep-alive Ping, room watch) | read loop (one message at a time)
//     -> stop writer -> peer book Disconnected -> remove own map entry -> PeerDisconnected
//   (also when the service removed the entry while the event channel was full: see PeerMapCell)
//
// Hello exchange, in order: initiator Handshake; responder Handshake and HandshakeAck{true, "Handshake
// exitoso"}; initiator HandshakeAck{true, "Conexión saliente confirmada"}. A responder that sees a
// foreign genesis hash answers only HandshakeAck{false, "Hash de Génesis incompatible"} and closes.
// Each failure ends the connection without a log line, an event or a peer-book entry. A hello frame
// longer than kMaxHelloPayload is refused at its header. The exchange is anonymous; a peer proves a
// validator key only by answering a HandshakeChallenge, which is bound to the connection: its nonce
// starts with the prefix of the connection's binding and of the challenger's role
// (transport/key_exchange.hpp), and a node signs no challenge that is not bound to the session it
// arrived on and to the other end's role.
//
// Tasks and strands: the handshake and the session run in the connection's own task (spawned by the
// runtime, so on a strand of its own); the session spawns its writer on the same strand, so the two
// never run at once and share the session's state without locks. The writer ends the session's read
// by cancelling the reader's socket (after putting its reason into `writer_done`); the session stops
// the writer by flagging it, waking its wait and cancelling a write in progress. Neither uses the
// runtime's task cancellation.
//
// Nothing here waits on another peer: a producer offers a message to a peer's queue and drops it for
// that peer when there is no room (peer_queue.hpp); the peer's own writer disconnects it once its
// queue has stayed full for kQueueRoomTimeoutSecs while it took nothing, not a piece of a message,
// and fails a frame write that makes no progress for
// the session's read time-out (45 s, 90 s for onion peers). The service loop never waits on the
// event channel either: PeerDisconnected for an entry it removed is the session's to report when the
// channel is full. A session waits only on its own event lane (and, for a large frame, for its share
// of a receive budget).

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
#include "network/service/peer_map.hpp"
#include "network/service/shared.hpp"
#include "network/transport/connection.hpp"

namespace veko {

inline constexpr std::uint32_t kHandshakeVersion = 1;
inline constexpr std::string_view kAckAcceptedReason = "Handshake exitoso";
inline constexpr std::string_view kAckOutboundReason = "Conexión saliente confirmada";
inline constexpr std::string_view kAckGenesisReason = "Hash de Génesis incompatible";

// Limits of inbound handling.
inline constexpr std::uint64_t kMaxGossipTxBytes = 2'000'000;
// The shape a gossiped transaction must have before it goes any further: inputs and outputs, not
// coinbase-shaped (a coinbase travels only inside its block), at most kMaxGossipTxBytes encoded.
// Transactions the node takes from outside but not from a peer (the seed directory) meet it too.
[[nodiscard]] bool gossip_tx_shaped(const Transaction& tx);
// A session whose host went past its request buckets (kStrikesToDisconnect drops in a row) reads
// nothing more at once, and ends this long after, or as soon as its writer ends: time for the
// answers to the requests it was granted, which its host paid for, to be made and written. A peer
// flooding requests is cut off before the first answer is ready, and its host's buckets no longer
// refill on reconnecting, so without it a flooder would never see an answer at all.
inline constexpr std::uint64_t kCutOffDrainSecs = 5;
inline constexpr std::size_t kMinVoteSignatureBytes = 64;
inline constexpr std::size_t kPeersAnswerLimit = 32;
// A challenge's nonce: the 64 bytes that bind it to its session and challenger, then at most 64 of
// the challenger's own (the node sends 32). A longer one is neither sent nor signed.
inline constexpr std::size_t kMaxChallengeNonceBytes = 128;

// The dialling side: key exchange, hello, then the session on the same connection. The first
// handshake failure, else the session's exit reason. `listen_port` is the port this node advertises;
// `endpoint` the Connect endpoint text that dialled (nothing for ConnectAddr).
[[nodiscard]] Task<std::expected<void, NetworkError>> outbound_handshake(Connection conn,
                                                                        std::shared_ptr<NetworkShared> shared,
                                                                        std::uint16_t listen_port,
                                                                        std::optional<std::string> endpoint = {});

// The accepting side; its 10 s wait for the first frame counts from `task_started`. `slot`: the
// connection's place in its address's count, kept by the session while it is anonymous.
[[nodiscard]] Task<std::expected<void, NetworkError>> inbound_handshake(
    Connection conn, std::shared_ptr<NetworkShared> shared, std::uint16_t listen_port,
    std::chrono::steady_clock::time_point task_started, std::optional<AddressSlots::Slot> slot = {});

// One admitted inbound connection: inbound_handshake, result dropped, then the admission permit
// goes back (when `permit` is released) and so does the address slot.
Task<void> inbound_connection_task(TcpSocket socket, PeerAddr peer, std::shared_ptr<NetworkShared> shared,
                                   std::uint16_t listen_port, std::optional<Permit> permit,
                                   std::optional<AddressSlots::Slot> slot = {});

// What the peer's Handshake said.
struct PeerHello {
  std::uint64_t height = 0;
  std::uint16_t listen_port = 0;
};
// How the connection came about.
struct SessionOrigin {
  bool outbound = false;
  std::uint16_t own_listen_port = 0;    // the port this node advertised
  std::optional<std::string> endpoint;  // the Connect endpoint text of a dialled session
  std::optional<AddressSlots::Slot> slot;
};

// A connection whose handshake succeeded, both cipher halves installed. Always ends with the reason:
// MaxPeersReached or ConnectionClosed when refused at registration, else why the read loop ended.
[[nodiscard]] Task<NetworkError> peer_session(Connection conn, PeerHello hello, SessionOrigin origin,
                                              std::shared_ptr<NetworkShared> shared);

// The session's read time-out: max(5p, 90) s for 127.128.0.0/16 (onion peers), else max(3p, 45) s,
// saturating.
std::uint64_t session_read_timeout_secs(const PeerAddr& peer, std::uint64_t ping_interval_secs);

// Every connected peer's queue is offered the message, committee sessions first; all of them share
// one encoding, made when the first peer with room in its byte count is reached (never, when none
// has), and the anonymous ones one charge of it to the node-wide pool. A peer with no room for it
// does not get it; nothing waits.
Task<void> broadcast_to_peers(std::shared_ptr<NetworkShared> shared, const NetworkMessage& message);
// The same, except the source peer.
Task<void> relay_to_peers(std::shared_ptr<NetworkShared> shared, PeerAddr source, NetworkMessage message);
// relay_to_peers of a message already encoded. `relay_hold`, when given, is kept alive by every
// queue item of the relay (a share of the node-wide relay budget).
Task<void> relay_encoded(std::shared_ptr<NetworkShared> shared, PeerAddr source, EncodedMessage message,
                         std::shared_ptr<const void> relay_hold = {});

// What happens to one message a session read (request limits, shape checks, de-duplication, events,
// relay, the answers to Ping and GetPeers, peer exchange, challenge answers). `record` is the
// session's. `receive_hold` is the share of a receive budget the message was read under (empty for a
// small one): the event the message makes keeps it until the node has handled that event; a message
// that makes none gives it back on return.
Task<void> handle_inbound_message(NetworkMessage message, std::shared_ptr<SessionRecord> record,
                                  std::shared_ptr<NetworkShared> shared, std::shared_ptr<const void> receive_hold = {});

// The writer of one session: the queue (consensus lane first) and the keep-alive Ping (sequence 1,
// 2, ... every `ping_interval_secs`, none when 0). Each queued item is released (its bytes given back
// to the peer's count) once it has been written. A queue that stays full for kQueueRoomTimeoutSecs
// while the peer takes nothing (every piece of a long message written clears the mark) ends it with
// Timeout. Its reason goes into `writer_done`.
Task<void> peer_writer_task(ConnectionWriter writer, PeerQueueReceiver queue, std::uint64_t ping_interval_secs,
                            OneShotSender<NetworkError> writer_done, TimeScale scale);

// The commands that act on sessions and shared state, as the service loop carries them out:
// broadcasts (recorded in the seen-cache, then offered to every peer), AddKnownEndpoint, SendTo,
// DisconnectPeer, BanPeer, SetLocalHeight, SetCommittee and GossipChecked (useful work, junk or
// ignored gossip of the source session, junk_budget.hpp; a checked item recorded in the seen-cache
// and offered to every other peer). Connect and ConnectAddr need the dialer:
// they come back untouched for the caller. Never waits on a peer or on the event channel.
[[nodiscard]] Task<std::optional<NetworkCommand>> handle_peer_command(std::shared_ptr<NetworkShared> shared,
                                                                      NetworkCommand command);

// SendTo: a HandshakeChallenge's nonce (the caller's random bytes) is bound to the session (its
// binding's prefix for this node's role goes first), kept on the session's record for the answer
// check as its pending challenge (replacing the one the session sent itself, peer_auth.hpp) and put
// at the head of the queue, outside the pool; a GetPeers, GetBlocks,
// GetBlockTxs or GetStateSnapshot is counted as asked of that peer, so that one answer of its kind is
// taken from it; then the message is offered to the peer's queue (for an anonymous peer, charged to
// the node-wide pool). No peer, or no room: dropped.
Task<void> send_to_peer(std::shared_ptr<NetworkShared> shared, PeerAddr peer, NetworkMessage message);

// DisconnectPeer: peer book Disconnected (unless Banned), map entry removed. When an entry was
// removed, PeerDisconnected goes out at once, or its session reports it as it ends: never waits.
void disconnect_peer(NetworkShared& shared, const PeerAddr& peer, const SessionRecord* only = nullptr);

}  // namespace veko
