/*
 * Opens, renews and releases a TCP port mapping on a UPnP gateway. Discovery turns the locations
 * found by SSDP into a control client; opening then reads the public address, looks up the wanted
 * port, and either borrows a mapping that already leads to this listener or creates one under a
 * random description. Entries are read back from the router, and that description decides whether
 * a mapping may be renewed or deleted. Renew and Close hold the lease's mutex across their network
 * exchanges, while add, confirm and deleteIfOwned take no lock themselves.
 */
#include "router/igd.h"

#include "base/random.h"
#include "router/errors.h"
#include "router/pinned_http.h"
#include "router/ssdp.h"

namespace tavlin::router {
namespace {

// On a lookup this code means the port is free; on a delete it means there is nothing left to
// remove.
constexpr int kNoSuchEntry = 714;

// Zero stands for a failure that is not a SOAP fault, such as a failed fetch or an unreadable
// answer.
int faultCode(const Error& failure) {
  const auto* fault = as<IgdSoapFault>(failure);
  return fault != nullptr ? fault->code() : 0;
}

// A ttl of 0 is a permanent mapping and one above 600 is longer than was asked for; both count as
// unbounded here.
bool boundedEnabled(const Entry& e) { return e.enabled && e.ttl >= 1 && e.ttl <= kIgdLeaseSeconds; }

}  // namespace

std::string IgdFault::message() const {
  return "gateway declined " + action_ + " (UPnP " + std::to_string(code_) + ")";
}

Error routerError(const Context& context, const Error& failure, const std::string& action) {
  // Cancellation can itself make the exchange fail, so the context's error goes first and is not
  // reported as a silent gateway.
  if (context.done()) return context.err();
  if (const int code = faultCode(failure); code != 0) return makeError<IgdFault>(action, code);
  return newError("no valid gateway response to " + action);
}

// Expects an error that has been through routerError: it looks for IgdFault, so a raw IgdSoapFault
// would come back unchanged. Some codes are translated only while allocating; 718 from an add
// becomes ErrPortReserved, but from a lookup it is returned as it is.
Error initialIGDError(const Error& failure, bool allocating) {
  const auto* fault = as<IgdFault>(failure);
  if (fault == nullptr) return failure;
  switch (fault->code()) {
    case 401:
    case 606:
      return under(ErrAutomaticUnavailable, failure);
    case 718:
    case 729:
      return allocating ? under(ErrPortReserved, failure) : failure;
    case 725:
      return allocating ? under(ErrAutomaticUnavailable, failure) : failure;
    default:
      return failure;
  }
}

Result<std::shared_ptr<IgdClient>> discoverIGD(const Context& context, const Home& home, uint16_t ssdpPort) {
  auto found = locations(context, home, ssdpPort);
  if (!found) return fail(found.error());
  // A location that fails at any step only moves the search on to the next; the first usable
  // endpoint wins.
  for (const std::string& location : *found) {
    auto response = pinnedFetch(context, home, {.method = "GET", .url = location});
    if (!response || response->status != 200) continue;
    // A description cut at the size limit is not read: its end may have held anything.
    if (response->bodyTruncated) continue;
    auto endpoint = controlEndpoint(response->body, location, home.gateway);
    if (!endpoint) continue;
    return std::shared_ptr<IgdClient>(soapClient(home, std::move(*endpoint)));
  }
  // A cancelled context may be why the fetches failed, so it is reported before claiming that
  // there is no endpoint.
  if (context.done()) return fail(context.err());
  return fail(newError("gateway has no usable UPnP WAN control endpoint"));
}

Result<address::IP> igdAddress(const Context& context, IgdClient& client) {
  auto text = client.getExternalIPAddress(context);
  if (!text) return fail(routerError(context, text.error(), "public address lookup"));
  const auto ip = address::IP::parse(*text);
  if (!ip || !publicIPv4(*ip)) return fail(ErrNoPublicIPv4);
  // One plain form lets Renew compare addresses directly with the one stored at opening.
  return ip->unmapped();
}

Result<std::string> mappingNonce() {
  auto bytes = randomBytes(12);
  if (!bytes) return fail(bytes.error());
  return "Tavlin-" + hexLower(*bytes);
}

// openIGD passes either a borrowed entry or a nonce of its own. The clock is kept by reference and
// must outlive the lease.
IgdLease::IgdLease(Home home, std::shared_ptr<IgdClient> client, address::IP ip, std::optional<Entry> borrowed,
                   std::string nonce, Clock& clock)
    : home_(std::move(home)), client_(std::move(client)), ip_(ip), borrowed_(std::move(borrowed)), nonce_(std::move(nonce)),
      clock_(clock) {}

// Waits for the mutex, so it can block while Renew or Close is talking to the router.
std::optional<Clock::time_point> IgdLease::until() const {
  std::lock_guard lock(mu_);
  return until_;
}

// The mutex is not recursive, so code already holding it, such as Renew and confirm, writes until_
// directly.
void IgdLease::setUntil(std::optional<Clock::time_point> until) {
  std::lock_guard lock(mu_);
  until_ = until;
}

// Creation and renewal send this same request, so a renewal keeps the description and asks for the
// full 600 seconds again.
MappingRequest IgdLease::mappingRequest() const {
  return {home_.external, home_.internal, home_.lan.unmapped().text(), nonce_, kIgdLeaseSeconds};
}

// There are three outcomes: an entry, an empty optional for a free port, or an error when the
// router's state is unknown.
Result<std::optional<Entry>> lookupMapping(const Context& context, IgdClient& client, uint16_t external) {
  auto entry = client.getSpecificPortMappingEntry(context, external);
  if (entry) return std::optional<Entry>(std::move(*entry));
  if (faultCode(entry.error()) == kNoSuchEntry) return std::optional<Entry>();
  return fail(routerError(context, entry.error(), "mapping lookup"));
}

bool targetsListener(const Home& home, const Entry& entry) {
  const auto host = address::IP::parse(entry.host);
  return entry.port == home.internal && host && host->unmapped() == home.lan.unmapped();
}

Error IgdLease::add(const Context& context) {
  if (Error err = client_->addPortMapping(context, mappingRequest())) return routerError(context, err, "mapping request");
  return {};
}

// Looks the entry up before deleting, because the delete request names only the port and would not
// tell whose mapping it is. A port with no entry counts as released.
Error IgdLease::deleteIfOwned(const Context& context, uint16_t external) {
  auto entry = lookupMapping(context, *client_, external);
  if (!entry) return entry.error();
  if (!*entry) return {};
  if ((*entry)->name != nonce_ || !targetsListener(home_, **entry)) return ErrLeaseOwnershipChanged;
  Error err = client_->deletePortMapping(context, external);
  // The entry may lapse between the lookup and the delete, so 714 is a success here.
  if (!err || faultCode(err) == kNoSuchEntry) return {};
  return routerError(context, err, "mapping release");
}

// Reads back what the router really stored, since a successful add does not show the lifetime
// granted. The expiry comes from the reported ttl: an answer of 300 gives 300 seconds, not the 600
// requested.
Error IgdLease::confirm(const Context& context) {
  auto entry = lookupMapping(context, *client_, home_.external);
  if (!entry) return entry.error();
  if (!*entry || (*entry)->name != nonce_ || !targetsListener(home_, **entry)) return ErrLeaseOwnershipChanged;
  if (boundedEnabled(**entry)) {
    until_ = expiresIn(clock_, (*entry)->ttl);
    return {};
  }
  // An unbounded or disabled mapping with our description is ours to take back.
  if (Error err = deleteIfOwned(context, home_.external)) {
    return wrapf("could not release unbounded or disabled mapping: %w", err);
  }
  // Reached after a successful release too, so the caller still gets an error and no usable
  // mapping.
  return newError("gateway did not grant the requested bounded, enabled UPnP mapping");
}

Error IgdLease::Renew(const Context& context) {
  std::lock_guard lock(mu_);
  // A lapsed lease is not revived, and no traffic is sent for it. An empty until_ never expires.
  if (closed_ || (until_ && clock_.now() >= *until_)) return ErrLeaseExpired;
  auto ip = igdAddress(context, *client_);
  if (!ip) return ip.error();
  // The address is fixed for the life of the lease, so a new public address ends it.
  if (*ip != ip_) return ErrLeaseOwnershipChanged;
  auto entry = lookupMapping(context, *client_, home_.external);
  if (!entry) return entry.error();
  const Entry* now = entry->has_value() ? &**entry : nullptr;
  // A borrowed mapping is only observed, never added again. It must keep its description and stay
  // permanent or stay timed: a ttl going from 0 to 600 is taken as a different mapping.
  if (borrowed_) {
    if (now == nullptr || !targetsListener(home_, *now) || !now->enabled || now->name != borrowed_->name ||
        (now->ttl == 0) != (borrowed_->ttl == 0)) {
      return ErrLeaseOwnershipChanged;
    }
    if (now->ttl != 0) until_ = expiresIn(clock_, now->ttl);
    return {};
  }
  // Checked before the add, so that renewal extends only a mapping still carrying this lease's
  // description.
  if (now == nullptr || now->name != nonce_ || !targetsListener(home_, *now) || !boundedEnabled(*now)) {
    return ErrLeaseOwnershipChanged;
  }
  if (Error err = add(context)) return err;
  return confirm(context);
}

Error IgdLease::Close(const Context& context) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  // A borrowed mapping belongs to someone else and a lapsed one is no longer this lease's, so both
  // close without traffic.
  if (borrowed_ || (until_ && clock_.now() >= *until_)) {
    closed_ = true;
    return {};
  }
  Error err = deleteIfOwned(context, home_.external);
  // Lost ownership also closes the lease, as nothing of ours is left to release; the error is
  // returned once, and later calls succeed. Other errors leave it open, so Close can be tried
  // again.
  if (!err || is(err, ErrLeaseOwnershipChanged)) closed_ = true;
  return err;
}

