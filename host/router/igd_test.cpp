/*
 * Drives openIGD, the lease it returns, igdAddress and routerError against routers held in memory,
 * so no packet leaves the test. Each fake action is logged, then fails or works on a mapping
 * table, and the tests judge the code by the error it returns, the calls it made and what is left
 * in the table. The fixture shares one fake router and one manual clock with the lease, so a test
 * can open a lease, alter the router or the time behind its back, and then renew or close.
 * Expected call lists rely on the order public address, lookup, add, lookup.
 */
#include "router/igd.h"

#include <gtest/gtest.h>

#include <map>

#include "router/errors.h"

namespace tavlin::router {
namespace {

using namespace std::chrono_literals;

const Home kHome{*address::IP::parse("192.168.1.20"), *address::IP::parse("192.168.1.1"), 14533, 443, {2, "eth0"}};

// Builds the typed fault that routerError looks for, which a plain newError is not; the two lead
// to different messages.
Error soapFault(int code) { return makeError<IgdSoapFault>(code, "SOAP fault " + std::to_string(code)); }

// A router's mapping table behind the IGD actions, with faults to order.
class FakeIgd final : public IgdClient {
 public:
  bool v2 = false;
  std::string externalAddress = "93.184.216.34";
  std::map<uint16_t, Entry> table;
  // A fault is erased when it fires, so the next call of the same action succeeds. A retry or a
  // fallback would therefore show up as a success.
  std::map<std::string, int> faults;  // action → UPnP code, once
  bool unreachable = false;           // every action fails without an answer
  // Zero means that the requested port is granted, so this field cannot make the fake reserve port
  // 0; ZeroPortIgd does that.
  uint16_t reservedInstead = 0;       // AddAnyPortMapping gives this port when set
  // Optional because 0 is a value of its own: a mapping without expiry. Unset, the requested lease
  // time is recorded.
  std::optional<uint32_t> grantedTtl;  // the lease duration the router records instead
  bool grantDisabled = false;
  std::vector<std::string> calls;

  bool offersAddAny() const override { return v2; }
  Result<std::string> getExternalIPAddress(const Context&) override {
    if (Error e = enter("GetExternalIPAddress")) return fail(e);
    return externalAddress;
  }
  // An absent mapping is a fault 714, not an empty entry. Opening has to read that as a free port
  // and go on to add its own.
  Result<Entry> getSpecificPortMappingEntry(const Context&, uint16_t external) override {
    if (Error e = enter("GetSpecificPortMappingEntry")) return fail(e);
    const auto it = table.find(external);
    if (it == table.end()) return fail(soapFault(714));
    return it->second;
  }
  // Overwrites whatever is stored under the port without a conflict; a conflict has to be ordered
  // through faults.
  Error addPortMapping(const Context&, const MappingRequest& m) override {
    if (Error e = enter("AddPortMapping")) return e;
    record(m.external, m);
    return {};
  }
  // Stores the mapping under the port it grants, not the one asked for. With reservedInstead 1443
  // and a request for 443, the table gets key 1443 and the caller must delete that one.
  Result<uint16_t> addAnyPortMapping(const Context&, const MappingRequest& m) override {
    if (Error e = enter("AddAnyPortMapping")) return fail(e);
    const uint16_t port = reservedInstead != 0 ? reservedInstead : m.external;
    if (port != 0) record(port, m);
    return port;
  }
  Error deletePortMapping(const Context&, uint16_t external) override {
    if (Error e = enter("DeletePortMapping")) return e;
    if (table.erase(external) == 0) return soapFault(714);
    return {};
  }

