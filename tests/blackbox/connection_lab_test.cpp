// The host's Start on a home network of namespaces (connection_lab.h). With pebble as the CA a
// phone on the internet plays a song; with a CA that never answers a connection rests in the
// certificate step, where the router's state and the way out can be seen.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/child_process.h"
#include "host_process.h"
#include "connection_lab.h"
#include "temp_dir.h"

namespace tavlin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

#define ASSERT_LAB(lab) ASSERT_EQ((lab).error(), "") << "the lab could not be built; these tests need root"

// Nothing of a connection is left: no mapping on the router, nothing listening on this computer.
void expectNothingLeft(ConnectionLab& lab, const std::string& what = "") {
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << what << " " << lab.lab().routerRules();
  EXPECT_FALSE(lab.originListening()) << what;
}

// The manual-forwarding guide for this computer (10.66.0.2 behind the router at 10.66.0.1).
void expectGuide(const json& status, const std::string& what = "") {
  EXPECT_EQ(status.value("routerUrl", ""), "http://10.66.0.1/") << what << " " << status.dump();
  EXPECT_EQ(status.value("manualForward", json::object()).value("lanIP", ""), "10.66.0.2") << what << " " << status.dump();
}

const char* const kMappingStep = "No existing route found; requesting automatic HTTPS port forwarding from your router…";

// The phone plays the song through `https://<address>`: "<HTTP version> <status>", and whether
// the bytes were the song's.
std::pair<std::string, bool> play(ConnectionLab& lab, const std::string& address, const std::string& protocol) {
  const std::string salt = "c0ffee";
  const std::string path = "/rest/stream.view?u=phone&t=" + md5Hex("phone-secret" + salt) + "&s=" + salt +
                           "&v=1.16.1&c=phone&id=" + md5Hex("song.flac").substr(0, 22);
  const std::string out = lab.music() + "/../played" + protocol;
  const auto played = lab.phone(address, path, protocol, out);
  return {played.text, fileText(out) == fileText(lab.music() + "/song.flac")};
}

// Waits up to `limit` for `done`.
bool within(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return done();
}


// The whole way: a UPnP router forwards, pebble validates TLS-ALPN-01 through it and issues an IP
// certificate, and a phone on the internet that trusts pebble alone plays the song byte for byte
// over HTTP/1.1 and HTTP/2, authenticated as Subsonic clients are.
class PublicAddress : public ::testing::TestWithParam<const char*> {};

TEST_P(PublicAddress, APhonePlaysASongThroughIt) {
  const std::string requested = GetParam();  // empty: the public IPv4 found
  const std::string address = requested.empty() ? "11.22.33.1" : requested;
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  const json ready = lab.startReady(requested);
  ASSERT_EQ(ready.value("phase", ""), "ready") << ready.dump();
  EXPECT_EQ(ready.value("message", ""), kReady);
  EXPECT_EQ(ready.value("address", ""), "https://" + address);
  EXPECT_TRUE(ready.value("canReportUnreachable", false)) << ready.dump();

  ASSERT_GT(fileText(lab.music() + "/song.flac").size(), 1000u);
  for (const auto& [protocol, version] : {std::pair{"--http1.1", "1.1"}, std::pair{"--http2", "2"}}) {
    const auto [answer, theSong] = play(lab, address, protocol);
    EXPECT_EQ(answer, std::string(version) + " 200") << protocol;
    EXPECT_TRUE(theSong) << protocol << ": not the song, byte for byte";
  }
  // A wrong password reaches Navidrome's own refusal; nothing is streamed.
  const auto refused = lab.phone(address, "/rest/stream.view?u=phone&p=wrong&v=1.16.1&c=phone&f=json&id=x", "--http2",
                                 lab.music() + "/../refused");
  const json answer = json::parse(fileText(lab.music() + "/../refused"), nullptr, false);
  EXPECT_EQ(answer.is_object() ? answer["subsonic-response"]["error"].value("code", 0) : 0, 40) << refused.text << answer.dump();

  EXPECT_EQ(lab.api("POST", "/api/stop", "{}").first, 204);
  EXPECT_EQ(lab.status().value("phase", ""), "idle");
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << lab.lab().routerRules();
}

