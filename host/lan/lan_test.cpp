#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "lan/local_network.h"
#include "lan/natpmp.h"
#include "netns.h"

namespace tavlin::lan {
namespace {

TEST(LocalNetwork, ReadsTheRoutingTableWithoutSendingAnything) {
  const auto network = readLocalNetwork();
  ASSERT_TRUE(network);
  for (const std::string& name : network->serviceOrder) {
    EXPECT_TRUE(network->routed.contains(name)) << name;
    EXPECT_TRUE(network->gateway.contains(name)) << name;
  }
  EXPECT_FALSE(network->physical.contains("lo"));
}

// In a network namespace of the test's own: three veth devices with default routes of different
// metrics, one of them without an IPv4 address. The routes come in metric order and the device
// without an address is left out. (The devices' sysfs stays the machine's, so which are physical
// is not asked here.)
TEST(LocalNetwork, DefaultRoutesInMetricOrderWithTheirGateways) {
  const auto report = tavlin::testing::inNewNetworkNamespace(
      "for i in 0 1 2; do ip link add a$i type veth peer name b$i && ip link set a$i up && ip link set b$i up "
      "|| exit 1; done && "
      "ip addr add 192.0.2.2/24 dev a0 && ip addr add 198.51.100.2/24 dev a1 && "
      "ip route add default via 192.0.2.1 dev a0 metric 200 && "
      "ip route add default via 198.51.100.1 dev a1 metric 100 && "
      "ip route add default via 203.0.113.1 dev a2 metric 50 onlink",
      [] {
        const auto network = readLocalNetwork();
        if (!network) return std::string("none");
        std::string out = network->primary.value_or("-") + "|";
        for (const std::string& name : network->serviceOrder) out += name + "=" + network->gateway.at(name) + ",";
        return out;
      });
  ASSERT_TRUE(report) << "could not make a network namespace with veth devices";
  EXPECT_EQ(*report, "a2|a1=198.51.100.1,a0=192.0.2.1,");
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(NatPmp, RequestIsVersionZeroOpcodeZero) { EXPECT_EQ(natpmp::externalAddressRequest(), bytes({0, 0})); }

TEST(NatPmp, ReadsExternalAddressAnswers) {
  const auto ok = natpmp::parseExternalAddressAnswer(bytes({0, 128, 0, 0, 0, 0, 1, 2, 8, 8, 4, 4}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->result, 0);
  EXPECT_EQ(ok->epoch, 258u);
  EXPECT_EQ(ok->addressNetworkOrder, htonl(0x08080404));
  // An error answer needs no address.
  const auto refused = natpmp::parseExternalAddressAnswer(bytes({0, 128, 0, 2, 0, 0, 0, 9}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result, 2);
  for (const std::string& notAnAnswer : {bytes({0, 128, 0, 0, 0, 0, 0, 1}), bytes({0, 129, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}),
                                         bytes({1, 128, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4}), bytes({0, 0}), std::string()}) {
    EXPECT_FALSE(natpmp::parseExternalAddressAnswer(notAnAnswer)) << ::testing::PrintToString(notAnAnswer);
  }
}

}  // namespace
}  // namespace tavlin::lan
