#pragma once
// Validator keys and committees for the benchmarks that run a consensus worker: key n is derived from
// a fixed seed, so every run (and every benchmark) signs with the same keys, and each is made once.
// Also the scratch directory such a worker's files go to.

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "consensus-types/validator.hpp"
#include "crypto-pqc/pqc_keys.hpp"

namespace veko::bench {

// A fresh directory in memory (/dev/shm) when there is one, else in the temporary directory.
inline std::filesystem::path scratch_dir() {
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  std::string pattern = (base / "veko-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

inline const MlDsa87KeyPair& key(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<MlDsa87KeyPair>> cache;
  auto& slot = cache[n];
  if (!slot) {
    const std::string seed = fmt::format("veko-bench-validator-{}", n);
    slot = std::make_unique<MlDsa87KeyPair>(MlDsa87KeyPair::from_seed(as_bytes(seed)).value());
  }
  return *slot;
}

// Members 0 .. members - 1, weight 1 each.
inline ValidatorSet committee(std::size_t members) {
  std::vector<Validator> v;
  for (std::size_t i = 0; i < members; ++i) v.push_back(Validator::from_key(key(i).public_key().to_bytes(), 1));
  return validator_set_new(std::move(v)).value();
}

}  // namespace veko::bench
