// tavlin-netcheck: what automatic setup would find on this network, step by step, for people
// whose router will not cooperate and for the support that helps them. Route discovery, public
// address discovery and, with --map, one mapping that is renewed and released again.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "address/host_port.h"
#include "base/process.h"
#include "lan/route.h"
#include "router/igd.h"
#include "router/natpmp.h"
#include "router/policy.h"

namespace {

using namespace tavlin;
using nlohmann::json;

constexpr const char* kUsage =
    "usage: tavlin-netcheck [--json] [--stun HOST:PORT]... [--map EXTERNAL [--local PORT] [--hold SECONDS]]\n"
    "  --json            print one JSON object instead of text\n"
    "  --stun HOST:PORT  a STUN server to ask (repeatable; the built-in pair by default)\n"
    "  --map EXTERNAL    open the router's TCP port EXTERNAL towards this computer, renew it, release it\n"
    "  --local PORT      the local TCP port the mapping leads to (14533 by default)\n"
    "  --hold SECONDS    keep the mapping that long, renewing it on its schedule, before the release\n";

// What the command line asks for. Without --map, external stays unset, no mapping is tried, and
// internal and holdSeconds have no effect.
struct Options {
  bool json = false;
  std::vector<router::StunServer> stun;
  std::optional<uint16_t> external;
  uint16_t internal = 14533;
  int holdSeconds = 0;
};

// Gives nothing as soon as an argument is unknown, lacks its value or has one that is refused;
// main then prints the usage and exits with 2.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch below and ends in the final
    // else.
    const bool hasValue = i + 1 < argc;
    if (arg == "--json") {
      o.json = true;
    } else if (arg == "--stun" && hasValue) {
      const auto hp = address::splitHostPort(argv[++i]);
      const auto port = hp ? address::parsePort(hp->port) : std::nullopt;
      // A set port implies that the split succeeded, so hp->host is read only when hp holds
      // something.
      if (!port || *port == 0 || hp->host.empty()) return std::nullopt;
      o.stun.push_back({hp->host, *port});
    } else if ((arg == "--map" || arg == "--local") && hasValue) {
      const auto port = address::parsePort(argv[++i]);
      if (!port || *port == 0) return std::nullopt;
      if (arg == "--map") {
        o.external = *port;
      } else {
        o.internal = *port;
      }
    } else if (arg == "--hold" && hasValue) {
      const std::string value = argv[++i];
      // Six digits at most keep stoi within an int: the longest hold is 999999 s, about eleven and
      // a half days. A sign is refused like any other non-digit.
      if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
      o.holdSeconds = std::stoi(value);
    } else {
      return std::nullopt;
    }
  }
  // Servers given with --stun replace the built-in ones rather than adding to them.
  if (o.stun.empty()) o.stun = router::defaultStunServers();
  return o;
}

// One step's outcome, as text and as JSON.
struct Report {
  bool asJson;
  json steps = json::object();
  // One failed step turns this false for good, and main derives the exit status from it.
  bool ok = true;

  // An Error tests true when it holds a failure. JSON results gather in `steps` under their names
  // for main to print once at the end, while text goes out as each step finishes; `text` is used
  // only on success.
  void step(const std::string& name, const Error& err, json details, const std::string& text) {
    details["ok"] = !err;
    if (err) details["error"] = err.message();
    if (asJson) {
      steps[name] = std::move(details);
    } else {
      // std::endl flushes, so a result shows before the next step starts waiting on the network.
      std::cout << name << ": " << (err ? "failed: " + err.message() : text) << std::endl;
    }
    ok = ok && !err;
  }
};

std::string leaseKind(const router::Lease& lease) {
  if (const auto* igd = dynamic_cast<const router::IgdLease*>(&lease)) {
    return igd->borrowed() ? "UPnP IGD (an existing mapping to this computer, left in place)" : "UPnP IGD";
  }
  if (dynamic_cast<const router::PmpLease*>(&lease) != nullptr) return "NAT-PMP";
  return "unknown";
}

// Whole seconds left by the lease's own clock, rounded towards zero (59.9 s gives 59), or JSON
// null for a lease without an end.
json expiry(const router::Lease& lease) {
  const auto until = lease.until();
  if (!until) return nullptr;
  return std::chrono::duration_cast<std::chrono::seconds>(*until - lease.clock().now()).count();
}

