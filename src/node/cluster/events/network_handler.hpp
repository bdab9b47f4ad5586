#pragma once
// The network event handler: turns one event of the network service into consensus work, replies
// to the peer and console lines. The daemon's event loop calls it for one event at a time and
// waits for it to finish before reading the next.
//
// Besides the worker, the handler keeps its state between events in the HandlerState the daemon
// lends it (handler_state.hpp): the known endpoints, a record per connected peer, the compact
// blocks that wait for transactions, the catch-up plan, and the request server that
// answers peers' requests (GetBlocks, GetBlockTxs, GetStateSnapshot, HandshakeChallenge) away
// from the event loop and the worker's lock.
//
// Each new peer is asked for its peer list; the network challenges it itself (its own nonce, bound
// to the session, sent again until answered), so that it learns which validator key the peer holds.
//
// Gossip the node checks goes back to the network as GossipChecked: a vote, certificate or timeout
// once the worker accepted it, a proposal once voted for or adopted (in the form it arrived, compact
// or whole; a held one once released), each then relayed to the other peers and counted as its
// sender's useful work; one that failed its checks (a signature or certificate that does not verify,
// a compact block whose short ids do not make its header's block) counts against the sender as
// junk; a vote, certificate or timeout the worker ignored (late, too far ahead, repeated, naming an
// id of no member this node knows) as ignored gossip, a small part of a junk item
// (network/peer/junk_budget.hpp). A transaction goes through the node's one admission chain and
// outlet (rpc/admission.hpp, tx_outlet.hpp): admitted, it is its sender's useful work and goes on;
// refused, it costs its sender what the refusal says of it. A repeated or refused proposal is
// neither. The lines a peer's input causes
// (refusals, invalid messages, requests, an anonymous peer's connect and disconnect) are bounded per
// peer (peer_lines.hpp).
//
// Catch-up (catch_up.hpp): a node behind its peers never waits for a new connection. A peer that
// announces a greater height at its handshake is asked for a whole batch above the committed height
// (its committed blocks, then the certified ones above them);
// an answer that moved the node asks for the next batch while the peer holds more; a proposal, vote
// or certificate that the worker held, refused or ignored for want of the blocks it stands on (its
// parent, or the branch that places its certifying committee across an election) asks its sender
// for them, spaced per peer and never counted against it as junk; and a node whose committed height stays
// below what a peer announced asks again after a while, whatever event comes. Peers serve their
// committed blocks and then the certified ones above, so a node that missed a proposal, restarted
// or started late catches up to the point where it can vote again.

#include "common/async/runtime.hpp"
#include "common/cell.hpp"
#include "network/service/events.hpp"
#include "network/service/handle.hpp"
#include "node/cluster/events/handler_state.hpp"
#include "node/cluster/events/node_clock.hpp"
#include "node/cluster/worker/consensus_worker.hpp"

namespace veko {

// Never fails: every error is printed or dropped by the branch that meets it. The worker's lock is
// held only around synchronous work, never while a command waits for room in the channel.
Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state);

// The same on the given clock (tests run it on a fake one). The daemon's form uses
// NodeClock::system().
Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state, const NodeClock& clock);

}  // namespace veko
