// The app's router lookup on a home network of namespaces with a real miniupnpd: NAT-PMP first,
// UPnP IGD when the router does not speak NAT-PMP.
#include <gtest/gtest.h>

#include "router_lab.h"

namespace tavlin::testing {
namespace {

std::string lookup(const RouterLab& lab) {
  std::string out;
  (void)runCommand(Context::background(),
                   {.program = "ip", .args = lab.onComputer(TAVLIN_GATEWAY_LOOKUP_BINARY, {}), .searchPath = true},
                   {.capturedStdout = &out});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

#define ASSERT_LAB(lab) ASSERT_EQ((lab).error(), "") << "the lab could not be built; these tests need root"

TEST(GatewayLookupLab, RouterAnswersByWhatItSpeaks) {
  struct Case {
    const char* name;
    bool upnp, natpmp;
    const char* expected;
  };
  for (const Case& c : {Case{"NAT-PMP and UPnP", true, true, "publicCandidate 11.22.33.1"},
                        Case{"UPnP only", true, false, "publicCandidate 11.22.33.1"},
                        Case{"NAT-PMP only", false, true, "publicCandidate 11.22.33.1"},
                        Case{"neither", false, false, "unsupported "}}) {
    // miniupnpd with neither protocol listens on nothing; a router without them runs none.
    RouterLab lab({.router = c.upnp || c.natpmp, .upnp = c.upnp, .natpmp = c.natpmp, .stun = false});
    ASSERT_LAB(lab);
    EXPECT_EQ(lookup(lab), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavlin::testing
