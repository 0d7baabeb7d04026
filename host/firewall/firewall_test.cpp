#include "firewall/firewall.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "fake_portal.h"
#include "host_process.h"
#include "temp_dir.h"

namespace tavlin::firewall {
namespace {

address::IP ip(const char* text) { return *address::IP::parse(text); }

// The checks that come before the firewall is asked: a daemon that fails the test if it is.
class UntouchedFirewalld final : public Firewalld {
 public:
  // Records the question and answers yes in one expression.
  bool running(const Context&) override { return asked = true; }
  Result<std::string> zoneOf(const Context&, const std::string&) override { return std::string("public"); }
  Result<bool> allows(const Context&, const std::string&, uint16_t) override { return true; }
  Error openRuntime(const Context&, const std::string&, uint16_t) override { return {}; }
  Error closeRuntime(const Context&, const std::string&, uint16_t) override { return {}; }
  bool asked = false;
};

TEST(OpenPort, RefusesPortsAndAddressesItCannotServeBeforeAskingTheFirewall) {
  struct Case {
    const char* address;
    const char* interface;
    uint16_t port;
    const char* error;
  };
  // The two port rows have a good address and the other rows a supported port, so each expected
  // message can come from one check only.
  const Case cases[] = {
      {"192.168.1.20", "eth0", 8443, kUnsupportedPort},  {"192.168.1.20", "eth0", 80, kUnsupportedPort},
      {"169.254.10.10", "eth0", 443, kCheckAddress},     {"127.0.0.1", "eth0", 443, kCheckAddress},
      {"0.0.0.0", "eth0", 443, kCheckAddress},           {"224.0.0.1", "eth0", 443, kCheckAddress},
      {"255.255.255.255", "eth0", 443, kCheckAddress},   {"2001:db8::1", "eth0", 443, kCheckAddress},
      {"192.168.1.20", "", 14533, kCheckAddress},
  };
  for (const Case& c : cases) {
    auto daemon = std::make_shared<UntouchedFirewalld>();
    auto rule = OpenPort(Context::background(), ip(c.address), c.interface, c.port, daemon);
    ASSERT_FALSE(rule) << c.address;
    EXPECT_EQ(rule.error().message(), c.error) << c.address << " " << c.port;
    EXPECT_FALSE(daemon->asked);
  }
  for (const char* accepted : {"192.168.1.20", "::ffff:10.0.0.5", "93.184.216.34"}) {
    for (const uint16_t port : {443, 14533}) {
      auto rule = OpenPort(Context::background(), ip(accepted), "eth0", port, std::make_shared<UntouchedFirewalld>());
      ASSERT_TRUE(rule) << accepted;
      EXPECT_FALSE((*rule)->holdsUndo());
    }
  }
}

TEST(Rule, CloseKeepsAFailedUndoForARetry) {
  int calls = 0;
  // Fails on the first call and succeeds from the second on. An Error converts to true when it
  // holds a failure, so EXPECT_FALSE on Close means success.
  Rule rule([&](const Context&) { return ++calls == 1 ? newError("daemon busy") : Error(); });
  EXPECT_EQ(rule.Close(Context::background()).message(), "daemon busy");
  EXPECT_TRUE(rule.holdsUndo());
  EXPECT_FALSE(rule.Close(Context::background()));
  EXPECT_FALSE(rule.holdsUndo());
  EXPECT_FALSE(rule.Close(Context::background()));  // nothing left: no third call
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(Rule().Close(Context::background()));
}

// The real D-Bus client against a stand-in firewalld on a private bus given as the system bus.
class FirewalldBus : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::string> env) {
    bus_ = std::make_unique<testing::FakePortal>(testing::PortalBehaviour{.kind = testing::PortalKind::none});
    ASSERT_TRUE(bus_->ready());
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    env["FAKE_FW_RECORD"] = record_;
    daemon_ = std::make_unique<testing::HostProcess>(
        "/usr/bin/python3", testing::HostOptions{.args = {std::string(TAVLIN_FIXTURES) + "/fake_firewalld.py"}, .env = env});
    ASSERT_EQ(daemon_->firstLine(std::chrono::seconds(20)), "ready");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  // The calls the daemon received, each as "name arg arg...".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      std::string call;
      // dump keeps the JSON quotes, so the expected texts tell a string such as "443" from a
      // number such as 0.
      for (const auto& part : nlohmann::json::parse(line)) call += (call.empty() ? "" : " ") + part.dump();
      out.push_back(call);
    }
    return out;
  }
  Result<std::shared_ptr<Rule>> open(uint16_t port = 443) {
    return OpenPort(Context::background(), ip("192.168.1.20"), "eth0", port, firewalld());
  }

  testing::TempDir dir_;
  std::string record_ = dir_.path() + "/calls";
  std::unique_ptr<testing::FakePortal> bus_;
  std::unique_ptr<testing::HostProcess> daemon_;
};

