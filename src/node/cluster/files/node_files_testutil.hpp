#pragma once
// Test support for the node-file tests: text files written and read around the code under test.

#include <filesystem>
#include <string>
#include <string_view>

namespace veko::testing {

// Replaces the file (its folder must exist).
void write_text(const std::filesystem::path& p, std::string_view content);
// The whole file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& p);
// The permission bits (e.g. 0600), or 0 when the file cannot be examined.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace veko::testing