// The address found by the router and STUN (an IP certificate, no server name), and a DNS name
// whose A record is that address.
INSTANTIATE_TEST_SUITE_P(ConnectionLab, PublicAddress, ::testing::Values("", "music.lab-home.net"),
                         [](const auto& info) { return std::string(info.param).empty() ? "ip" : "name"; });

// Someone on the internet guessing the phone's password through the public address is cut off
// after ten wrong guesses, over either protocol, while the phone on another address plays on.
TEST(ConnectionLab, APasswordGuesserIsCutOffWhileThePhonePlays) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.startReady().value("phase", ""), "ready");
  ASSERT_TRUE(lab.lab().run("net", "ip addr add 11.22.33.77/24 dev net0").ok);
  const std::string answer = lab.music() + "/../guess";
  for (int i = 0; i < 10; ++i) {
    const std::string protocol = i % 2 == 0 ? "--http1.1" : "--http2";
    const auto guess = lab.phone("11.22.33.1", "/rest/ping.view?u=phone&p=guess" + std::to_string(i) + "&v=1.16.1&c=guesser",
                                 protocol, answer, "11.22.33.77");
    EXPECT_TRUE(guess.text.ends_with(" 200")) << i << ": " << guess.text;
    EXPECT_NE(fileText(answer).find(R"(<error code="40")"), std::string::npos) << "Navidrome's own XML refusal: " << fileText(answer);
  }
  for (const auto& [protocol, version] : {std::pair{"--http1.1", "1.1"}, std::pair{"--http2", "2"}}) {
    const auto cut = lab.phone("11.22.33.1", "/rest/ping.view?u=phone&p=phone-secret&v=1.16.1&c=guesser", protocol, answer,
                               "11.22.33.77");
    EXPECT_EQ(cut.text, std::string(version) + " 429") << "even the right password, once cut off";
  }

  const std::string salt = "5a17";
  const std::string out = lab.music() + "/../played";
  const auto played = lab.phone("11.22.33.1", "/rest/stream.view?u=phone&t=" + md5Hex("phone-secret" + salt) + "&s=" + salt +
                                                  "&v=1.16.1&c=phone&id=" + md5Hex("song.flac").substr(0, 22),
                                "--http2", out, "11.22.33.10");
  EXPECT_EQ(played.text, "2 200");
  EXPECT_EQ(fileText(out), fileText(lab.music() + "/song.flac"));
}

TEST(ConnectionLab, AReportThatMobileDataFailsEndsInTheGuideAndReleasesTheRouter) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.startReady().value("phase", ""), "ready");
  EXPECT_EQ(lab.api("POST", "/api/unreachable", "{}").first, 204);
  const json guide = lab.status();
  EXPECT_EQ(guide.value("phase", ""), "error") << guide.dump();
  EXPECT_EQ(guide.value("message", ""),
            "Could not connect over mobile data. Check the router port-forwarding rule pointing to this computer.");
  expectGuide(guide);
  expectNothingLeft(lab);
}

// Logout or shutdown (SIGTERM) keeps the record of a ready connection for the next login; the
// router and the listener are released all the same.
TEST(ConnectionLab, ArmedRecoveryKeepsTheRecordThroughSigterm) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.startReady().value("phase", ""), "ready");
  ASSERT_EQ(lab.api("POST", "/api/login", R"({"enabled":true})").first, 204);
  const std::string record = lab.stateDir() + "/last-active-connection.json";
  EXPECT_EQ(fileText(record), "{\"host\":\"\",\"source\":\"existing\"}\n");
  lab.host().signal(SIGTERM);
  EXPECT_EQ(lab.host().wait(20s), 0) << lab.host().stderrText();
  EXPECT_EQ(fileText(record), "{\"host\":\"\",\"source\":\"existing\"}\n");
  expectNothingLeft(lab);
}

