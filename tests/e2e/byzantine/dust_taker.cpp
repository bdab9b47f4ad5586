// veko-node-dust-taker: the node with a pool that takes outputs of any amount, for the end-to-end
// tests of what a committee member can still put on chain past the other pools' dust policy. It
// holds a real validator key and proposes only valid blocks, but its pool admits, and so its
// proposals carry, the transactions paying dust that every honest pool refuses: blocks stay valid
// with any positive amount, so the honest members vote for them.
//
// The pool's dust rule is compiled here under another name, so that this file's check_dust is the
// one the pool calls (the library's object stays unlinked); nothing else of the node is changed.

#include "mempool/dust.hpp"

#define check_dust honest_check_dust
#include "mempool/dust.cpp"  // NOLINT(bugprone-suspicious-include)
#undef check_dust

namespace veko {

std::expected<void, MempoolError> check_dust(const Transaction& /*tx*/, u128 /*min_fee_rate*/) { return {}; }

}  // namespace veko