Result<std::unique_ptr<Lease>> openIGD(const Context& context, const Home& home, std::shared_ptr<IgdClient> client,
                                       Clock& clock) {
  auto ip = igdAddress(context, *client);
  if (!ip) return fail(initialIGDError(ip.error(), false));
  auto existing = lookupMapping(context, *client, home.external);
  if (!existing) return fail(initialIGDError(existing.error(), false));
  if (*existing) {
    const Entry& entry = **existing;
    // An existing mapping is never overwritten: if it is disabled or leads elsewhere, the port
    // counts as taken.
    if (!entry.enabled || !targetsListener(home, entry)) return fail(ErrPortReserved);
    auto lease = std::make_unique<IgdLease>(home, client, *ip, entry, "", clock);
    if (entry.ttl != 0) lease->setUntil(expiresIn(clock, entry.ttl));
    return std::unique_ptr<Lease>(std::move(lease));
  }
  auto nonce = mappingNonce();
  if (!nonce) return fail(nonce.error());
  auto lease = std::make_unique<IgdLease>(home, client, *ip, std::nullopt, *nonce, clock);
  if (client->offersAddAny()) {
    auto reserved = client->addAnyPortMapping(context, lease->mappingRequest());
    if (!reserved) return fail(initialIGDError(routerError(context, reserved.error(), "port allocation"), true));
    // The router may pick another port. If 443 was wanted and 40000 came back, the mapping on
    // 40000 is removed through the usual ownership check and the port is reported as reserved.
    // Zero is no port, so there is nothing to release.
    if (*reserved != home.external) {
      if (*reserved == 0) return fail(ErrPortReserved);
      Error err = lease->deleteIfOwned(context, *reserved);
      if (!err) return fail(ErrPortReserved);
      // Both errors are wrapped, so callers can still match ErrPortReserved when the release
      // failed.
      return fail(wrapAll(ErrPortReserved.message() + "; alternate assigned port could not be released: " + err.message(),
                          {ErrPortReserved, err}));
    }
  } else if (Error err = lease->add(context)) {
    return fail(initialIGDError(err, true));
  }
  if (Error err = lease->confirm(context)) return fail(err);
  return std::unique_ptr<Lease>(std::move(lease));
}

}  // namespace tavlin::router