 private:
  // Logs the action before it decides the outcome, so calls also holds the attempts that failed.
  // Unreachable is tested first and leaves an ordered fault in place for later.
  Error enter(const std::string& action) {
    calls.push_back(action);
    if (unreachable) return newError("connection refused");
    // The code is copied out before erase, which invalidates the iterator.
    if (auto it = faults.find(action); it != faults.end()) {
      const int code = it->second;
      faults.erase(it);
      return soapFault(code);
    }
    return {};
  }
  // Puts the request into the shape a later lookup returns. The grant overrides act here, so the
  // add itself reports success and the difference shows up when the mapping is read back.
  void record(uint16_t port, const MappingRequest& m) {
    table[port] = Entry{m.internal, m.client, !grantDisabled, m.description, grantedTtl.value_or(m.leaseSeconds)};
  }
};

// A version-two router whose AddAnyPortMapping reserves port 0.
class ZeroPortIgd final : public IgdClient {
 public:
  bool offersAddAny() const override { return true; }
  Result<std::string> getExternalIPAddress(const Context&) override { return std::string("93.184.216.34"); }
  // Fault 714 says the port is free, which takes openIGD past the lookup to the allocation under
  // test.
  Result<Entry> getSpecificPortMappingEntry(const Context&, uint16_t) override { return fail(soapFault(714)); }
  // Neither an add nor a delete belongs to this exchange: there is no granted port to release. A
  // plain error, not a SOAP fault, marks such a call.
  Error addPortMapping(const Context&, const MappingRequest&) override { return newError("not expected"); }
  Result<uint16_t> addAnyPortMapping(const Context&, const MappingRequest&) override { return uint16_t{0}; }
  Error deletePortMapping(const Context&, uint16_t) override { return newError("not expected"); }
};

class IgdTest : public ::testing::Test {
 protected:
  // Passes the fixture's own router and clock, so changes made to them after opening are seen by
  // the lease.
  Result<std::unique_ptr<Lease>> open() { return openIGD(Context::background(), kHome, router, clock); }
  std::shared_ptr<FakeIgd> router = std::make_shared<FakeIgd>();
  // Time moves when a test calls advance, which lets expiry times be compared for equality instead
  // of within a tolerance.
  ManualClock clock;
};

TEST_F(IgdTest, OwnMappingIsMadeConfirmedRenewedAndReleased) {
  auto lease = open();
  ASSERT_TRUE(lease) << lease.error().message();
  // count comes before operator[] because the latter would insert an empty entry for a missing
  // port.
  ASSERT_EQ(router->table.count(443), 1u);
  const Entry made = router->table[443];
  EXPECT_EQ(made.port, 14533);
  EXPECT_EQ(made.host, "192.168.1.20");
  EXPECT_TRUE(made.enabled);
  EXPECT_EQ(made.ttl, 600u);
  // Seven characters of "Tavlin-" and 24 hexadecimal digits make 31. The search below starts at
  // index 7, just behind the prefix.
  EXPECT_EQ(made.name.size(), 31u);
  EXPECT_TRUE(made.name.starts_with("Tavlin-"));
  EXPECT_EQ(made.name.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ((*lease)->PublicIP().text(), "93.184.216.34");
  EXPECT_EQ(*(*lease)->until(), clock.now() + 600s);
  // The second lookup reads back what the router recorded, as a successful add does not prove that
  // the requested lease was granted.
  EXPECT_EQ(router->calls, (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry", "AddPortMapping",
                                                     "GetSpecificPortMappingEntry"}));

  // Halfway through the 600 s lease. Renewal counts from now, so the new expiry is 900 s after
  // opening, not 1200 s.
  clock.advance(300s);
  router->calls.clear();
  ASSERT_FALSE((*lease)->Renew(Context::background()));
  EXPECT_EQ(router->calls, (std::vector<std::string>{"GetExternalIPAddress", "GetSpecificPortMappingEntry", "AddPortMapping",
                                                     "GetSpecificPortMappingEntry"}));
  EXPECT_EQ(*(*lease)->until(), clock.now() + 600s);

  // Closing removes the entry and ends the lease for good: a later Renew is refused as expired and
  // does not map the port again.
  ASSERT_FALSE((*lease)->Close(Context::background()));
  EXPECT_EQ(router->table.count(443), 0u);
  EXPECT_EQ((*lease)->Renew(Context::background()), ErrLeaseExpired);
  EXPECT_FALSE((*lease)->Close(Context::background()));  // a second Close does nothing
}

TEST_F(IgdTest, VersionTwoAllocatesWithAddAny) {
  router->v2 = true;
  auto lease = open();
  ASSERT_TRUE(lease) << lease.error().message();
  // Index 2 is the allocation step, after the address query at 0 and the lookup at 1.
  EXPECT_EQ(router->calls[2], "AddAnyPortMapping");
  // Renewal always re-adds the exact port.
  router->calls.clear();
  ASSERT_FALSE((*lease)->Renew(Context::background()));
  EXPECT_EQ(router->calls[2], "AddPortMapping");
}

// Port 443 was asked for and 1443 granted. An alternate port is no use to the caller, so the
// mapping must be deleted again, and the empty table proves it was. After a clean release the
// error is the bare sentinel, hence the exact comparison.
TEST_F(IgdTest, AlternatePortIsTakenBackAndReportedAsReserved) {
  router->v2 = true;
  router->reservedInstead = 1443;
  auto lease = open();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), ErrPortReserved);
  EXPECT_TRUE(router->table.empty());
}

