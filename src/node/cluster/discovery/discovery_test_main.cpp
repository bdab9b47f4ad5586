// The seed-directory tests run in a network namespace of their own: the fake seed directory,
// microsocks and the scripted proxies listen on a loopback nobody else shares, and no local Tor
// proxy of the machine can answer the client's probe. SIGPIPE keeps its default action, so a write
// of the client that could raise it ends the test run.

#include <gtest/gtest.h>

#include "node/cluster/discovery/discovery_testutil.hpp"

int main(int argc, char** argv) {
  (void)veko::testing::enter_private_network();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
