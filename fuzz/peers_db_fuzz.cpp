// peers.db as the daemon reads it at start-up: a file peers may have filled through peer exchange
// (or anyone may have edited). Every entry taken is trimmed, one line, not a comment, and new.
#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "node/cluster/daemon/daemon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veko;
  const std::string_view text = fuzz::as_text(fuzz::input(data, size));
  std::vector<std::string> peers = {"127.0.0.1:9001"};
  merge_peers_db_text(peers, text);
  FUZZ_CHECK(peers.front() == "127.0.0.1:9001");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const std::string& p = peers[i];
    FUZZ_CHECK(!p.empty() && p.front() != '#');
    FUZZ_CHECK(p.find('\n') == std::string::npos);
    FUZZ_CHECK(trim_unicode_whitespace(p) == p);
    FUZZ_CHECK(std::count(peers.begin(), peers.end(), p) == 1);
  }
  // Reading the same text again adds nothing.
  const std::size_t before = peers.size();
  merge_peers_db_text(peers, text);
  FUZZ_CHECK(peers.size() == before);
  return 0;
}
