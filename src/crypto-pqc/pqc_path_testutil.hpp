#pragma once
// Runs a test suite once per code path this processor supports (portable always, AVX2 and AVX-512
// when present), with the path pinned for the test's duration:
//
//   class MySuite : public PqcPathTest {};
//   TEST_P(MySuite, Something) { ... }
//   VEKO_INSTANTIATE_PQC_PATHS(MySuite);

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "crypto-pqc/pqc_path.hpp"

namespace veko {
// Names the path in test output instead of printing its byte.
inline void PrintTo(PqcPath path, std::ostream* os) { *os << pqc_path_name(path); }
}  // namespace veko

namespace veko::test_support {

class PqcPathTest : public ::testing::TestWithParam<PqcPath> {
 protected:
  void SetUp() override { ASSERT_TRUE(pqc_force_path(GetParam())); }
  void TearDown() override { pqc_reset_path(); }
};

inline std::string pqc_path_param_name(const ::testing::TestParamInfo<PqcPath>& info) {
  return pqc_path_name(info.param);
}

}  // namespace veko::test_support

#define VEKO_INSTANTIATE_PQC_PATHS(Suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(Paths, Suite, ::testing::ValuesIn(::veko::pqc_supported_paths()), \
                           ::veko::test_support::pqc_path_param_name)
