/*
 * Turns each NetworkHandle call into one NetworkCommand and queues it on the service's command
 * channel; the sender is the handle's only state. The Task-returning methods go through submit,
 * which waits for room and fails only with channel_closed. broadcast_tx, broadcast_tx_except and
 * both try_gossip_checked overloads go through try_submit, which never waits, queues only below
 * half the channel's capacity, and reports false when it did not queue.
 */
#include "network/service/handle.hpp"

#include <algorithm>

namespace veko {

Task<std::expected<void, NetworkError>> NetworkHandle::submit(NetworkCommand command) const {
  // Suspends while the channel is full; a false result means the receiving end has closed, the one
  // error this path reports.
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(NetworkError::channel_closed());
  co_return std::expected<void, NetworkError>{};
}

std::expected<bool, NetworkError> NetworkHandle::try_submit(NetworkCommand command) const {
  // The limit is half the capacity but at least 1. With 1024, a command queues only while fewer
  // than 512 wait. With capacity 1, 1/2 would be 0 and refuse every command, so the floor keeps an
  // empty channel usable.
  auto queued = commands_.try_send_below(std::move(command), std::max<std::size_t>(commands_.capacity() / 2, 1));
  if (queued) return true;
  // Only a closed channel becomes an error; any other refusal (the channel at its limit) is the
  // false the caller may drop or retry.
  if (queued.error().kind == TrySendError<NetworkCommand>::Kind::kClosed) {
    return std::unexpected(NetworkError::channel_closed());
  }
  return false;
}

std::expected<bool, NetworkError> NetworkHandle::broadcast_tx(Transaction tx) const {
  return try_submit(NetworkCommand::BroadcastTx{std::move(tx)});
}

std::expected<bool, NetworkError> NetworkHandle::broadcast_tx_except(Transaction tx,
                                                                     std::optional<PeerAddr> except) const {
  return try_submit(NetworkCommand::BroadcastTx{std::move(tx), except});
}

Task<std::expected<void, NetworkError>> NetworkHandle::broadcast_compact_block(
    BlockHeader header, Transaction coinbase, std::vector<ShortTxId> short_tx_ids) const {
  // Moves header and coinbase into shared_ptrs to const, so BroadcastCompactBlock gets the
  // non-null pointers its fields require.
  return submit(NetworkCommand::BroadcastCompactBlock{std::make_shared<const BlockHeader>(std::move(header)),
                                                      std::make_shared<const Transaction>(std::move(coinbase)),
                                                      std::move(short_tx_ids)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::add_known_endpoint(std::string endpoint) const {
  return submit(NetworkCommand::AddKnownEndpoint{std::move(endpoint)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::broadcast_vote(Vote vote) const {
  return submit(NetworkCommand::BroadcastVote{std::move(vote)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::broadcast_timeout_vote(TimeoutVote vote) const {
  return submit(NetworkCommand::BroadcastTimeoutVote{std::move(vote)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::broadcast_timeout_cert(TimeoutCertificate cert) const {
  return submit(NetworkCommand::BroadcastTimeoutCert{std::move(cert)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::broadcast_qc(QuorumCertificate qc) const {
  return submit(NetworkCommand::BroadcastQc{std::move(qc)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::send_to(PeerAddr peer, NetworkMessage message) const {
  return submit(NetworkCommand::SendTo{peer, std::move(message)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::connect(std::string endpoint) const {
  return submit(NetworkCommand::Connect{std::move(endpoint)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::set_local_height(std::uint64_t height) const {
  return submit(NetworkCommand::SetLocalHeight{height});
}

Task<std::expected<void, NetworkError>> NetworkHandle::gossip_checked(PeerAddr source, bool passed,
                                                                     std::optional<NetworkMessage> relay) const {
  return submit(NetworkCommand::GossipChecked{source, passed, std::move(relay)});
}

Task<std::expected<void, NetworkError>> NetworkHandle::gossip_ignored(PeerAddr source) const {
  // Sets the fourth field: not passed, no relay, ignored true, parts 0, so the service charges the
  // fraction of a junk item kept for ignored gossip rather than a whole one.
  return submit(NetworkCommand::GossipChecked{source, false, std::nullopt, true});
}

std::expected<bool, NetworkError> NetworkHandle::try_gossip_checked(PeerAddr source, bool passed,
                                                                    std::optional<NetworkMessage> relay) const {
  return try_submit(NetworkCommand::GossipChecked{source, passed, std::move(relay)});
}

// Forwards a fully built GossipChecked, so a caller can set ignored or parts, which the
// three-argument overload leaves at their defaults.
std::expected<bool, NetworkError> NetworkHandle::try_gossip_checked(NetworkCommand::GossipChecked checked) const {
  return try_submit(std::move(checked));
}

Task<std::expected<void, NetworkError>> NetworkHandle::set_committee(std::vector<Hash512> validator_ids) const {
  return submit(NetworkCommand::SetCommittee{std::move(validator_ids)});
}

}  // namespace veko