TEST_F(FirewalldBus, AllowedPortOpensNothing) {
  start({{"FAKE_FW_INTERFACES", R"({"eth0": "home"})"}, {"FAKE_FW_PORTS", R"(["home/14533/tcp"])"}});
  auto rule = open(14533);
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_FALSE((*rule)->holdsUndo());
  // The interface has a zone and the port is listed there, so neither the default zone nor a
  // service is asked for.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"("getZoneOfInterface" "eth0")", R"("queryPort" "home" "14533" "tcp")"}));
}

TEST_F(FirewalldBus, HttpsServiceAllows443InTheDefaultZone) {
  start({{"FAKE_FW_DEFAULT", "public"}, {"FAKE_FW_SERVICES", R"(["public/https"])"}});
  auto rule = open(443);
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_FALSE((*rule)->holdsUndo());
  // The interface has no zone here, so the default one is used; the port itself is not listed, and
  // the https service then settles it.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"("getZoneOfInterface" "eth0")", R"("getDefaultZone")",
                                               R"("queryPort" "public" "443" "tcp")", R"("queryService" "public" "https")"}));
}

TEST_F(FirewalldBus, BlockedPortIsOpenedForTheSessionAndClosedAgain) {
  // The zone lists neither the port nor the https service, so the request goes on to addPort.
  start({{"FAKE_FW_INTERFACES", R"({"eth0": "home"})"}});
  auto rule = open(443);
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_TRUE((*rule)->holdsUndo());
  // Runtime only: a timeout of 0 and no permanent configuration call.
  EXPECT_EQ(calls().back(), R"("addPort" "home" "443" "tcp" 0)");
  ASSERT_FALSE((*rule)->Close(Context::background()));
  EXPECT_EQ(calls().back(), R"("removePort" "home" "443" "tcp")");
  EXPECT_FALSE((*rule)->Close(Context::background()));
  EXPECT_EQ(calls().back(), R"("removePort" "home" "443" "tcp")");  // no second removal
}

TEST_F(FirewalldBus, RefusedChangeNamesTheZoneAndPort) {
  // The expected text names the zone, which OpenPort adds only when openRuntime fails, so the
  // lookups before it must have succeeded.
  start({{"FAKE_FW_INTERFACES", R"({"eth0": "work"})"}, {"FAKE_FW_DENY", "1"}});
  auto rule = open(14533);
  ASSERT_FALSE(rule);
  // The comparison is exact: the daemon's own error must not show up in the message.
  EXPECT_EQ(rule.error().message(), std::string(kFirewalldBlocks) + " (firewalld: zone work, TCP 14533)");
}

TEST_F(FirewalldBus, NoDaemonOnTheBusIsNothingToDo) {
  // Skips start on purpose: the bus works, but nobody on it owns the firewalld name.
  bus_ = std::make_unique<testing::FakePortal>(testing::PortalBehaviour{.kind = testing::PortalKind::none});
  ASSERT_TRUE(bus_->ready());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
  auto rule = open(443);
  ASSERT_TRUE(rule) << rule.error().message();
  EXPECT_FALSE((*rule)->holdsUndo());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/no-bus").c_str(), 1);
  // Now the address names a socket that does not exist. A failed connection must count as no
  // firewall too, not as an error.
  auto noBus = open(443);
  ASSERT_TRUE(noBus) << noBus.error().message();
  EXPECT_FALSE((*noBus)->holdsUndo());
}

}  // namespace
}  // namespace tavlin::firewall
