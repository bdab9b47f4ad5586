#include "node/cluster/events/network_handler.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/text.hpp"
#include "node/cli/console.hpp"
#include "node/cluster/events/compact_block.hpp"
#include "node/cluster/events/tx_outlet.hpp"
#include "node/cluster/worker/hold.hpp"
#include "node/cluster/worker/worker_texts.hpp"

namespace veko {
namespace {

using Admission = ConsensusWorker::Admission;
using AdmitResult = ConsensusWorker::AdmitResult;
using Verdict = ConsensusWorker::GossipVerdict;

static_assert(CatchUp::kBatch == ConsensusWorker::kMaxSyncBatch, "a catch-up request asks for one batch at most");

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

PeerLines& lines(const Ctx& ctx) { return *ctx.state.lines; }

// The network's verdict on a peer's gossip item: passed (useful work of the sender's; `relay` goes
// on to every other peer), or failed (counted against the sender's session).
Task<void> report_passed(const Ctx& ctx, const PeerAddr& source, std::optional<NetworkMessage> relay) {
  (void)co_await ctx.handle.gossip_checked(source, true, std::move(relay));
}
Task<void> report_failed(const Ctx& ctx, const PeerAddr& source) {
  std::optional<NetworkMessage> none;
  (void)co_await ctx.handle.gossip_checked(source, false, std::move(none));
}
// A consensus message's verdict: accepted goes on; invalid counts against the sender as junk; an
// ignored one (late, far ahead, repeated, of a signer this node does not know) as a small part of a
// junk item, so that a stream of them ends the session while an honest peer's share never does.
Task<void> report_verdict(const Ctx& ctx, const PeerAddr& source, Verdict verdict, NetworkMessage relay) {
  if (verdict == Verdict::kAccepted) {
    std::optional<NetworkMessage> item(std::move(relay));
    co_await report_passed(ctx, source, std::move(item));
  } else if (verdict == Verdict::kInvalid) {
    co_await report_failed(ctx, source);
  } else {
    (void)co_await ctx.handle.gossip_ignored(source);
  }
}

// A proposal as it arrived: whole, or as a compact block (header, coinbase and short ids), which is
// how it goes on once admitted.
struct ProposalForm {
  HeldOrigin origin = HeldOrigin::kWholeProposal;
  std::shared_ptr<const Block> block;  // the whole block (also a compact one once rebuilt)
  std::shared_ptr<const BlockHeader> header;
  std::shared_ptr<const Transaction> coinbase;
};

NetworkMessage relay_of(const ProposalForm& form) {
  if (form.origin == HeldOrigin::kCompactProposal) {
    auto header = form.header ? form.header : std::make_shared<const BlockHeader>(form.block->header());
    auto coinbase = form.coinbase ? form.coinbase : std::make_shared<const Transaction>(form.block->coinbase());
    return NetworkMessage::GossipCompactBlock{std::move(header), std::move(coinbase), block_short_tx_ids(*form.block)};
  }
  return NetworkMessage::GossipBlock{form.block};
}

// A catch-up request of the plan (catch_up.hpp), if any; `line`: with the request's console line,
// as for a peer found ahead at its connection (bounded per peer).
Task<void> send_catch_up(const Ctx& ctx, std::optional<CatchUp::Request> request, bool line = false) {
  if (!request) co_return;
  if (line) {
    lines(ctx).out(request->peer,
                   "  [Sync] Peer {} tiene altura #{}, local #{}. Solicitando lote de {} bloques desde #{}...",
                   request->peer, request->peer_height, request->from - 1, request->count, request->from);
  }
  NetworkMessage ask = NetworkMessage::GetBlocks{request->from, request->count};
  (void)co_await ctx.handle.send_to(request->peer, std::move(ask));
}

// A message from `sender` this node could not judge or use for want of the blocks below it: the
// sender holds them, and is asked (spaced per peer by the plan). The message's verdict stands as the
// worker gave it: for want of blocks, a message is never junk.
Task<void> ask_for_lacking(const Ctx& ctx, const PeerAddr& sender, ConsensusWorker::Lacks lacks,
                           std::uint64_t committed) {
  if (!lacks) co_return;
  co_await send_catch_up(ctx, ctx.state.catch_up.lacking(sender, *lacks, committed, ctx.clock.monotonic()));
}

// The console line and commands of one proposal's outcome: the vote, and the network's verdict on
// the peer that sent it (an admitted proposal goes on in the form it arrived; one whose certificate
// does not verify counts against its sender), unless the block was known already (`repeat`: the
// node passed it on when it took it first). A refusal's line is bounded per peer, a member's too.
Task<void> report_admission(const Ctx& ctx, AdmitResult result, bool member, const std::optional<PeerAddr>& from,
                            const ProposalForm& form, bool repeat = false) {
  switch (result.outcome) {
    case Admission::kVoted:
      line_out("  [BFT] Propuesta válida -> Emitiendo voto para Bloque #{}", result.height);
      if (result.vote) (void)co_await ctx.handle.broadcast_vote(std::move(*result.vote));
      break;
    case Admission::kAdopted:
      line_out("  [Sync Observador] Bloque #{} verificado y registrado en el árbol de consenso", result.height);
      break;
    case Admission::kRefused:
      if (!from) {
        if (member) {
          line_out("  [BFT] Propuesta rechazada (seguridad): {}", result.text);
        } else {
          line_out("  [Sync Observador] Bloque #{} rechazado: {}", result.height, result.text);
        }
      } else if (member) {
        lines(ctx).capped_out(*from, "  [BFT] Propuesta rechazada (seguridad): {}", result.text);
      } else {
        lines(ctx).capped_out(*from, "  [Sync Observador] Bloque #{} rechazado: {}", result.height, result.text);
      }
      break;
    case Admission::kHeld:
      // Waits for the leader's vote or its parent; it comes out through release_held.
      break;
  }
  if (!from || repeat || form.origin == HeldOrigin::kSynced || !form.block) co_return;
  const bool admitted = result.outcome == Admission::kVoted || result.outcome == Admission::kAdopted;
  if (admitted) {
    std::optional<NetworkMessage> relay(relay_of(form));
    co_await report_passed(ctx, *from, std::move(relay));
  } else if (result.outcome == Admission::kRefused && result.invalid) {
    co_await report_failed(ctx, *from);
  }
}

// Held proposals released: each reported as it arrived, from the peer that sent it.
Task<void> report_released(const Ctx& ctx, std::vector<AdmitResult> released, bool member) {
  for (AdmitResult& r : released) {
    std::optional<PeerAddr> from;
    if (auto addr = parse_socket_addr(r.sender)) from = *addr;
    const ProposalForm form{r.origin, r.block, nullptr, nullptr};
    co_await report_admission(ctx, std::move(r), member, from, form);
  }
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
Task<void> handle_proposal(const Ctx& ctx, const ProposalForm& form, const PeerAddr& sender) {
  const Block& block = *form.block;
  const std::uint64_t now = ctx.clock.unix_seconds();
  bool member = false;
  bool repeat = false;
  AdmitResult admitted;
  std::vector<AdmitResult> released;
  ConsensusWorker::Lacks lacks;
  std::uint64_t committed = 0;
  {
    auto w = lock_worker(ctx);
    member = w->is_member();
    repeat = w->knows_block(block.hash());
    admitted = w->admit_proposal(block, now, sender.to_string(), form.origin);
    admitted.height = block.header().height;
    // Also after a held proposal: it may complete the commit proof of synced blocks held earlier.
    released = w->release_held(now);
    committed = w->committed_height();
    // Held for a parent this node lacks, or refused for want of the branch that places its
    // committee (across an election this node has not committed): the sender holds both.
    lacks = admitted.lacks;
    if (lacks && !w->waits_for_parent(block.hash()) && admitted.outcome == Admission::kHeld) lacks.reset();
    for (const AdmitResult& r : released) {
      if (r.lacks) lacks = std::max(lacks.value_or(0), *r.lacks);
    }
    if (lacks && *lacks <= committed) lacks.reset();
  }
  (void)co_await ctx.handle.set_local_height(committed);
  co_await report_admission(ctx, std::move(admitted), member, sender, form, repeat);
  co_await report_released(ctx, std::move(released), member);
  co_await ask_for_lacking(ctx, sender, lacks, committed);
}

// --- peers --------------------------------------------------------------------------------------

// Asks a peer that is ahead for the blocks above the committed height.
Task<void> request_catch_up(const Ctx& ctx, const PeerAddr& peer, std::uint64_t height) {
  std::uint64_t local = 0;
  {
    auto w = lock_worker(ctx);
    local = w->committed_height();
  }
  co_await send_catch_up(ctx, ctx.state.catch_up.connected(peer, height, local, ctx.clock.monotonic()), true);
}

// Connect and disconnect lines are bounded per peer: anyone may connect as often as it likes, from
// any address (a validator's too, behind a NAT). A session is new when it connects, and proves no key
// before; its disconnect, once it has, is bounded by its member's minute, so that a member cut again
// and again (or one that reconnects in a loop) costs its few lines a minute, from any address.
Task<void> on_peer_connected(const Ctx& ctx, NetworkEvent::PeerConnected e) {
  lines(ctx).forget(e.peer);  // a new session at the address has proved nothing yet
  lines(ctx).out(e.peer, "  [P2P] Peer conectado: {} | Altura reportada: #{}", e.peer, e.height);
  ctx.state.peers.connected(e.peer);
  // The peer's state of an earlier connection of the same address cannot be answered any more.
  ctx.state.pending_compact_blocks.forget_source(e.peer);
  NetworkMessage ask = NetworkMessage::GetPeers{};
  (void)co_await ctx.handle.send_to(e.peer, std::move(ask));
  co_await request_catch_up(ctx, e.peer, e.height);
}

Task<void> on_peer_disconnected(const Ctx& ctx, NetworkEvent::PeerDisconnected e) {
  lines(ctx).capped_out(e.peer, "  [P2P] Peer desconectado: {}", e.peer);
  lines(ctx).forget(e.peer);
  ctx.state.peers.disconnected(e.peer);
  ctx.state.catch_up.disconnected(e.peer);
  ctx.state.pending_compact_blocks.forget_source(e.peer);
  ctx.state.requests.forget(e.peer);
  co_return;
}

// The peer proved a committee key on its session: the lines of its ordinary work are no longer
// bounded, those of its faulty input are its member's (peer_lines.hpp), and its compact blocks are
// preferred.
Task<void> on_peer_authenticated(const Ctx& ctx, NetworkEvent::PeerAuthenticated e) {
  ctx.state.peers.authenticated(e.peer, e.validator_id);
  lines(ctx).exempt(e.peer, e.validator_id);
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

// Without the daemon's batched admission: the same chain of checks and the same outlet
// (tx_outlet.hpp), for this one transaction, on the event loop.
Task<void> on_transaction(const Ctx& ctx, NetworkEvent::Transaction e) {
  AdmissionCells cells;
  {
    auto w = lock_worker(ctx);
    cells = AdmissionCells{w->storage(), w->utxo_state(), w->mempool(), w->signature_cache()};
    cells.staking = w->staking_pool();
  }
  set_node_outlet(cells, ctx.handle, ctx.state.lines);
  TxArrival arrival{std::move(e.tx), ctx.clock.unix_seconds(), e.sender};
  (void)admit_transactions(cells, std::span<TxArrival>(&arrival, 1));
  co_return;
}

// A vote goes on once it is counted; one that fails its checks counts against its sender, and its
// line is bounded per peer. A late or repeated vote is neither. A voter's second vote in a view is
// reported on a line bounded per peer, as a refusal is: a leader that sends one new block of its view
// after another, each with its vote, cannot fill the log with the report. From the session that
// proved the voter's own key it is junk besides: no honest member signs two votes in a view, and no
// one but the voter could have signed these. Anyone else may pass one on in good faith, having seen
// the other vote second.
Task<void> on_vote(const Ctx& ctx, NetworkEvent::Vote e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  ConsensusWorker::VoteOutcome counted;
  std::vector<AdmitResult> released;
  bool member = false;
  std::uint64_t committed = 0;
  {
    auto w = lock_worker(ctx);
    // A verified vote of the view's leader is what authenticates its proposal; blocks held for it
    // are processed right after.
    counted = w->take_vote(e.vote);
    released = w->release_held(now);
    member = w->is_member();
    committed = w->committed_height();
  }
  (void)co_await ctx.handle.set_local_height(committed);
  if (counted.equivocation) {
    lines(ctx).capped_err(e.sender, worker_text::kEquivocationLine, e.vote.validator_id, e.vote.view);
    if (ctx.state.peers.member_of(e.sender) == e.vote.validator_id) counted.verdict = Verdict::kInvalid;
  }
  if (!counted.text.empty()) {
    lines(ctx).capped_out(e.sender, "  [BFT] Voto inválido desde {}: {}", e.sender, counted.text);
  }
  NetworkMessage relay = NetworkMessage::GossipVote{std::move(e.vote)};
  co_await report_verdict(ctx, e.sender, counted.verdict, std::move(relay));
  if (counted.qc) {
    line_out("  [BFT] ¡Quórum supermayoritario alcanzado para Bloque {}! Difundiendo QC a la red...",
             counted.qc->block_hash);
    (void)co_await ctx.handle.broadcast_qc(std::move(*counted.qc));
  }
  co_await report_released(ctx, std::move(released), member);
  co_await ask_for_lacking(ctx, e.sender, counted.lacks, committed);
}

Task<void> on_qc(const Ctx& ctx, NetworkEvent::Qc e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  ConsensusWorker::GossipOutcome taken;
  std::vector<AdmitResult> released;
  bool member = false;
  std::uint64_t committed = 0;
  {
    auto w = lock_worker(ctx);
    taken = w->take_gossip_qc(e.qc);
    released = w->release_held(now);
    member = w->is_member();
    committed = w->committed_height();
  }
  (void)co_await ctx.handle.set_local_height(committed);
  if (!taken.text.empty()) lines(ctx).capped_out(e.sender, "  [BFT] QC inválido desde {}: {}", e.sender, taken.text);
  // A quorum stands behind a block this node has never seen, or cannot place yet: the chain moved
  // on without it.
  const ConsensusWorker::Lacks lacks = taken.lacks;
  NetworkMessage relay = NetworkMessage::GossipQc{std::move(e.qc)};
  co_await report_verdict(ctx, e.sender, taken.verdict, std::move(relay));
  co_await report_released(ctx, std::move(released), member);
  co_await ask_for_lacking(ctx, e.sender, lacks, committed);
}

// Timeout votes and certificates may let this node leave a view; a proposal held until it did
// (the next view's, which came first) is judged at once. Nothing else can release a held block, so
// one that was not taken releases nothing.
Task<void> on_timeout_vote(const Ctx& ctx, NetworkEvent::TimeoutVote e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  ConsensusWorker::TimeoutVoteOutcome counted;
  std::vector<AdmitResult> released;
  bool member = false;
  {
    auto w = lock_worker(ctx);
    counted = w->take_timeout_vote(e.vote);
    if (counted.verdict == Verdict::kAccepted) released = w->release_held(now);
    member = w->is_member();
  }
  NetworkMessage relay = NetworkMessage::GossipTimeoutVote{std::move(e.vote)};
  co_await report_verdict(ctx, e.sender, counted.verdict, std::move(relay));
  // Enough members are past this node's view: it timed out the view they reached, and says so.
  if (counted.own_vote) (void)co_await ctx.handle.broadcast_timeout_vote(std::move(*counted.own_vote));
  if (counted.certificate) (void)co_await ctx.handle.broadcast_timeout_cert(std::move(*counted.certificate));
  co_await report_released(ctx, std::move(released), member);
}

Task<void> on_timeout_cert(const Ctx& ctx, NetworkEvent::TimeoutCert e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  ConsensusWorker::TimeoutCertificateOutcome taken;
  std::vector<AdmitResult> released;
  bool member = false;
  {
    auto w = lock_worker(ctx);
    taken = w->take_timeout_certificate(e.cert);
    if (taken.verdict == Verdict::kAccepted) released = w->release_held(now);
    member = w->is_member();
  }
  if (taken.error) {
    lines(ctx).capped_out(e.sender, "  [BFT] TimeoutCertificate inválido desde {}: {}", e.sender, *taken.error);
  }
  NetworkMessage relay = NetworkMessage::GossipTimeoutCert{std::move(e.cert)};
  co_await report_verdict(ctx, e.sender, taken.verdict, std::move(relay));
  co_await report_released(ctx, std::move(released), member);
}

// Requests are served by the request server, away from the event loop and the worker's lock; one
// past its bounds is dropped.
Task<void> serve_request(const Ctx& ctx, RequestServer::Request request) {
  const AsyncExecutor ex = co_await asio::this_coro::executor;
  (void)ctx.state.requests.submit(ex, std::move(request), ctx.worker, ctx.handle);
}

// --- proposals and compact blocks ---------------------------------------------------------------

// A member's session passes each view's proposal on once, as the views go by: the line of one it
// relays in its turn is printed as the rest of its work is; any other (a second block of a view, a
// view far ahead of this node's) is bounded as its faulty input is (PeerTable::relays_in_turn).
Task<void> on_block(const Ctx& ctx, NetworkEvent::Block e) {
  if (!e.block) co_return;
  const BlockHeader& header = e.block->header();
  bool in_turn = false;
  if (ctx.state.peers.is_committee(e.sender)) {
    std::uint64_t view = 0;
    {
      auto w = lock_worker(ctx);
      view = w->view();
    }
    in_turn = ctx.state.peers.relays_in_turn(e.sender, header.view, view);
  }
  lines(ctx).line(e.sender, PeerLines::Stream::kOut, !in_turn,
                  "  [BFT] Propuesta recibida: Bloque #{} (Vista View({})) desde {} [Hash: {}]", header.height,
                  header.view, e.sender, header.hash());
  const ProposalForm form{HeldOrigin::kWholeProposal, e.block, nullptr, nullptr};
  co_await handle_proposal(ctx, form, e.sender);
}

Task<void> on_compact_block(const Ctx& ctx, NetworkEvent::CompactBlock e) {
  if (!e.header || !e.coinbase) co_return;
  const Hash512 hash = e.header->hash();
  std::vector<std::shared_ptr<const Transaction>> slots;
  if (!e.short_tx_ids.empty()) {
    // Indexed before any lock is taken. A list no leader could have built (a repeated identifier,
    // more transactions than the weight limit holds) is dropped without a reply or a line, and
    // counts against its sender.
    auto index = ShortIdIndex::build(e.short_tx_ids);
    if (!index) {
      co_await report_failed(ctx, e.sender);
      co_return;
    }
    CompactMatch match;
    {
      auto w = lock_worker(ctx);
      auto pool = hold(w->mempool(), "mempool");
      match = match_short_tx_ids(*pool, *index);
    }
    if (!match.missing.empty()) {
      // Two copies of one header that both wait for transactions (a peer may send made-up short
      // ids under a leader's header): that of a peer that proved a committee key is kept over
      // another's, else the first, so an anonymous peer's copy never takes the place of the one
      // the leader's side sent.
      if (const PendingCompactBlock* waiting = ctx.state.pending_compact_blocks.find(hash);
          waiting != nullptr && waiting->source != e.sender &&
          (ctx.state.peers.is_committee(waiting->source) || !ctx.state.peers.is_committee(e.sender))) {
        co_return;
      }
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
  if (!block) {
    // The transactions its short ids name do not make the header's block.
    co_await report_failed(ctx, e.sender);
    co_return;
  }
  const ProposalForm form{HeldOrigin::kCompactProposal, std::make_shared<const Block>(std::move(*block)), e.header,
                          e.coinbase};
  co_await handle_proposal(ctx, form, e.sender);
}

Task<void> on_get_block_txs(const Ctx& ctx, NetworkEvent::GetBlockTxs e) {
  // Still fetching them here (a peer that had the compact block from the same source asks this node
  // too): answered when the block is complete. Otherwise the request server looks for the block.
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
  if (!block) {
    // The transactions the peer sent do not make the header's block.
    co_await report_failed(ctx, e.sender);
    co_return;
  }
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
  const ProposalForm form{HeldOrigin::kCompactProposal, std::make_shared<const Block>(std::move(*block)),
                          pending.header, pending.coinbase};
  pending = {};
  co_await handle_proposal(ctx, form, e.sender);
}

// --- synchronisation ----------------------------------------------------------------------------

Task<void> on_blocks_response(const Ctx& ctx, NetworkEvent::BlocksResponse e) {
  const std::uint64_t now = ctx.clock.unix_seconds();
  ConsensusWorker::SyncedBatchOutcome outcome;
  bool member = false;
  std::uint64_t committed_before = 0;
  std::uint64_t committed = 0;
  // The peer holds what it sends: later requests to it may reach that far.
  CatchUp::Answer answer;
  for (const Block& block : e.blocks) answer.highest = std::max(answer.highest, block.header().height);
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
    lines(ctx).capped_err(e.sender, "  [Sync] Bloque #{} rechazado: {}", outcome.refused->height, outcome.refused->text);
  }
  if (outcome.applied == 0) {
    // Blocks held from an earlier batch may have been committed all the same, their proof
    // completed by this one: the handshakes must advertise the new height.
    if (committed != committed_before) (void)co_await ctx.handle.set_local_height(committed);
  } else {
    (void)co_await ctx.handle.set_local_height(committed);
    line_out("  [Sync] Sincronizados y persistidos {}/{} bloques desde {} (Nueva altura local: #{})", outcome.applied,
             outcome.looked_at, e.sender, committed);
  }
  co_await report_released(ctx, std::move(outcome.released), member);
  // The next request, while the peer holds more than this node has committed: after a full batch,
  // or one that ended below what the peer announced or sent. It starts above the committed height,
  // not above the highest block sent: the last blocks of a batch wait for their commit proof, which
  // only the blocks after them bring (the certified ones above the peer's committed height, which a
  // request reaching past its stored blocks brings too), and a batch is applied in order from the
  // committed height.
  answer.looked_at = outcome.looked_at;
  answer.moved = outcome.applied > 0 || outcome.adopted > 0 || committed != committed_before;
  answer.refused = outcome.refused && !unproven;
  co_await send_catch_up(ctx, ctx.state.catch_up.answered(e.sender, answer, committed, ctx.clock.monotonic()));
}

// A snapshot's root is announced by the same peer that sends the payload: the match proves only
// that the payload is what the peer described. Adopting it would put an unproven state under the
// node, with no blocks below it to sync or commit on, so every snapshot is refused.
Task<void> on_state_snapshot_response(const Ctx& ctx, NetworkEvent::StateSnapshotResponse e) {
  lines(ctx).capped_err(
      e.sender, "  [State Sync] Snapshot rechazado desde {}: la adopción de snapshots no verificables está desactivada.",
      e.sender);
  co_return;
}

// One event to its branch.
Task<void> dispatch(const Ctx& ctx, NetworkEvent event) {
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
  if (auto* e = std::get_if<NetworkEvent::PeerAuthenticated>(&v)) co_return co_await on_peer_authenticated(ctx, *e);
}

// A node whose committed height stays below what a peer announced asks again after a while, whatever
// the event: one that hears its peers needs no new connection to move on (catch_up.hpp). The
// worker's lock is taken only when the plan may ask.
Task<void> retry_catch_up(const Ctx& ctx) {
  const auto now = ctx.clock.monotonic();
  if (!ctx.state.catch_up.may_be_due(now)) co_return;
  std::uint64_t committed = 0;
  {
    auto w = lock_worker(ctx);
    committed = w->committed_height();
  }
  co_await send_catch_up(ctx, ctx.state.catch_up.due(committed, now), true);
}

}  // namespace

Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state, const NodeClock& clock) {
  const Ctx ctx{worker, handle, state, clock};
  co_await dispatch(ctx, std::move(event));
  co_await retry_catch_up(ctx);
}

Task<void> handle_network_event(NetworkEvent event, const SharedCell<ConsensusWorker>& worker,
                                const NetworkHandle& handle, HandlerState& state) {
  static const NodeClock kSystemClock = NodeClock::system();
  co_await handle_network_event(std::move(event), worker, handle, state, kSystemClock);
}

}  // namespace veko
