#pragma once
// The committee file (`committee.txt`): one member per line, "<hex_id> <peso> <hex_public_key>",
// or the shorter "<peso> <hex_public_key>" and "<hex_public_key>" forms, whose identifier is
// computed from the key. Read into a ValidatorSet in file order, so every node that reads the same
// file agrees on the leader rotation.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "consensus-types/validator.hpp"

namespace veko {

// The first fault ends the reading with its Spanish sentence ("El archivo de comité no existe: {}",
// "Discrepancia en comité: ID {} no coincide con Hash(PK) {}", "Error al crear ValidatorSet: {}", ...).
[[nodiscard]] std::expected<ValidatorSet, std::string> load_committee_file(const std::filesystem::path& path);

// Two header lines, then one three-word line per member in the given order; written in place,
// replacing the file. The members are not checked.
[[nodiscard]] std::expected<void, std::string> write_committee_file(const std::filesystem::path& path,
                                                                    std::span<const Validator> members);

// The text write_committee_file produces.
std::string format_committee_file(std::span<const Validator> members);

}  // namespace veko
