#pragma once
// The committee of one a node falls back to when it has no committee file and no seed directory to
// ask: this node alone, weight 1, written to the committee file for later starts.

#include <expected>
#include <filesystem>
#include <string>

#include "common/bytes.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-hash/hash512.hpp"

namespace veko {

// Writes the committee file (a failure is ignored: the committee still serves this run), prints
// the notice naming the file, and returns the set; the error is the set's own text.
[[nodiscard]] std::expected<ValidatorSet, std::string> create_local_committee(const std::filesystem::path& committee_file,
                                                                             const Hash512& own_id,
                                                                             ByteSpan own_public_key);

}  // namespace veko