// Quitting is refused while the connection runs; after the user's stop (which forgets the
// record of a ready connection and releases the router) the quit ends the host.
TEST(ConnectionLab, QuitAfterStopForgetsTheRecordAndEndsTheHost) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.startReady().value("phase", ""), "ready");
  ASSERT_EQ(lab.api("POST", "/api/login", R"({"enabled":true})").first, 204);
  const std::string record = lab.stateDir() + "/last-active-connection.json";
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(lab.api("POST", "/api/quit", "{}"), std::pair(409, std::string("Stop Direct Connect before quitting.\n")));
  EXPECT_EQ(lab.status().value("phase", ""), "ready");
  EXPECT_EQ(lab.api("POST", "/api/stop", "{}").first, 204);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << lab.lab().routerRules();
  EXPECT_EQ(lab.api("POST", "/api/quit", "{}").first, 204);
  EXPECT_EQ(lab.host().wait(20s), 0) << lab.host().stderrText();
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(lab.originListening());
}

// What the entered address says is checked against the network before anything is opened.
TEST(ConnectionLab, AnEnteredAddressMustLeadToThisNetwork) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_TRUE(lab.setRecords("a", "two.lab-home.net", {"11.22.33.1", "11.22.33.2"}));
  ASSERT_TRUE(lab.setRecords("a", "dual.lab-home.net", {"11.22.33.1"}));
  ASSERT_TRUE(lab.setRecords("aaaa", "dual.lab-home.net", {"2001:4860::1"}));
  ASSERT_TRUE(lab.setRecords("a", "elsewhere.lab-home.net", {"11.22.33.77"}));
  // Answers that would lead a certificate or a phone to this computer's own or no address.
  ASSERT_TRUE(lab.setRecords("a", "loopback.lab-home.net", {"127.0.0.1"}));
  ASSERT_TRUE(lab.setRecords("a", "lan.lab-home.net", {"10.66.0.2"}));
  ASSERT_TRUE(lab.setRecords("a", "unspecified.lab-home.net", {"0.0.0.0"}));
  struct Case {
    const char* host;
    std::string message;
  };
  const Case cases[] = {
      {"two.lab-home.net", "Point the DNS A record exclusively to this server's public IPv4."},
      {"dual.lab-home.net",
       "Use a DNS name that points only to your origin IPv4 for this IPv4 setup. AAAA records require a separate IPv6 route."},
      {"elsewhere.lab-home.net", "Point the DNS A record exclusively to this server's public IPv4."},
      {"loopback.lab-home.net", "Point the DNS A record exclusively to this server's public IPv4."},
      {"lan.lab-home.net", "Point the DNS A record exclusively to this server's public IPv4."},
      {"unspecified.lab-home.net", "Point the DNS A record exclusively to this server's public IPv4."},
      {"11.22.33.99", "The entered IP does not match your router's public IP."},
  };
  for (const Case& c : cases) {
    const std::string rulesBefore = lab.lab().routerRules();
    ASSERT_EQ(lab.api("POST", "/api/start", std::string(R"({"host":")") + c.host + R"(","acceptTerms":true})").first, 204) << c.host;
    const json ended = lab.statusWhen([](const json& s) { return s.value("phase", "") == "error"; });
    EXPECT_EQ(ended.value("message", ""), c.message) << c.host << ": " << ended.dump();
    EXPECT_EQ(lab.lab().routerRules(), rulesBefore) << c.host << ": the router was changed";
    EXPECT_FALSE(lab.originListening()) << c.host;
  }
}

