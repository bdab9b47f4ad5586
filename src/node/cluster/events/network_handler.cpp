#include "node/cluster/events/network_handler.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/os_random.hpp"
#include "common/text.hpp"
#include "node/cluster/events/compact_block.hpp"
#include "node/cluster/worker/worker_internal.hpp"

namespace veko {
namespace {

using worker_detail::hold;
using worker_detail::line_err;
using worker_detail::line_out;
using Admission = ConsensusWorker::Admission;
using AdmitResult = ConsensusWorker::AdmitResult;

constexpr std::uint64_t kMaxSyncBatch = ConsensusWorker::kMaxSyncBatch;

// Every message is named in a variable before it is awaited on: g++ 12 destroys a braced temporary
// inside a co_await expression twice.

// What every branch works with; the references live in the caller's frame for the whole event.
struct Ctx {
  const SharedCell<ConsensusWorker>& worker;
  const NetworkHandle& handle;
  HandlerState& state;
  const NodeClock& clock;
};

auto lock_worker(const Ctx& ctx) { return hold(ctx.worker, "worker"); }

// Under the worker's lock: the request for the committed blocks below `height` (a proposal whose
// parent is unknown, or a certified block this node lacks), when pacing lets one go now.
std::optional<NetworkMessage::GetBlocks> paced_catch_up(const Ctx& ctx, const ConsensusWorker& w, std::uint64_t height) {
  const std::uint64_t committed = w.committed_height();
  if (height <= committed + 1 || committed == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  CatchUpPacing& pacing = ctx.state.catch_up;
  const auto now = ctx.clock.monotonic();
  const bool due = !pacing.last || now - *pacing.last >= kCatchUpRetriggerInterval || pacing.committed_at_last != committed;
  if (!due) return std::nullopt;
  pacing.last = now;
  pacing.committed_at_last = committed;
  const std::uint64_t count = std::min(kMaxSyncBatch, height - 1 - committed);
  return NetworkMessage::GetBlocks{committed + 1, static_cast<std::uint32_t>(count)};
}

// The console line and command of one proposal's outcome.
Task<void> report_admission(const Ctx& ctx, AdmitResult result, bool member) {
  switch (result.outcome) {
    case Admission::kVoted:
      line_out("  [BFT] Propuesta válida -> Emitiendo voto para Bloque #{}", result.height);
      if (result.vote) (void)co_await ctx.handle.broadcast_vote(std::move(*result.vote));
      break;
    case Admission::kAdopted:
      line_out("  [Sync Observador] Bloque #{} verificado y registrado en el árbol de consenso", result.height);
      break;
    case Admission::kRefused:
      if (member) {
        line_out("  [BFT] Propuesta rechazada (seguridad): {}", result.text);
      } else {
        line_out("  [Sync Observador] Bloque #{} rechazado: {}", result.height, result.text);
      }
      break;
    case Admission::kHeld:
      // Waits for the leader's vote or its parent; it comes out through release_held.
      break;
  }
}

Task<void> report_released(const Ctx& ctx, std::vector<AdmitResult> released, bool member) {
  for (AdmitResult& r : released) co_await report_admission(ctx, std::move(r), member);
}

bool contains_onion(std::string_view endpoint) {
  std::string lower(endpoint);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(".onion") != std::string::npos;
}

// A proposal, whole or rebuilt from a compact block. A block without the leader's verified vote,
// or whose parent is unknown, is held by the worker; the leader's vote (Vote branch) or the parent
// (sync) releases it later.
Task<void> handle_proposal(const Ctx& ctx, const Block& block, const PeerAddr& sender) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  bool member = false;
  AdmitResult admitted;
  std::vector<AdmitResult> released;
  std::optional<NetworkMessage::GetBlocks> catch_up;
  std::uint64_t committed = 0;
  {
    auto w = lock_worker(ctx);
    member = w->is_member();
    admitted = w->admit_proposal(block, now, sender.to_string());
    admitted.height = block.header().height;
    // Also after a held proposal: it may complete the commit proof of synced blocks held earlier.
    released = w->release_held(now);
    if (admitted.outcome == Admission::kHeld && w->waits_for_parent(block.hash())) {
      catch_up = paced_catch_up(ctx, *w, block.header().height);
    }
    committed = w->committed_height();
  }
  (void)co_await ctx.handle.set_local_height(committed);
  co_await report_admission(ctx, std::move(admitted), member);
  co_await report_released(ctx, std::move(released), member);
  if (catch_up) {
    NetworkMessage request = *catch_up;
    (void)co_await ctx.handle.send_to(sender, std::move(request));
  }
}

// --- peers --------------------------------------------------------------------------------------

// Asks a peer that is ahead for the blocks above the committed height.
Task<void> request_catch_up(const Ctx& ctx, const PeerAddr& peer, std::uint64_t height) {
  std::uint64_t local = 0;
  {
    auto w = lock_worker(ctx);
    local = w->committed_height();
  }
  if (height <= local) co_return;
  const std::uint64_t count = std::min(height - local, kMaxSyncBatch);
  const std::uint64_t from = local + 1;
  line_out("  [Sync] Peer {} tiene altura #{}, local #{}. Solicitando lote de {} bloques desde #{}...", peer, height,
           local, count, from);
  NetworkMessage request = NetworkMessage::GetBlocks{from, static_cast<std::uint32_t>(count)};
  (void)co_await ctx.handle.send_to(peer, std::move(request));
}

// A fresh nonce per connection: the peer's signature over it proves the key it holds now.
Bytes challenge_nonce() {
  Bytes nonce(kPeerChallengeNonceBytes);
  if (!os_random(nonce)) return {};
  return nonce;
}

Task<void> on_peer_connected(const Ctx& ctx, NetworkEvent::PeerConnected e) {
  line_out("  [P2P] Peer conectado: {} | Altura reportada: #{}", e.peer, e.height);
  ctx.state.peers.connected(e.peer, e.height);
  // The peer's state of an earlier connection of the same address cannot be answered any more.
  ctx.state.pending_compact_blocks.forget_source(e.peer);
  NetworkMessage ask = NetworkMessage::GetPeers{};
  (void)co_await ctx.handle.send_to(e.peer, std::move(ask));
  if (Bytes nonce = challenge_nonce(); !nonce.empty()) {
    NetworkMessage challenge = NetworkMessage::HandshakeChallenge{std::move(nonce)};
    (void)co_await ctx.handle.send_to(e.peer, std::move(challenge));
  }
  co_await request_catch_up(ctx, e.peer, e.height);
}

Task<void> on_peer_disconnected(const Ctx& ctx, NetworkEvent::PeerDisconnected e) {
  line_out("  [P2P] Peer desconectado: {}", e.peer);
  ctx.state.peers.disconnected(e.peer);
  ctx.state.pending_compact_blocks.forget_source(e.peer);
  co_return;
}

// Peer exchange: the network passes on only a list that answers this node's GetPeers. The list is a
// hint: of the endpoints the store would learn, only those the exchange rules allow are taken, at
// most a few per answer and within the node-wide budget (peer_exchange.hpp); each is learnt
// (peers.db), announced to the network and dialled once. The rest of the list is left unlearnt.
Task<void> on_peers_list(const Ctx& ctx, NetworkEvent::PeersList e) {
  KnownPeerStore& known = ctx.state.endpoints;
  PeerExchange& exchange = ctx.state.exchange;
  std::vector<std::string> fresh;
  for (const std::string& raw : e.endpoints) {
    if (fresh.size() >= PeerExchange::kDialsPerAnswer) break;
    const std::string_view trimmed = trim_unicode_whitespace(raw);
    if (trimmed.empty()) continue;
    if (known.tor_only() && !contains_onion(trimmed)) continue;
    if (!known.would_add(trimmed) || !exchange.dialable(trimmed)) continue;
    if (!exchange.take_dial(ctx.clock.monotonic())) break;
    if (known.add(trimmed)) fresh.emplace_back(trimmed);
  }
  e.endpoints.clear();
  for (const std::string& endpoint : fresh) {
    std::string announced(endpoint);
    std::string dial(endpoint);
    (void)co_await ctx.handle.add_known_endpoint(std::move(announced));
    (void)co_await ctx.handle.connect(std::move(dial));
  }
  if (!fresh.empty()) {
    line_out("  [PEX] {} nuevo(s) peer(s) descubierto(s) vía {} y persistidos en peers.db", fresh.size(), e.sender);
  }
}

// --- transactions, votes, certificates ----------------------------------------------------------

Task<void> on_transaction(const Ctx& ctx, NetworkEvent::Transaction e) {
  const Hash512 id = tx_id(e.tx);
  const std::uint64_t now = ctx.clock.unix_seconds();
  // The signatures are most of the work: verified with no lock held (through the node's cache, where
  // the block that carries the transaction finds them), so the worker and the UTXO and mempool
  // cells are held only for the rest.
  SignatureCacheRef cache;
  {
    auto w = lock_worker(ctx);
    cache = w->signature_cache();
  }
  const auto signatures = preverify_input_signatures(cache.get(), std::span<const Transaction>(&e.tx, 1), true);
  std::expected<Hash512, MempoolError> admitted;
  {
    auto w = lock_worker(ctx);
    admitted = w->admit_transaction(std::move(e.tx), now, signatures.front());
  }
  if (!admitted) line_out("  [Mempool] Tx {} rechazada desde {}: {}", id, e.sender, admitted.error());
  co_return;
}

Task<void> on_vote(const Ctx& ctx, NetworkEvent::Vote e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  std::expected<std::optional<QuorumCertificate>, std::string> counted;
  std::vector<AdmitResult> released;
  bool member = false;
  std::uint64_t committed = 0;
  {
    auto w = lock_worker(ctx);
    // A verified vote of the view's leader is what authenticates its proposal; blocks held for it
    // are processed right after.
    counted = w->on_vote(e.vote);
    released = w->release_held(now);
    member = w->is_member();
    committed = w->committed_height();
  }
  (void)co_await ctx.handle.set_local_height(committed);
  if (!counted) {
    line_out("  [BFT] Voto inválido desde {}: {}", e.sender, counted.error());
  } else if (*counted) {
    line_out("  [BFT] ¡Quórum supermayoritario alcanzado para Bloque {}! Difundiendo QC a la red...",
             (*counted)->block_hash);
    (void)co_await ctx.handle.broadcast_qc(std::move(**counted));
  }
  co_await report_released(ctx, std::move(released), member);
}

Task<void> on_qc(const Ctx& ctx, NetworkEvent::Qc e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  std::expected<void, std::string> taken;
  std::vector<AdmitResult> released;
  std::optional<NetworkMessage::GetBlocks> catch_up;
  bool member = false;
  std::uint64_t committed = 0;
  {
    auto w = lock_worker(ctx);
    taken = w->on_gossip_qc(e.qc);
    released = w->release_held(now);
    // A quorum stands behind a block this node has never seen: the chain moved on without it.
    if (taken && !w->knows_block(e.qc.block_hash)) catch_up = paced_catch_up(ctx, *w, e.qc.height);
    member = w->is_member();
    committed = w->committed_height();
  }
  (void)co_await ctx.handle.set_local_height(committed);
  if (!taken) line_out("  [BFT] QC inválido desde {}: {}", e.sender, taken.error());
  co_await report_released(ctx, std::move(released), member);
  if (catch_up) {
    NetworkMessage request = *catch_up;
    (void)co_await ctx.handle.send_to(e.sender, std::move(request));
  }
}

Task<void> on_timeout_vote(const Ctx& ctx, NetworkEvent::TimeoutVote e) {
  std::expected<std::optional<TimeoutCertificate>, ConsensusError> counted;
  {
    auto w = lock_worker(ctx);
    counted = w->on_timeout_vote(e.vote);
  }
  if (counted && *counted) (void)co_await ctx.handle.broadcast_timeout_cert(std::move(**counted));
}

Task<void> on_timeout_cert(const Ctx& ctx, NetworkEvent::TimeoutCert e) {
  std::expected<void, ConsensusError> taken;
  {
    auto w = lock_worker(ctx);
    taken = w->on_timeout_certificate(e.cert);
  }
  if (!taken) line_out("  [BFT] TimeoutCertificate inválido desde {}: {}", e.sender, taken.error());
  co_return;
}

// Requests are served by the request server, away from the event loop and the worker's lock; one
// past its bounds is dropped.
Task<void> serve_request(const Ctx& ctx, RequestServer::Request request) {
  const AsyncExecutor ex = co_await asio::this_coro::executor;
  (void)ctx.state.requests.submit(ex, std::move(request), ctx.worker, ctx.handle);
}

// --- proposals and compact blocks ---------------------------------------------------------------

Task<void> on_block(const Ctx& ctx, NetworkEvent::Block e) {
  if (!e.block) co_return;
  const BlockHeader& header = e.block->header();
  line_out("  [BFT] Propuesta recibida: Bloque #{} (Vista View({})) desde {} [Hash: {}]", header.height, header.view,
           e.sender, header.hash());
  co_await handle_proposal(ctx, *e.block, e.sender);
}

Task<void> on_compact_block(const Ctx& ctx, NetworkEvent::CompactBlock e) {
  if (!e.header || !e.coinbase) co_return;
  const Hash512 hash = e.header->hash();
  std::vector<std::shared_ptr<const Transaction>> slots;
  if (!e.short_tx_ids.empty()) {
    // Indexed before any lock is taken. A list no leader could have built (a repeated identifier,
    // more transactions than the weight limit holds) is dropped without a reply or a line.
    auto index = ShortIdIndex::build(e.short_tx_ids);
    if (!index) co_return;
    CompactMatch match;
    {
      auto w = lock_worker(ctx);
      auto pool = hold(w->mempool(), "mempool");
      match = match_short_tx_ids(*pool, *index);
    }
    if (!match.missing.empty()) {
      // Kept by reference to the pooled transactions, under the table's count and byte bounds; an
      // entry too large for the table on its own could never be completed here, so nothing is asked.
      PendingCompactBlock entry{e.header, e.coinbase, std::move(match.slots), {}, e.sender};
      if (!ctx.state.pending_compact_blocks.insert(hash, std::move(entry), match.found_bytes)) co_return;
      NetworkMessage request = NetworkMessage::GetBlockTxs{hash, std::move(match.missing)};
      (void)co_await ctx.handle.send_to(e.sender, std::move(request));
      co_return;
    }
    slots = std::move(match.slots);
  }
  std::vector<Transaction> txs;
  txs.reserve(slots.size() + 1);
  txs.push_back(*e.coinbase);
  for (const auto& slot : slots) txs.push_back(*slot);
  slots.clear();
  auto block = Block::create(*e.header, std::move(txs));
  if (!block) co_return;  // the transactions do not make the header's block
  co_await handle_proposal(ctx, *block, e.sender);
}

Task<void> on_get_block_txs(const Ctx& ctx, NetworkEvent::GetBlockTxs e) {
  // Still fetching them here (the network relayed the compact block on before it was complete):
  // answered when the block is complete. Otherwise the request server looks for the block.
  if (const PendingCompactBlock* pending = ctx.state.pending_compact_blocks.find(e.block_hash)) {
    std::vector<std::uint32_t> wanted;
    for (std::uint32_t index : e.indexes) {
      if (index < pending->slots.size() && wanted.size() < pending->slots.size()) wanted.push_back(index);
    }
    if (wanted.empty()) co_return;
    (void)ctx.state.pending_compact_blocks.add_waiting(e.block_hash, e.sender, std::move(wanted));
    co_return;
  }
  co_await serve_request(ctx, std::move(e));
}

Task<void> on_block_txs_response(const Ctx& ctx, NetworkEvent::BlockTxsResponse e) {
  // Only the peer the transactions were asked of completes the entry; another's answer is ignored
  // and the entry waits on.
  auto taken = ctx.state.pending_compact_blocks.take_from(e.block_hash, e.sender);
  if (!taken) co_return;
  PendingCompactBlock pending = std::move(*taken);
  for (auto& [index, tx] : e.txs) {
    if (index < pending.slots.size() && tx) pending.slots[index] = std::move(tx);
  }
  e.txs.clear();
  std::vector<Transaction> txs;
  txs.reserve(pending.slots.size() + 1);
  txs.push_back(*pending.coinbase);
  for (const auto& slot : pending.slots) {
    if (!slot) co_return;  // still incomplete: dropped, no second request
    txs.push_back(*slot);
  }
  auto block = Block::create(*pending.header, std::move(txs));
  if (!block) co_return;
  // The waiting peers are answered from the slots, which the answers share.
  const auto& slots = pending.slots;
  for (auto& [peer, indexes] : pending.waiting) {
    auto answer = answer_block_txs(
        slots.size(), indexes, [&](std::size_t i) -> const Transaction& { return *slots[i]; },
        [&](std::size_t i) { return slots[i]; });
    if (answer.empty()) continue;
    NetworkMessage response = NetworkMessage::BlockTxsResponse{e.block_hash, std::move(answer)};
    (void)co_await ctx.handle.send_to(peer, std::move(response));
  }
  pending = {};
  co_await handle_proposal(ctx, *block, e.sender);
}

// --- synchronisation ----------------------------------------------------------------------------

Task<void> on_blocks_response(const Ctx& ctx, NetworkEvent::BlocksResponse e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  ConsensusWorker::SyncedBatchOutcome outcome;
  bool member = false;
  std::uint64_t committed_before = 0;
  std::uint64_t committed = 0;
  // The peer holds what it sends: later requests to it may reach that far.
  for (const Block& block : e.blocks) ctx.state.peers.raise_height(e.sender, block.header().height);
  {
    auto w = lock_worker(ctx);
    committed_before = w->committed_height();
    // At most 50 blocks above the committed height are looked at; the provable prefix is applied,
    // the rest held until later blocks prove it. Held proposals the batch made processable are
    // released inside.
    outcome = w->apply_synced_batch(std::move(e.blocks), now, e.sender.to_string());
    member = w->is_member();
    committed = w->committed_height();
  }
  // A block that merely lacks its commit proof yet is held, not refused.
  const bool unproven = outcome.refused && outcome.refused->kind == ConsensusWorker::SyncRefusal::Kind::kUnproven;
  if (outcome.refused && !unproven) {
    line_err("  [Sync] Bloque #{} rechazado: {}", outcome.refused->height, outcome.refused->text);
  }
  if (outcome.applied == 0) {
    // Blocks held from an earlier batch may have been committed all the same, their proof
    // completed by this one: the handshakes must advertise the new height.
    if (committed != committed_before) (void)co_await ctx.handle.set_local_height(committed);
    co_await report_released(ctx, std::move(outcome.released), member);
    co_return;
  }
  (void)co_await ctx.handle.set_local_height(committed);
  line_out("  [Sync] Sincronizados y persistidos {}/{} bloques desde {} (Nueva altura local: #{})", outcome.applied,
           outcome.looked_at, e.sender, committed);
  co_await report_released(ctx, std::move(outcome.released), member);
  // A full batch means the peer may have more. The next request starts above the committed height,
  // not above the highest block sent: the last blocks of a batch wait for their commit proof, which
  // only the blocks after them bring, and a batch is applied in order from the committed height.
  if (outcome.looked_at >= kMaxSyncBatch && (!outcome.refused || unproven) &&
      committed < std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t count = kMaxSyncBatch;
    if (const PeerRecord* peer = ctx.state.peers.find(e.sender); peer != nullptr && peer->height > committed) {
      count = std::min(count, peer->height - committed);
    }
    NetworkMessage request = NetworkMessage::GetBlocks{committed + 1, static_cast<std::uint32_t>(count)};
    (void)co_await ctx.handle.send_to(e.sender, std::move(request));
  }
}

// A snapshot's root is announced by the same peer that sends the payload: the match proves only
// that the payload is what the peer described. Adopting it would put an unproven state under the
// node, with no blocks below it to sync or commit on, so every snapshot is refused.
Task<void> on_state_snapshot_response(const Ctx&, NetworkEvent::StateSnapshotResponse e) {
  line_err("  [State Sync] Snapshot rechazado desde {}: la adopción de snapshots no verificables está desactivada.",
           e.sender);
  co_return;
}

}  // namespace

Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state, const NodeClock& clock) {
  const Ctx ctx{worker, handle, state, clock};
  auto& v = event.value;
  if (auto* e = std::get_if<NetworkEvent::PeerConnected>(&v)) co_return co_await on_peer_connected(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::PeerDisconnected>(&v)) co_return co_await on_peer_disconnected(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::Transaction>(&v)) co_return co_await on_transaction(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::Block>(&v)) co_return co_await on_block(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::Vote>(&v)) co_return co_await on_vote(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::Qc>(&v)) co_return co_await on_qc(ctx, std::move(*e));
  if (std::holds_alternative<NetworkEvent::CrList>(v)) co_return;  // dropped: no worker call, no line
  if (auto* e = std::get_if<NetworkEvent::GetBlocks>(&v)) co_return co_await serve_request(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::BlocksResponse>(&v)) co_return co_await on_blocks_response(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::HandshakeChallenge>(&v)) co_return co_await serve_request(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::CompactBlock>(&v)) co_return co_await on_compact_block(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::GetBlockTxs>(&v)) co_return co_await on_get_block_txs(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::BlockTxsResponse>(&v)) {
    co_return co_await on_block_txs_response(ctx, std::move(*e));
  }
  if (auto* e = std::get_if<NetworkEvent::PeersList>(&v)) co_return co_await on_peers_list(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::TimeoutVote>(&v)) co_return co_await on_timeout_vote(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::TimeoutCert>(&v)) co_return co_await on_timeout_cert(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::GetStateSnapshot>(&v)) co_return co_await serve_request(ctx, std::move(*e));
  if (auto* e = std::get_if<NetworkEvent::StateSnapshotResponse>(&v)) {
    co_return co_await on_state_snapshot_response(ctx, std::move(*e));
  }
}

Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state) {
  static const NodeClock kSystemClock = NodeClock::system();
  co_await handle_network_event(std::move(event), worker, handle, state, kSystemClock);
}

}  // namespace veko
