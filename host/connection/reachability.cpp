/*
 * Decides whether a host and a recorded connection still match the public IPv4. publicTarget takes
 * an IP literal directly and otherwise requires every DNS answer to be one and the same valid
 * address; recheck compares the route, then the public address or the lease, and ends with
 * publicTarget on the recorded host. The first mismatch is returned as the error.
 */
#include "connection/reachability.h"

#include "origin/identifier.h"

namespace tavlin::connection {

Result<std::optional<address::IP>> publicTarget(const Context& context, const Operations& ops, const std::string& host,
                                                const std::optional<address::IP>& known) {
  if (auto literal = address::IP::parse(host)) {
    if (known && *known != *literal) return fail(newError("입력한 IP와 공유기의 공인 IP가 다릅니다."));
    return std::optional<address::IP>(*literal);
  }
  auto [limited, cancel] = withTimeout(context, kDnsLimit, *ops.clock);
  // The absolute name, so that no search domain is appended.
  auto answers = ops.dns(limited, host + ".");
  cancel();
  if (!answers || answers->empty()) return fail(newError("입력한 DNS 이름을 확인할 수 없습니다."));
  for (const address::IP& answer : *answers) {
    // A separate first pass, so one IPv6 answer among IPv4 ones gives the AAAA message wherever it
    // stands in the list.
    if (!answer.is4() && !answer.isV4Mapped()) {
      return fail(newError(
          "이 IPv4 설정에는 원본 IPv4만 가리키는 DNS 이름을 사용하세요. AAAA 레코드는 별도 IPv6 경로가 필요합니다."));
    }
  }
  const address::IP first = answers->front().unmapped();
  for (const address::IP& answer : *answers) {
    const address::IP ip = answer.unmapped();
    if (!origin::validIdentifier(ip.text()) || ip != first || (known && ip != known->unmapped())) {
      return fail(newError("DNS A 레코드가 원본 서버의 공인 IPv4만 가리키도록 설정하세요."));
    }
  }
  return std::optional<address::IP>(first);
}

Error recheck(const Context& context, const Operations& ops, const Record& record) {
  auto route = ops.route(context);
  if (!route) return route.error();
  if (route->IP != record.route.IP || route->Gateway != record.route.Gateway || route->Interface != record.route.Interface) {
    return newError("서버 LAN 경로가 변경되었습니다.");
  }
  if (record.forwarded && !record.lease && record.publicIP) {
    auto [limited, cancel] = withTimeout(context, kRecheckDiscoveryLimit, *ops.clock);
    auto discovered = ops.discover(limited, record.route.IP, record.route.Gateway);
    cancel();
    // A failed discovery is tolerated: only a different address counts as a change.
    if (discovered && *discovered != *record.publicIP) return newError("공인 IPv4가 변경되었습니다.");
  }
  if (record.lease) {
    if (Error err = record.lease->Renew(context)) return err;
    // Read after the renewal, so the comparison uses what the lease holds then.
    if (!record.publicIP || record.lease->PublicIP() != *record.publicIP) return newError("공유기 공인 IP가 변경되었습니다.");
  }
  auto target = publicTarget(context, ops, record.host, record.publicIP);
  if (!target) return target.error();
  return Error();
}

}  // namespace tavlin::connection
