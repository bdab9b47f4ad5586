#pragma once
// Peak heap use of a piece of code, for tests and benchmarks that bound what hostile input may
// cost. Linking this replaces the global operator new and delete of the whole executable with
// counting versions (sizes as the allocator reports them, so rounding is included); the counting
// is process-wide and thread-safe, and costs two atomic operations per allocation.

#include <cstddef>

namespace veko::testing {

class HeapMeter {
 public:
  // Starts measuring from the heap in use now.
  HeapMeter();
  // The most heap in use at any moment since construction, above what was in use then.
  std::size_t peak() const;

 private:
  std::size_t base_;
};

// Heap in use by operator new right now.
std::size_t heap_in_use();

}  // namespace veko::testing
