#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "lan/local_network.h"
#include "lan/natpmp.h"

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