TEST(ConnectionLab, UPnPRouterForwardsUntilTheUserStops) {
  ConnectionLab lab;
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204);
  const json waiting = lab.atCertificateStep();
  ASSERT_EQ(waiting.value("message", ""), kCertificateStep) << waiting.dump();
  // The router forwards its 443 to this computer's 14533, where the origin listens.
  const std::string rules = lab.lab().routerRules();
  EXPECT_NE(rules.find("dport 443"), std::string::npos) << rules;
  EXPECT_NE(rules.find("10.66.0.2:14533"), std::string::npos) << rules;
  EXPECT_TRUE(lab.originListening());

  const auto stopped = lab.api("POST", "/api/stop", "{}");
  EXPECT_EQ(stopped.first, 204) << stopped.second;
  const json idle = lab.status();
  EXPECT_EQ(idle.value("phase", ""), "idle") << idle.dump();
  EXPECT_EQ(idle.value("message", ""), "Remote connection stopped.");
  expectNothingLeft(lab);
}

TEST(ConnectionLab, NatPmpOnlyRouterReachesTheCertificateStep) {
  ConnectionLab lab({.router = {.upnp = false}});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204);
  const json waiting = lab.atCertificateStep();
  EXPECT_EQ(waiting.value("message", ""), kCertificateStep) << waiting.dump();
  EXPECT_NE(lab.lab().routerRules().find("10.66.0.2:14533"), std::string::npos) << lab.lab().routerRules();
  EXPECT_EQ(lab.api("POST", "/api/stop", "{}").first, 204);
  EXPECT_EQ(lab.status().value("phase", ""), "idle");
  // A NAT-PMP mapping is never deleted: it lapses within its 600 s, with nothing listening here.
  EXPECT_FALSE(lab.originListening());
}

TEST(ConnectionLab, SigtermWhileWaitingForTheCertificateReleasesTheRouter) {
  ConnectionLab lab;
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204);
  ASSERT_EQ(lab.atCertificateStep().value("message", ""), kCertificateStep);
  ASSERT_NE(lab.lab().routerRules().find("dport 443"), std::string::npos);
  lab.host().signal(SIGTERM);
  EXPECT_EQ(lab.host().wait(20s), 0) << lab.host().stderrText();
  expectNothingLeft(lab);
}

// Where the router cannot be set up, the start ends in the message the user can act on.
TEST(ConnectionLab, RoutersThatCannotForward) {
  struct Case {
    const char* name;
    RouterLabOptions options;
    std::string before;  // a shell command on this computer before the start
    std::string message;
    bool guide;
  };
  const std::vector<Case> cases = {
      {"neither_protocol_nor_stun", {.router = false, .stun = false}, "",
       "Could not detect your public IPv4 or set up automatic port forwarding. Check your router's WAN IPv4, enter it above, "
       "and try again.",
       true},
      {"carrier_grade_nat", {.wan = "100.64.0.2/24"}, "",
       "Your router's WAN address is not a public IPv4 (double NAT or CGNAT). Check your upstream router or ask your ISP for a "
       "public IPv4.",
       false},
      {"port_taken", {}, "upnpc -m lan0 -e other-host -a 10.66.0.5 8080 443 TCP >/dev/null 2>&1",
       "External TCP port 443 is already used by another service on your router.", false},
  };
  for (const Case& c : cases) {
    ConnectionLab lab({.router = c.options});
    ASSERT_LAB(lab.lab());
    ASSERT_TRUE(lab.ready()) << c.name << ": " << lab.host().stderrText();
    if (!c.before.empty()) {
      ASSERT_TRUE(lab.lab().run("lan", c.before).ok) << c.name;
    }
    const std::string rulesBefore = lab.lab().routerRules();
    ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204) << c.name;
    const json ended = lab.statusWhen([](const json& s) { return s.value("phase", "") == "error"; });
    EXPECT_EQ(ended.value("phase", ""), "error") << c.name << ": " << ended.dump();
    EXPECT_EQ(ended.value("message", ""), c.message) << c.name;
    if (c.guide) expectGuide(ended, c.name);
    EXPECT_EQ(lab.lab().routerRules(), rulesBefore) << c.name << ": the router was changed";
    EXPECT_FALSE(lab.originListening()) << c.name;
  }
}

