/*
 * Implements the local safety record. load_safety_rules reads the record or creates one.
 * check_safe_node decides whether a block may be voted for. record_vote and update_locked_qc only
 * ever raise the record, and each routes its write through persist_safety_state. The in-memory
 * state is changed before the write, so the disk is only ever written from memory. Storage
 * failures become ConsensusError through from_storage.
 */
#include "consensus/safety_rules.hpp"

#include <algorithm>

#include "storage/safety_file.hpp"

namespace veko {

namespace {

// At UINT64_MAX it returns the same value. For example, a lock at the largest view starts the node
// in that same view.
std::uint64_t one_past(std::uint64_t view) { return view == UINT64_MAX ? view : view + 1; }

}  // namespace

// Adapts write_safety_state to the SafetyRecordWriter signature; SafetyRules uses it as its
// default writer.
SafetyRecordWriter storage_safety_writer() {
  return [](const std::filesystem::path& data_dir, const SafetyState& state) {
    return write_safety_state(data_dir, state);
  };
}

std::expected<SafetyRules, ConsensusError> load_safety_rules(const std::filesystem::path& data_dir) {
  VEKO_TRY_MAP(std::optional<SafetyState> stored, read_safety_state(data_dir), ConsensusError::from_storage);
  // An empty optional means no record exists yet. Only that case builds a fresh state and writes
  // it at once; an existing record is not rewritten.
  SafetyRules rules{stored.value_or(SafetyState::fresh()), data_dir};
  if (!stored) VEKO_CHECK(persist_safety_state(rules));
  return rules;
}

std::uint64_t initial_view(const SafetyState& state) {
  // Example: lock view 5 and last vote 7 give max(6, 8) = 8. No vote and lock view 5 give 6.
  std::uint64_t view = one_past(state.locked_qc.view);
  if (state.last_voted_view) view = std::max(view, one_past(*state.last_voted_view));
  return view;
}

std::expected<void, ConsensusError> check_safe_node(const SafetyRules& rules, const Block& block) {
  const BlockHeader& header = block.header();
  const QuorumCertificate& lock = rules.state.locked_qc;
  const QuorumCertificate& justify = header.justify_qc;
  // This check runs first, so a repeated view is refused with the vote message even when the lock
  // rule would also refuse it.
  if (rules.state.last_voted_view && *rules.state.last_voted_view >= header.view) {
    return std::unexpected(ConsensusError::safe_node_violation(fmt::format(
        "Intento de votar en vista {} <= última vista votada {}", header.view, *rules.state.last_voted_view)));
  }
  // Three ways to pass: the justify certifies the locked block (hash only), it is strictly newer
  // than the lock, or the lock is genesis. An equal view on a different block fails.
  if (justify.block_hash == lock.block_hash || justify.view > lock.view || lock.is_genesis()) return {};
  return std::unexpected(ConsensusError::safe_node_violation(
      fmt::format("SafeNode rechazado: justify_qc en vista {} no supera locked_qc en vista {}", justify.view, lock.view)));
}

std::expected<void, ConsensusError> record_vote(SafetyRules& rules, std::uint64_t view) {
  // A lower or equal view returns success without writing. The caller cannot tell the vote was
  // ignored; check_safe_node is what refuses repeats.
  if (rules.state.last_voted_view && *rules.state.last_voted_view >= view) return {};
  rules.state.last_voted_view = view;
  return persist_safety_state(rules);
}

std::expected<void, ConsensusError> update_locked_qc(SafetyRules& rules, const QuorumCertificate& qc) {
  // An equal view keeps the current lock, even when qc names another block.
  if (rules.state.locked_qc.view >= qc.view) return {};
  rules.state.locked_qc = qc;
  return persist_safety_state(rules);
}

std::expected<void, ConsensusError> persist_safety_state(const SafetyRules& rules) {
  // Memory-only rules succeed without writing.
  if (!rules.data_dir) return {};
  // An empty std::function writer falls back to the storage writer.
  auto written = rules.writer ? rules.writer(*rules.data_dir, rules.state)
                              : write_safety_state(*rules.data_dir, rules.state);
  if (!written) return std::unexpected(ConsensusError::from_storage(written.error()));
  return {};
}

}  // namespace veko
