#include "node/cluster/events/tx_outlet.hpp"

#include <gtest/gtest.h>

#include "common/async/channel.hpp"
#include "network/peer/junk_budget.hpp"

namespace veko {
namespace {

const SocketAddr kFlooder = SocketAddr::v4({127, 0, 0, 3}, 20001);
const SocketAddr kOther = SocketAddr::v4({127, 0, 0, 4}, 20002);

TxRefusal fee_refusal(const SocketAddr& sender, std::size_t bytes) {
  return TxRefusal{sender, Hash512{}, MempoolError::insufficient_fee_rate(1, 2), bytes};
}

// Everything the channel holds, as (source, parts) of its GossipChecked commands.
std::vector<std::pair<SocketAddr, std::uint64_t>> drain(Receiver<NetworkCommand>& rx) {
  std::vector<std::pair<SocketAddr, std::uint64_t>> out;
  while (auto command = rx.try_recv()) {
    const auto* checked = command->get_if<NetworkCommand::GossipChecked>();
    if (checked != nullptr) out.emplace_back(checked->source, checked->parts);
  }
  return out;
}

// A flood keeps the network's command channel busy; what its refusals cost must still reach the
// sender's budget, once, with the next batch that finds room.
TEST(TxOutlet, AChargeTheBusyChannelHadNoRoomForGoesWithTheNextBatch) {
  auto [tx, rx] = make_channel<NetworkCommand>(2);  // "busy" from one command on (half full)
  AdmissionCells cells;
  set_node_outlet(cells, NetworkHandle(tx), std::make_shared<PeerLines>(PeerLines::Clock{}, [](auto, auto) {}));
  ASSERT_TRUE(tx.try_send(NetworkCommand::GossipChecked{kOther, true}).has_value());

  const std::vector<TxRefusal> first{fee_refusal(kFlooder, 70'000), fee_refusal(kFlooder, 70'000)};
  cells.refused(first);
  EXPECT_EQ(drain(rx).size(), 1U) << "only the command that kept the channel busy";

  const std::vector<TxRefusal> second{fee_refusal(kFlooder, 5'000)};
  cells.refused(second);
  const auto sent = drain(rx);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].first, kFlooder);
  EXPECT_EQ(sent[0].second, 2 * refused_tx_parts(70'000) + refused_tx_parts(5'000));

  cells.refused(second);
  const auto again = drain(rx);
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].second, refused_tx_parts(5'000)) << "a charge that went out is not sent twice";
}

}  // namespace
}  // namespace veko