// A forwarding rule the user made by hand (the router's 443 to this computer's 14533) on a router
// that also takes its own LAN's connections to its public address (hairpin NAT), and no UPnP or
// NAT-PMP: the probe reaches the listener through the rule, nothing is asked of the router, and
// the phone plays through the rule.
TEST(ConnectionLab, AnExistingForwardingRuleIsUsedWithoutAskingTheRouter) {
  ConnectionLab lab({.router = {.router = false}, .pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_TRUE(lab.lab()
                  .run("rtr",
                       "nft add rule inet filter prerouting ip daddr 11.22.33.1 tcp dport 443 dnat ip to 10.66.0.2:14533 && "
                       "nft add rule inet filter postrouting ip saddr 10.66.0.0/24 ip daddr 10.66.0.2 tcp dport 14533 masquerade")
                  .ok);
  std::set<std::string> seen;
  ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204);
  const json ready = lab.statusWhen([&](const json& s) {
    seen.insert(s.value("message", ""));
    return s.value("phase", "") != "starting";
  });
  ASSERT_EQ(ready.value("phase", ""), "ready") << ready.dump();
  EXPECT_FALSE(seen.contains(kMappingStep)) << "the router was asked for a mapping";
  EXPECT_EQ(play(lab, "11.22.33.1", "--http2"), std::pair(std::string("2 200"), true));
  EXPECT_EQ(lab.api("POST", "/api/stop", "{}").first, 204);
  EXPECT_EQ(lab.status().value("phase", ""), "idle");
  EXPECT_FALSE(lab.originListening());
  EXPECT_NE(lab.lab().run("rtr", "nft list chain inet filter prerouting").text.find("dnat ip to 10.66.0.2:14533"), std::string::npos)
      << "the user's own rule stays";
}

// The router forwards, but something in front of this computer refuses what comes in on it: the
// CA cannot validate, and the start ends in the manual-forwarding guide with the router released.
TEST(ConnectionLab, ACertificateAuthorityThatCannotReachThisComputerEndsInTheGuide) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_TRUE(lab.lab().run("rtr", "nft insert rule inet filter forward iifname wan0 tcp dport 14533 reject with tcp reset").ok);
  ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204);
  const json ended = lab.statusWhen([](const json& s) { return s.value("phase", "") != "starting"; });
  EXPECT_EQ(ended.value("phase", ""), "error") << ended.dump();
  EXPECT_TRUE(ended.value("message", "").starts_with(
      "The certificate authority could not reach this computer over external HTTPS. Verify your router's port-forwarding target."))
      << ended.dump();
  expectGuide(ended);
  expectNothingLeft(lab);
}

// A router whose mapping reports another public address than the internet sees is not believed:
// the start ends and the mapping is taken back.
TEST(ConnectionLab, ALeaseForAnotherPublicAddressEndsTheStart) {
  ConnectionLab lab({.router = {.reportedWan = "11.22.33.5"}});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204);
  const json ended = lab.statusWhen([](const json& s) { return s.value("phase", "") != "starting"; });
  EXPECT_EQ(ended.value("phase", ""), "error") << ended.dump();
  EXPECT_EQ(ended.value("message", ""),
            "Your router's WAN address does not match your public IP. Check for an upstream router (double NAT) or an active VPN.");
  expectNothingLeft(lab);
}