TEST_F(IgdTest, AddAnyReservingNoPortIsReserved) {
  router->v2 = true;
  router->reservedInstead = 0;
  router->faults.clear();
  auto lease = openIGD(Context::background(), kHome, std::make_shared<ZeroPortIgd>(), clock);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error(), ErrPortReserved);
}

// When the release fails too, the error must carry both facts: the sentinel, found with is, and
// the router's fault, found with as. Callers can then still recognise the reserved port.
TEST_F(IgdTest, AlternatePortThatCannotBeReleased) {
  router->v2 = true;
  router->reservedInstead = 1443;
  router->faults["DeletePortMapping"] = 501;
  auto lease = open();
  ASSERT_FALSE(lease);
  EXPECT_TRUE(is(lease.error(), ErrPortReserved));
  EXPECT_NE(as<IgdFault>(lease.error()), nullptr);
  EXPECT_EQ(lease.error().message(),
            "the requested router port is already reserved; alternate assigned port could not be released: gateway "
            "declined mapping release (UPnP 501)");
}

// A mapping counts as usable when host, port and enabled flag match; its description may be
// anything. Such a mapping has no expiry here because its ttl is 0, Renew adds nothing to it, and
// Close must not delete it. The description is still remembered, so a later change of it is a
// change of owner.
TEST_F(IgdTest, ExistingMappingToThisListenerIsBorrowedAndLeftInPlace) {
  router->table[443] = Entry{14533, "192.168.1.20", true, "made by hand", 0};
  auto lease = open();
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_FALSE((*lease)->until());
  EXPECT_EQ(router->calls.size(), 2u);  // nothing added
  clock.advance(1h);
  EXPECT_FALSE((*lease)->Renew(Context::background()));
  router->table[443].name = "changed by someone";
  EXPECT_EQ((*lease)->Renew(Context::background()), ErrLeaseOwnershipChanged);
  EXPECT_FALSE((*lease)->Close(Context::background()));
  EXPECT_EQ(router->table.count(443), 1u);
}

// The expiry comes from the entry's own 3600 s, not from the 600 s that an own mapping asks for.
TEST_F(IgdTest, BorrowedMappingWithALeaseKeepsItsExpiry) {
  router->table[443] = Entry{14533, "192.168.1.20", true, "other program", 3600};
  auto lease = open();
  ASSERT_TRUE(lease);
  EXPECT_EQ(*(*lease)->until(), clock.now() + 3600s);
  router->table[443].ttl = 0;  // became permanent: not the mapping that was borrowed
  EXPECT_EQ((*lease)->Renew(Context::background()), ErrLeaseOwnershipChanged);
}

TEST_F(IgdTest, ExistingMappingOfAnotherHostOrDisabledIsReserved) {
  // Each entry differs from a usable one in a single respect: the host, the internal port, or the
  // enabled flag.
  for (const Entry& existing : {Entry{14533, "192.168.1.30", true, "x", 0}, Entry{8080, "192.168.1.20", true, "x", 0},
                                Entry{14533, "192.168.1.20", false, "x", 0}}) {
    router->table = {{443, existing}};
    router->calls.clear();
    auto lease = open();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), ErrPortReserved);
    // Two calls, the address query and the lookup, mean that no add was tried; the comparison
    // after it shows the foreign entry was left as it was.
    EXPECT_EQ(router->calls.size(), 2u);
    EXPECT_EQ(router->table[443], existing);
  }
}

// One router fault and the error it must become. An empty sentinel means that the fault must reach
// the caller without either of the two general meanings.
struct FaultCase {
  const char* name;
  std::string action;
  int code;
  Error sentinel;
  const char* message;
};

class IgdOpenFault : public IgdTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(IgdOpenFault, MapsTheCode) {
  const FaultCase& c = GetParam();
  router->faults[c.action] = c.code;
  // AddAnyPortMapping is used when the router offers it, so this flag decides whether the ordered
  // fault is ever reached.
  router->v2 = c.action == "AddAnyPortMapping";
  auto lease = open();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(), c.message);
  if (c.sentinel) {
    EXPECT_TRUE(is(lease.error(), c.sentinel));
  } else {
    EXPECT_FALSE(is(lease.error(), ErrPortReserved) || is(lease.error(), ErrAutomaticUnavailable));
  }
  // Whatever sentinel is added, the UPnP code must stay readable from the error.
  ASSERT_NE(as<IgdFault>(lease.error()), nullptr);
  EXPECT_EQ(as<IgdFault>(lease.error())->code(), c.code);
}

