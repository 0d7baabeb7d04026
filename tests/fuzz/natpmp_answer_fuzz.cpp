// Feeds arbitrary bytes as the router's answer to both NAT-PMP requests and to a lease's
// allocation. Nothing may crash or read past the datagram, and an accepted answer keeps the
// promises the lease relies on.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "router/natpmp.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlin;
  using namespace tavlin::router;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const Exchange send = [&](const Context&, std::string_view) -> Result<std::string> { return answer; };
  static const std::string addressRequest("\0\0", 2);
  static const std::string mappingRequest("\0\x02\0\0\x38\xc5\x01\xbb\0\0\x02\x58", 12);
  if (auto a = pmpRequest(Context::background(), send, addressRequest, 12)) check(a->size() == 12);
  if (auto m = pmpRequest(Context::background(), send, mappingRequest, 16)) check(m->size() == 16);
  if (auto address = pmpAddress(Context::background(), send)) check(publicIPv4(address->ip));
  const Home home{*address::IP::parse("192.168.1.20"), *address::IP::parse("192.168.1.1"), 14533, 443, {2, "eth0"}};
  ManualClock clock;
  PmpLease lease(home, send, {*address::IP::parse("93.184.216.34"), 0}, clock);
  if (!lease.allocate(Context::background())) {
    const auto until = lease.until();
    check(until && *until > clock.now() && *until <= clock.now() + std::chrono::seconds(600));
  }
  return 0;
}
