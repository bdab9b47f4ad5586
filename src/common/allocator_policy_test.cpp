/*
 * Checks environment_tunes_allocator against a table of environments and expected verdicts,
 * tracing each case by name so a failing one is named in the output.
 */
#include "common/allocator_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veko {
namespace {

// The node's policy gives way to an allocator tuned from outside, and only to that.
TEST(AllocatorPolicy, GivesWayOnlyToAllocatorTuningInTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<const char*> env;
    bool tuned;
  };
  // The cases pin the edges: MALLOCATOR lacks the underscore of the MALLOC_ prefix, a bare
  // GLIBC_TUNABLES has no value to search, and a null entry is skipped without hiding the one
  // after it.
  const Case cases[] = {
      {"empty environment", {}, false},
      {"unrelated variables", {"PATH=/usr/bin", "HOME=/root", "MALLOCATOR=x"}, false},
      {"tunables of another namespace", {"GLIBC_TUNABLES=glibc.pthread.rseq=0"}, false},
      {"malloc tunable", {"GLIBC_TUNABLES=glibc.malloc.arena_max=1"}, true},
      {"malloc tunable after another", {"GLIBC_TUNABLES=glibc.rtld.nns=2:glibc.malloc.trim_threshold=0"}, true},
      {"arena variable", {"PATH=/bin", "MALLOC_ARENA_MAX=1"}, true},
      {"threshold variable", {"MALLOC_MMAP_THRESHOLD_=65536"}, true},
      {"entry without a value", {"GLIBC_TUNABLES"}, false},
      {"null entry", {nullptr, "MALLOC_TOP_PAD_=0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(environment_tunes_allocator(c.env), c.tuned);
  }
}

}  // namespace
}  // namespace veko