// The same code means different things by action. 718 is a reserved port when adding but a plain
// fault in the address query, and 725 makes the feature unavailable when adding but not in a
// lookup.
INSTANTIATE_TEST_SUITE_P(
    Codes, IgdOpenFault,
    ::testing::Values(
        FaultCase{"add_conflict_718", "AddPortMapping", 718, ErrPortReserved,
                  "the requested router port is already reserved: gateway declined mapping request (UPnP 718)"},
        FaultCase{"add_conflict_729", "AddPortMapping", 729, ErrPortReserved,
                  "the requested router port is already reserved: gateway declined mapping request (UPnP 729)"},
        FaultCase{"add_only_permanent_725", "AddPortMapping", 725, ErrAutomaticUnavailable,
                  "router automatic port configuration is unavailable: gateway declined mapping request (UPnP 725)"},
        FaultCase{"add_not_authorised_606", "AddPortMapping", 606, ErrAutomaticUnavailable,
                  "router automatic port configuration is unavailable: gateway declined mapping request (UPnP 606)"},
        FaultCase{"add_other_501", "AddPortMapping", 501, {}, "gateway declined mapping request (UPnP 501)"},
        FaultCase{"add_any_conflict", "AddAnyPortMapping", 718, ErrPortReserved,
                  "the requested router port is already reserved: gateway declined port allocation (UPnP 718)"},
        FaultCase{"address_invalid_action_401", "GetExternalIPAddress", 401, ErrAutomaticUnavailable,
                  "router automatic port configuration is unavailable: gateway declined public address lookup (UPnP 401)"},
        FaultCase{"address_718_not_allocating", "GetExternalIPAddress", 718, {},
                  "gateway declined public address lookup (UPnP 718)"},
        FaultCase{"lookup_725_not_allocating", "GetSpecificPortMappingEntry", 725, {},
                  "gateway declined mapping lookup (UPnP 725)"}),
    [](const auto& info) { return info.param.name; });

// AddPortMapping has no fault ordered and would succeed, so a fallback to it would open the lease
// and hide the conflict.
TEST_F(IgdTest, AddAnyFailureIsNotRetriedWithAdd) {
  router->v2 = true;
  router->faults["AddAnyPortMapping"] = 718;
  auto lease = open();
  ASSERT_FALSE(lease);
  EXPECT_TRUE(is(lease.error(), ErrPortReserved));
  EXPECT_EQ(std::count(router->calls.begin(), router->calls.end(), "AddPortMapping"), 0);
}

TEST_F(IgdTest, UnboundedOrDisabledGrantIsTakenBack) {
  for (const bool disabled : {false, true}) {
    router->table.clear();
    // One deviation per round: first an enabled mapping with ttl 0, then a disabled one with the
    // proper 600 s.
    router->grantedTtl = disabled ? 600 : 0;
    router->grantDisabled = disabled;
    auto lease = open();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message(), "gateway did not grant the requested bounded, enabled UPnP mapping");
    EXPECT_TRUE(router->table.empty());
  }
  // Now the release fails as well. The message must change, since an unwanted mapping is still on
  // the router.
  router->table.clear();
  router->grantedTtl = 0;
  router->grantDisabled = false;
  router->faults["DeletePortMapping"] = 501;
  auto lease = open();
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().message(),
            "could not release unbounded or disabled mapping: gateway declined mapping release (UPnP 501)");
}

TEST_F(IgdTest, PublicAddressMustBePublic) {
  // Covers documentation, private and shared carrier ranges besides text that is no address. All
  // give the same sentinel, so callers need not tell them apart.
  for (const char* address : {"203.0.113.7", "10.0.0.1", "100.64.0.1", "not an address", ""}) {
    router->externalAddress = address;
    auto lease = open();
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), ErrNoPublicIPv4) << address;
  }
  // An IPv4 address written in IPv6 form is accepted and comes back as plain IPv4.
  router->externalAddress = "::ffff:93.184.216.34";
  auto ip = igdAddress(Context::background(), *router);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->text(), "93.184.216.34");
}