std::string expiryText(const router::Lease& lease) {
  const json left = expiry(lease);
  return left.is_null() ? "no lifetime" : "expires in " + std::to_string(left.get<int64_t>()) + " s";
}

// Reports map, renew and release in that order. A failed map ends it, as there is no lease to go
// on with; a failed renewal still leads to the release.
void mapAndRelease(const Context& context, const Options& o, const lan::Route& route, Report& report) {
  auto [mapping, cancelMap] = withTimeout(context, std::chrono::seconds(20));
  auto lease = router::Map(mapping, route.IP, route.Gateway, o.internal, *o.external, {.stun = o.stun});
  // The 20 s limit covers the mapping alone; the renewals below run on the outer context.
  cancelMap();
  if (!lease) {
    report.step("map", lease.error(), {{"external", *o.external}, {"internal", o.internal}}, "");
    return;
  }
  router::Lease& l = **lease;
  report.step("map", {},
              {{"external", *o.external},
               {"internal", o.internal},
               {"protocol", leaseKind(l)},
               {"publicAddress", l.PublicIP().text()},
               {"expiresIn", expiry(l)}},
              "TCP " + std::to_string(*o.external) + " → " + route.IP.text() + ":" + std::to_string(o.internal) + " by " +
                  leaseKind(l) + ", public address " + l.PublicIP().text() + ", " + expiryText(l));

  // Renew once at once, then on the lease's own schedule while held.
  const auto holdEnd = std::chrono::steady_clock::now() + std::chrono::seconds(o.holdSeconds);
  int renewals = 0;
  Error renewed;
  // With --hold 0 the end has passed after the first renewal, so there is exactly one. With --hold
  // 100 and RenewAfter at a steady 40 s, renewals fall at about 0, 40 and 80 s; the next wait is
  // cut to the 20 s left, and a fourth at 100 s is the last.
  do {
    renewed = l.Renew(context);
    ++renewals;
    const auto wait = std::min<std::chrono::steady_clock::duration>(router::RenewAfter(&l),
                                                                    holdEnd - std::chrono::steady_clock::now());
    // The order matters: a failed renewal or a finished hold must end the loop before it sleeps.
    // What sleepFor reports is not kept in `renewed`, so a hold cut short does not count as a
    // failed renewal.
    if (renewed || wait <= std::chrono::steady_clock::duration::zero() || context.sleepFor(wait)) break;
  } while (true);
  report.step("renew", renewed, {{"renewals", renewals}, {"expiresIn", renewed ? json(nullptr) : expiry(l)}},
              "renewed (" + std::to_string(renewals) + "), " + expiryText(l));

  // The release gets its own 10 s, detached from the context's cancellation, so that a hold ended
  // by a stop can still give the mapping back.
  auto [closing, cancelClose] = withTimeout(withoutCancel(context), std::chrono::seconds(10));
  Error closed = l.Close(closing);
  cancelClose();
  report.step("release", closed, json::object(),
              dynamic_cast<const router::PmpLease*>(&l) != nullptr ? "left to lapse with its lifetime" : "released");
}

}  // namespace

// Exits with 0 when every step that ran succeeded, 1 when one failed and 2 for a bad command line.
int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return 2;
  }
  // Has to outlive the steps below, which use its context by reference.
  SignalContext signals;
  const Context& context = signals.context();
  Report report{options->json};

  auto route = lan::Default(context);
  // Address discovery and mapping both need the route's address and gateway, so without a route
  // neither is tried.
  if (!route) {
    report.step("route", route.error(), json::object(), "");
  } else {
    report.step("route", {}, {{"address", route->IP.text()}, {"gateway", route->Gateway.text()}, {"interface", route->Interface}},
                route->IP.text() + " on " + route->Interface + ", router " + route->Gateway.text());
    auto [discovering, cancel] = withTimeout(context, std::chrono::seconds(15));
    auto address = router::DiscoverPublicIP(discovering, route->IP, route->Gateway, {.stun = options->stun});
    cancel();
    report.step("publicAddress", address ? Error() : address.error(),
                address ? json{{"address", address->text()}} : json::object(), address ? address->text() : "");
    // Runs even when the public address was not found; that failure still shows in the exit
    // status.
    if (options->external) mapAndRelease(context, *options, *route, report);
  }
  if (options->json) std::cout << report.steps.dump() << std::endl;
  return report.ok ? 0 : 1;
}