// The router reboots and forgets its mapping, or comes back with another public address: the
// next recheck, within a minute, finds the lease no longer the connection's (the mapping is gone,
// or the router's address is not the one mapped), ends the connection and says why, and nothing
// is left on the router or listening.
TEST(ConnectionLab, ARouterRebootOrANewPublicAddressEndsTheConnection) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  const auto endsWithin75s = [&](const char* what) {
    json ended;
    EXPECT_TRUE(within(75s, [&] {
      ended = lab.status();
      return ended.value("phase", "") != "ready";
    })) << what;
    EXPECT_EQ(ended.value("phase", ""), "error") << what << ": " << ended.dump();
    EXPECT_EQ(ended.value("message", ""), "Check the Direct Connect status and try again. (router lease ownership changed)") << what;
    expectNothingLeft(lab, what);
  };

  ASSERT_EQ(lab.startReady().value("phase", ""), "ready");
  lab.lab().rebootRouter();
  endsWithin75s("reboot");

  ASSERT_EQ(lab.startReady().value("phase", ""), "ready");
  ASSERT_NE(lab.lab().routerRules().find("dport 443"), std::string::npos);
  ASSERT_TRUE(lab.lab()
                  .run("rtr", "ip addr del 11.22.33.1/24 dev wan0 && ip addr add 11.22.33.2/24 dev wan0 && "
                              "ip route replace default dev wan0")
                  .ok);
  endsWithin75s("new public address");
}

// The guide follows the network: this computer gets another LAN address while it is shown, and
// the rule it shows names the new one after its 10 s refresh.
TEST(ConnectionLab, TheGuideFollowsANewLanAddress) {
  ConnectionLab lab({.router = {.router = false, .stun = false}});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  ASSERT_EQ(lab.api("POST", "/api/start", R"({"host":"","acceptTerms":true})").first, 204);
  const json guide = lab.statusWhen([](const json& s) { return s.value("phase", "") == "error"; });
  ASSERT_EQ(guide.value("manualForward", json::object()).value("lanIP", ""), "10.66.0.2") << guide.dump();
  ASSERT_TRUE(lab.lab()
                  .run("lan", "ip addr del 10.66.0.2/24 dev lan0 && ip addr add 10.66.0.3/24 dev lan0 && "
                              "ip route replace default via 10.66.0.1")
                  .ok);
  json moved;
  EXPECT_TRUE(within(20s, [&] {
    moved = lab.status();
    return moved.value("manualForward", json::object()).value("lanIP", "") == "10.66.0.3";
  })) << moved.dump();
  EXPECT_EQ(moved.value("routerUrl", ""), "http://10.66.0.1/");
  EXPECT_EQ(moved.value("message", ""), guide.value("message", ""));
}

// With login recovery on and a connection that was ready, a login start waits for the music
// server without opening anything, and starts by itself once it answers.
TEST(ConnectionLab, LoginRestoreWaitsForTheMusicServerAndStartsByItself) {
  ConnectionLab lab({.pebble = true});
  ASSERT_LAB(lab.lab());
  ASSERT_TRUE(lab.ready()) << lab.host().stderrText();
  fs::create_directories(lab.stateDir());
  std::ofstream(lab.stateDir() + "/last-active-connection.json") << "{\"host\":\"\",\"source\":\"existing\"}\n";
  lab.stopNavidrome();
  ASSERT_EQ(lab.api("POST", "/api/login", R"({"enabled":true,"restore":true})").first, 204);
  std::this_thread::sleep_for(3s);
  const json waiting = lab.status();
  EXPECT_EQ(waiting.value("message", ""), "Waiting for Navidrome and the network to restore Direct Connect after login…")
      << waiting.dump();
  expectNothingLeft(lab, "opened before the music server answered");

  lab.startNavidrome();
  json ready;
  EXPECT_TRUE(within(60s, [&] {
    ready = lab.status();
    return ready.value("phase", "") == "ready";
  })) << ready.dump();
  EXPECT_EQ(ready.value("address", ""), "https://11.22.33.1");
  EXPECT_EQ(play(lab, "11.22.33.1", "--http1.1"), std::pair(std::string("1.1 200"), true));
}

}  // namespace
}  // namespace tavlin::testing
