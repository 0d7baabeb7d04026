// Router exchanges against a real miniupnpd in a namespace lab, beside the real clients of
// miniupnpc and libnatpmp measured in the same run:
//   - Map + Close on a UPnP router, beside `upnpc -a` + `upnpc -d`;
//   - Map on a NAT-PMP-only router, beside the 1.5 s SSDP wait plus `natpmpc -a`;
//   - DiscoverPublicIP by STUN and, with STUN silent, by the router, beside `upnpc -s`;
//   - Renew right after a router restart: how long the renewal takes to report it.
// Usage: tavlin_router_bench [rounds]   (root: it builds network namespaces)
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "router/policy.h"
#include "router_lab.h"

namespace {

using namespace tavlin;
using bench::median;
using bench::timed;

// This thread (and the threads it starts) in the lab's LAN namespace.
bool enter(const std::string& name) {
  const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

const address::IP kLan = *address::IP::parse("10.66.0.2");
const address::IP kGateway = *address::IP::parse("10.66.0.1");

void report(const char* what, double ours, const char* peerName, double peer) {
  std::printf("%-44s ours %7.3f s   %-28s %7.3f s   ratio %.2f\n", what, ours, peerName, peer, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const router::Peers peers{.stun = {{"11.22.33.10", 3478}, {"11.22.33.11", 19302}}};

  {
    testing::RouterLab lab;
    if (!lab.error().empty() || !enter(lab.namespaceName("lan"))) {
      std::fprintf(stderr, "lab: %s\n", lab.error().c_str());
      return 1;
    }
    std::vector<double> ours, peer, stun, viaRouter, upnpcS, restart;
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(timed([&] {
        auto lease = router::Map(Context::background(), kLan, kGateway, 14533, 443, peers);
        if (!lease || (*lease)->Close(Context::background())) std::fprintf(stderr, "Map failed\n");
      }));
      peer.push_back(timed([&] {
        lab.run("lan", "upnpc -m lan0 -e bench -a 10.66.0.2 14533 443 TCP 600 >/dev/null 2>&1");
        lab.run("lan", "upnpc -m lan0 -d 443 TCP >/dev/null 2>&1");
      }));
      stun.push_back(timed([&] { (void)router::DiscoverPublicIP(Context::background(), kLan, kGateway, peers); }));
      viaRouter.push_back(timed([&] {
        (void)router::DiscoverPublicIP(Context::background(), kLan, kGateway, {.stun = {{"11.22.33.12", 3478}}});
      }));
      upnpcS.push_back(timed([&] { lab.run("lan", "upnpc -m lan0 -s >/dev/null 2>&1"); }));
      auto lease = router::Map(Context::background(), kLan, kGateway, 14533, 443, peers);
      lab.restartRouter();
      if (lease) restart.push_back(timed([&] { (void)(*lease)->Renew(Context::background()); }));
    }
    std::printf("UPnP IGD router (miniupnpd), %d rounds, medians:\n", rounds);
    report("Map + Close", median(ours), "upnpc -a + upnpc -d", median(peer));
    report("DiscoverPublicIP (STUN)", median(stun), "upnpc -s", median(upnpcS));
    report("DiscoverPublicIP (STUN silent, router)", median(viaRouter), "upnpc -s", median(upnpcS));
    std::printf("%-44s ours %7.3f s   (the controller renews at most 60 s apart)\n", "Renew after a router restart",
                median(restart));
  }
  {
    testing::RouterLab lab({.upnp = false});
    if (!lab.error().empty() || !enter(lab.namespaceName("lan"))) return 1;
    std::vector<double> ours, peer, restart;
    for (int i = 0; i < rounds; ++i) {
      ours.push_back(timed([&] { (void)router::Map(Context::background(), kLan, kGateway, 14533, 443, peers); }));
      peer.push_back(1.5 + timed([&] { lab.run("lan", "natpmpc -g 10.66.0.1 -a 14533 443 tcp 600 >/dev/null 2>&1"); }));
      auto lease = router::Map(Context::background(), kLan, kGateway, 14533, 443, peers);
      std::this_thread::sleep_for(std::chrono::seconds(3));  // the router's epoch moves on
      lab.restartRouter();
      if (lease) restart.push_back(timed([&] { (void)(*lease)->Renew(Context::background()); }));
    }
    std::printf("NAT-PMP-only router (miniupnpd), %d rounds, medians:\n", rounds);
    report("Map", median(ours), "1.5 s SSDP wait + natpmpc -a", median(peer));
    std::printf("%-44s ours %7.3f s\n", "Renew after a router restart", median(restart));
  }
  return 0;
}