TEST_F(IgdTest, RenewNoticesAChangedRouter) {
  struct Case {
    const char* name;
    std::function<void(FakeIgd&)> change;
    Error expected;
  };
  const Case cases[] = {
      {"mapping_gone", [](FakeIgd& r) { r.table.clear(); }, ErrLeaseOwnershipChanged},
      {"taken_by_another_host", [](FakeIgd& r) { r.table[443].host = "192.168.1.30"; }, ErrLeaseOwnershipChanged},
      {"description_replaced", [](FakeIgd& r) { r.table[443].name = "other"; }, ErrLeaseOwnershipChanged},
      {"made_permanent", [](FakeIgd& r) { r.table[443].ttl = 0; }, ErrLeaseOwnershipChanged},
      {"disabled", [](FakeIgd& r) { r.table[443].enabled = false; }, ErrLeaseOwnershipChanged},
      {"public_address_changed", [](FakeIgd& r) { r.externalAddress = "93.184.216.35"; }, ErrLeaseOwnershipChanged},
  };
  for (const Case& c : cases) {
    // A fresh router for each case, so that no change leaks into the next one.
    router = std::make_shared<FakeIgd>();
    auto lease = open();
    ASSERT_TRUE(lease);
    c.change(*router);
    // Taken after the change and before Renew, so the comparison covers what the renewal did and
    // not what the case did.
    const auto before = router->table;
    EXPECT_EQ((*lease)->Renew(Context::background()), c.expected) << c.name;
    EXPECT_EQ(router->table, before) << c.name << ": a renewal that fails changes nothing";
  }
}

TEST_F(IgdTest, RenewAfterExpiryIsExpired) {
  auto lease = open();
  ASSERT_TRUE(lease);
  // Exactly the lease time: the moment of expiry already counts as expired. The empty call list
  // shows this is decided from the clock, without asking the router.
  clock.advance(600s);
  router->calls.clear();
  EXPECT_EQ((*lease)->Renew(Context::background()), ErrLeaseExpired);
  EXPECT_TRUE(router->calls.empty());
  // Past its expiry the mapping is the router's to drop: Close sends nothing.
  EXPECT_FALSE((*lease)->Close(Context::background()));
  EXPECT_TRUE(router->calls.empty());
}

TEST_F(IgdTest, CloseRetriesAfterAnUnreachableRouter) {
  auto lease = open();
  ASSERT_TRUE(lease);
  router->unreachable = true;
  // Close looks the mapping up before deleting it, which is why the message names the lookup. A
  // failure without an answer leaves the lease open, so that the second Close can finish the job.
  Error err = (*lease)->Close(Context::background());
  EXPECT_EQ(err.message(), "no valid gateway response to mapping lookup");
  router->unreachable = false;
  EXPECT_FALSE((*lease)->Close(Context::background()));
  EXPECT_TRUE(router->table.empty());
}

TEST_F(IgdTest, CloseLeavesAMappingThatIsNoLongerOurs) {
  auto lease = open();
  ASSERT_TRUE(lease);
  // Unlike an unreachable router, a mapping seen to belong to another host settles the matter:
  // Close reports it once, deletes nothing and counts as done.
  router->table[443].host = "192.168.1.30";
  EXPECT_EQ((*lease)->Close(Context::background()), ErrLeaseOwnershipChanged);
  EXPECT_EQ(router->table.count(443), 1u);
  router->calls.clear();
  EXPECT_FALSE((*lease)->Close(Context::background()));  // closed: nothing more is asked
  EXPECT_TRUE(router->calls.empty());
}

TEST(RouterError, TellsContextFaultOrNoAnswer) {
  auto [context, cancel] = withCancel(Context::background());
  EXPECT_EQ(routerError(context, soapFault(501), "mapping request").message(), "gateway declined mapping request (UPnP 501)");
  EXPECT_EQ(routerError(context, newError("timeout"), "mapping release").message(), "no valid gateway response to mapping release");
  // Code 0 is no UPnP code, so this fault is treated like a missing answer.
  EXPECT_EQ(routerError(context, soapFault(0), "mapping lookup").message(), "no valid gateway response to mapping lookup");
  cancel();
  // The cancelled context wins over the fault, although the same fault gave a UPnP message above.
  EXPECT_EQ(routerError(context, soapFault(501), "mapping request"), ErrCanceled);
}

}  // namespace
}  // namespace tavlin::router
