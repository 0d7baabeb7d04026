/*
 * Opens a port in the firewall zone of one interface if it is not already allowed, and hands back
 * a Rule that holds an undo only if something was opened.
 */
#include "firewall/firewall.h"

namespace tavlin::firewall {

Error Rule::Close(const Context& context) {
  std::lock_guard lock(mu_);
  if (!undo_) return {};
  // Runs under the lock, so a second Close waits and then finds the undo gone instead of running
  // it twice.
  if (Error err = (*undo_)(context)) return err;
  undo_.reset();
  return {};
}

bool Rule::holdsUndo() const {
  std::lock_guard lock(mu_);
  return undo_.has_value();
}

Result<std::shared_ptr<Rule>> OpenPort(const Context& context, const address::IP& ip, const std::string& interfaceName,
                                       uint16_t port, const std::shared_ptr<Firewalld>& daemon) {
  if (context.done()) return fail(context.err());
  if (port != 443 && port != 14533) return fail(newError(kUnsupportedPort));
  const address::IP v4 = ip.unmapped();
  if (!v4.is4() || !v4.isGlobalUnicast() || interfaceName.empty()) return fail(newError(kCheckAddress));
  if (!daemon || !daemon->running(context)) return std::make_shared<Rule>();

  auto zone = daemon->zoneOf(context, interfaceName);
  if (!zone) return fail(zone.error());
  auto allowed = daemon->allows(context, *zone, port);
  if (!allowed) return fail(allowed.error());
  if (*allowed) return std::make_shared<Rule>();
  if (Error err = daemon->openRuntime(context, *zone, port)) {
    // A cancelled call reports the cancellation, not a blocking firewall.
    if (context.done()) return fail(context.err());
    return fail(wrapf(std::string(kFirewalldBlocks) + " (firewalld: zone " + *zone + ", TCP " + std::to_string(port) + ")",
                      err));
  }
  // The undo shares ownership of the daemon and keeps the zone that was opened, so Close does not
  // look the zone up again.
  return std::make_shared<Rule>([daemon, zone = *zone, port](const Context& c) { return daemon->closeRuntime(c, zone, port); });
}

}  // namespace tavlin::firewall
