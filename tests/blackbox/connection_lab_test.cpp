// The host's Start on a home network of namespaces: the lab build of tavlin-direct-host on "this
// computer" with a stand-in Navidrome on its 127.0.0.1:4533, a real miniupnpd as the router and
// real STUN servers on the internet side. The certificate authority is a listener there that
// takes connections and never answers, so each connection rests in the certificate step, where
// the router's state and the way out can be seen.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/child_process.h"
#include "host_process.h"
#include "router_lab.h"
#include "temp_dir.h"

namespace tavlin::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const char* const kCertificateStep = "Preparing the HTTPS address and certificate on this computer…";

#define ASSERT_LAB(lab) ASSERT_EQ((lab).error(), "") << "the lab could not be built; these tests need root"

// The lab with a stand-in Navidrome on this computer, a silent CA on the internet and the host.
class ConnectionLab {
 public:
  explicit ConnectionLab(RouterLabOptions options = {}) : lab_(std::move(options)) {
    if (!lab_.error().empty()) return;
    fs::create_directories(state_.path() + "/music");
    ::chmod(config_.path().c_str(), 0700);
    const std::string lan = lab_.namespaceName("lan"), net = lab_.namespaceName("net");
    navidrome_ = spawn({"netns", "exec", lan, "env", "ND_ADDRESS=127.0.0.1", "ND_PORT=4533",
                        "ND_DATAFOLDER=" + state_.path(), "ND_MUSICFOLDER=" + state_.path() + "/music",
                        "ND_PASSWORDENCRYPTIONKEY=" + std::string(64, 'k'), "/usr/bin/python3",
                        std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py"});
    ca_ = spawn({"netns", "exec", net, "/usr/bin/python3", "-c",
                 "import socket, time\n"
                 "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                 "s.bind(('11.22.33.10', 14000)); s.listen(64)\n"
                 "held = []\n"
                 "while True: held.append(s.accept())\n"});
    for (int i = 0; i < 100 && !lab_.run("lan", "curl -s -m 1 -o /dev/null http://127.0.0.1:4533/rest/ping.view").ok; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    HostOptions hostOptions;
    hostOptions.args = lab_.onComputer(TAVLIN_TEST_HOST_BINARY, {"--no-browser"});
    hostOptions.env = {{"XDG_CONFIG_HOME", config_.path()},
                       {"TAVLIN_TEST_LAB", R"({"acmeDirectory":"https://11.22.33.10:14000/dir"})"}};
    host_ = std::make_unique<HostProcess>("/usr/sbin/ip", hostOptions);
    if (auto line = host_->firstLine(20s)) url_ = parseControlUrl(*line);
  }
  ~ConnectionLab() {
    host_.reset();
    for (auto* child : {&navidrome_, &ca_}) {
      if (*child) (*child)->stop(1000ms);
    }
  }

  RouterLab& lab() { return lab_; }
  HostProcess& host() { return *host_; }
  bool ready() const { return lab_.error().empty() && url_.has_value(); }

  // A control request from this computer; the status code and the body.
  std::pair<int, std::string> api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string command = "curl -s -m 60 -w '\\n%{http_code}' -X " + method + " -H 'Host: " + url_->address +
                          "' -H 'Authorization: Bearer " + url_->token + "' -H 'Accept-Language: en'";
    if (method == "POST") {
      command += " -H 'Origin: http://" + url_->address + "' -H 'Content-Type: application/json' --data '" + body + "'";
    }
    command += " http://" + url_->address + path;
    const std::string out = lab_.run("lan", command).text;
    const size_t split = out.rfind('\n');
    if (split == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + split + 1), out.substr(0, split)};
  }
  json status() { return json::parse(api("GET", "/api/status").second, nullptr, false); }
  // The status once `done` holds for it (or the last one after 60 s).
  json statusWhen(const std::function<bool(const json&)>& done) {
    json s;
    for (int i = 0; i < 600; ++i) {
      s = status();
      if (s.is_object() && done(s)) break;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }
  json atCertificateStep() {
    return statusWhen([](const json& s) { return s.value("message", "") == kCertificateStep || s.value("phase", "") != "starting"; });
  }
  // Whether anything on this computer still listens on the origin's port.
  bool originListening() { return lab_.run("lan", "ss -Hltn 'sport = :14533'").text.find("14533") != std::string::npos; }

 private:
  std::optional<ChildProcess> spawn(std::vector<std::string> args) {
    auto child = ChildProcess::spawn(
        {.program = "ip", .args = std::move(args), .searchPath = true, .in = Stream::null, .out = Stream::null, .err = Stream::null});
    if (!child) return std::nullopt;
    return std::move(*child);
  }

  RouterLab lab_;
  TempDir state_;
  TempDir config_;
  std::optional<ChildProcess> navidrome_, ca_;
  std::unique_ptr<HostProcess> host_;
  std::optional<ControlUrl> url_;
};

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
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << lab.lab().routerRules();
  EXPECT_FALSE(lab.originListening());
}

TEST(ConnectionLab, NatPmpOnlyRouterReachesTheCertificateStep) {
  ConnectionLab lab({.upnp = false});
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
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << lab.lab().routerRules();
  EXPECT_FALSE(lab.originListening());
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
    ConnectionLab lab(c.options);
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
    if (c.guide) {
      EXPECT_EQ(ended.value("routerUrl", ""), "http://10.66.0.1/") << c.name << ": " << ended.dump();
      const json rule = ended.value("manualForward", json::object());
      EXPECT_EQ(rule.value("lanIP", ""), "10.66.0.2") << c.name << ": " << ended.dump();
    }
    EXPECT_EQ(lab.lab().routerRules(), rulesBefore) << c.name << ": the router was changed";
    EXPECT_FALSE(lab.originListening()) << c.name;
  }
}

}  // namespace
}  // namespace tavlin::testing
