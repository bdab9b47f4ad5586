#include "consensus/safety_rules.hpp"

namespace veko {

std::expected<void, ConsensusError> check_safe_node(const SafetyRules& rules, const Block& block) {
  const BlockHeader& header = block.header();
  const QuorumCertificate& lock = rules.state.locked_qc;
  const QuorumCertificate& justify = header.justify_qc;
  if (rules.state.last_voted_view && *rules.state.last_voted_view >= header.view) {
    return std::unexpected(ConsensusError::safe_node_violation(fmt::format(
        "Intento de votar en vista {} <= última vista votada {}", header.view, *rules.state.last_voted_view)));
  }
  if (justify.block_hash == lock.block_hash || justify.view > lock.view || lock.is_genesis()) return {};
  return std::unexpected(ConsensusError::safe_node_violation(
      fmt::format("SafeNode rechazado: justify_qc en vista {} no supera locked_qc en vista {}", justify.view, lock.view)));
}

std::expected<void, ConsensusError> record_vote(SafetyRules& rules, std::uint64_t view) {
  if (rules.state.last_voted_view && *rules.state.last_voted_view >= view) return {};
  rules.state.last_voted_view = view;
  return persist_safety_state(rules);
}

std::expected<void, ConsensusError> update_locked_qc(SafetyRules& rules, const QuorumCertificate& qc) {
  if (rules.state.locked_qc.view >= qc.view) return {};
  rules.state.locked_qc = qc;
  return persist_safety_state(rules);
}

std::expected<void, ConsensusError> persist_safety_state(const SafetyRules& rules) {
  if (!rules.data_dir) return {};
  if (!rules.writer) {
    return std::unexpected(ConsensusError::persistence("no safety record writer"));
  }
  VEKO_CHECK_MAP(rules.writer(*rules.data_dir, rules.state), ConsensusError::from_storage);
  return {};
}

}  // namespace veko
