// veko-node-short-epoch: the node with an election every kShortEpochLength blocks instead of the
// daemon's 1,000, for the end-to-end tests of what happens around elections (at 1-second blocks,
// one every twenty seconds). Test support only, never installed: the daemon's epoch is a constant
// of its own executable, and no setting, file or argument of veko-node reaches this one.
//
// The node's start-up source is compiled here with the epoch constant under another name, so that
// this file's open_node is the one the daemon runs (the library's object stays unlinked). The epoch
// is written into the staking pool's snapshot at a new chain's first start and read back from it
// at every later one, so a cluster runs every start of every node from this executable.

#include "node/cluster/daemon/daemon.hpp"

namespace veko {
inline constexpr std::uint64_t kShortEpochLength = 20;
}  // namespace veko

#define kDaemonStakingEpochLength kShortEpochLength
#include "node/cluster/daemon/daemon_open.cpp"  // NOLINT(bugprone-suspicious-include)
#undef kDaemonStakingEpochLength
