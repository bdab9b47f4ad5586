#pragma once
// The node's use of glibc's allocator, set once at the start of the process.
//
// With glibc's defaults this workload pays twice. Every large buffer (a block's encoding, a file's
// bytes, a proposal's transaction list: 4-8 MiB, about twenty per view under load) is above the
// dynamic mmap threshold or lands on top of a heap that is trimmed as soon as it is freed, so each
// one is page-faulted in and handed back to the kernel again. And each of the many threads (network
// runtime, check pool, consensus) gets an arena of its own, up to eight per core, whose freed memory
// stays with that arena: resident memory then grows for long after the live heap has stopped.
//
// The policy: one arena for the whole process; a fixed mmap threshold of 16 MiB, so that buffers of
// a block's size are served from the heap and reused (the 16 MiB frames of a flood go to mmap and
// back at once); and a fixed trim threshold of 64 MiB, so that the top of a heap is kept while a
// burst of views reuses it. A process whose environment already tunes the allocator
// (GLIBC_TUNABLES with glibc.malloc.*, or one of the MALLOC_*_ variables) keeps that tuning instead:
// benchmarks compare policies that way.
//
// One arena, not two: memory freed on one thread then serves the next large message whatever thread
// decodes it. With two, a flood of 16 MiB gossip lists left a decoded list's worth resident in each
// arena, and a node's peak grew by 52-72 MiB under it; with one, by 37 MiB. The capacity benchmark
// shows no cost from the shared lock (a view of 354-376 ms with one arena, 363-364 with two).
//
// Free chunks between live ones stay resident, so the node hands the whole free pages of its arena
// back to the kernel once a minute; under load that costs a few page faults a minute. What the
// policy cannot help is a transient peak that grows with the chain: an idle node's arena grew 3.5
// times as fast as its live heap while every simulated block copied the whole ledger state (and a
// leader copied it twice); the growth follows the size of a UTXO entry and the copies held at once.

#include <chrono>
#include <cstddef>
#include <span>

namespace veko {

inline constexpr int kAllocatorArenas = 1;
inline constexpr std::size_t kAllocatorMmapThreshold = std::size_t{16} << 20;
inline constexpr std::size_t kAllocatorTrimThreshold = std::size_t{64} << 20;
inline constexpr std::chrono::seconds kAllocatorReleasePeriod{60};

// True when one of the `NAME=value` entries tunes glibc's allocator.
bool environment_tunes_allocator(std::span<const char* const> environment);

// Applies the policy unless the process environment tunes the allocator; true when applied. Call it
// first thing in main, before any thread starts (an arena limit set later does not bind arenas that
// threads already took).
bool apply_allocator_policy() noexcept;

// Returns the whole free pages of every arena to the kernel (malloc_trim). Safe from any thread; it
// holds each arena's lock while it walks that arena's free chunks.
void release_free_memory() noexcept;

}  // namespace veko
