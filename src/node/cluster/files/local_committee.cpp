/*
 * Builds a committee whose only member is this node's own key and id at weight 1. It saves that
 * list through the committee-file writer, prints a notice, and returns the validator set built
 * from it.
 */
#include "node/cluster/files/local_committee.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "node/cluster/files/committee_file.hpp"

namespace veko {

std::expected<ValidatorSet, std::string> create_local_committee(const std::filesystem::path& committee_file,
                                                               const Hash512& own_id, ByteSpan own_public_key) {
  std::vector<Validator> members{Validator{to_bytes(own_public_key), own_id, 1}};
  (void)write_committee_file(committee_file, members);
  fmt::print("  ⚠️ [Comité BFT] Auto-creado en modo local con tu validador soberano (1/1) en {}\n",
             committee_file.string());
  std::fflush(stdout);
  // The list is moved into the set here, so the file has to be written from it before this point.
  auto set = validator_set_new(std::move(members));
  if (!set) return std::unexpected(set.error().message());
  return std::move(*set);
}

}  // namespace veko
