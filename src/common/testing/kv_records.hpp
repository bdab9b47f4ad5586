#pragma once
// Test support only: reads known-answer files made of "key = value" lines. Included by test
// executables, never by a library.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace veko::test_support {

using KvRecord = std::map<std::string, std::string>;

// A record ends at a blank line, or where a line whose key is `first_key` begins the next one (for
// files that do not separate records by blank lines). "key =" with nothing after it gives an empty
// value; CR line ends are accepted.
inline std::vector<KvRecord> read_kv_records(const std::string& path, const std::string& first_key = "") {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<KvRecord> out;
  KvRecord cur;
  std::string line;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    auto eq = line.find(" = ");
    std::string key = eq == std::string::npos ? line : line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 3);
    if (key.back() == '=') key = key.substr(0, key.find(' '));
    if (!first_key.empty() && key == first_key) flush();
    cur[key] = value;
  }
  flush();
  return out;
}

}  // namespace veko::test_support
