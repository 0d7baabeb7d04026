// The host's Start on a home network of namespaces: the lab build of tavlin-direct-host on "this
// computer" with a stand-in Navidrome on its 127.0.0.1:4533, a real miniupnpd as the router and
// real STUN servers on the internet side. The certificate authority there is either pebble (with
// pebble-challtestsrv as its DNS), so that a phone on the internet can play a song, or a
// listener that takes connections and never answers, so that a connection rests in the
// certificate step, where the router's state and the way out can be seen.
#include <gtest/gtest.h>
#include <openssl/evp.h>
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
const char* const kReady = "HTTPS certificate is ready. Turn off Wi-Fi and VPN on your phone and test playback.";
const char* const kCa = "11.22.33.10";

struct LabSetup {
  RouterLabOptions router;
  bool pebble = false;  // a real CA, else a silent one
};

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#define ASSERT_LAB(lab) ASSERT_EQ((lab).error(), "") << "the lab could not be built; these tests need root"

// The lab with a stand-in Navidrome on this computer, a silent CA on the internet and the host.
class ConnectionLab {
 public:
  explicit ConnectionLab(LabSetup setup = {}) : lab_(std::move(setup.router)) {
    if (!lab_.error().empty()) return;
    const std::string music = state_.path() + "/music";
    fs::create_directories(music);
    ::chmod(config_.path().c_str(), 0700);
    // One song, and the phone's account (the stand-in reads its accounts from users.json).
    if (runCommand(Context::background(), {.program = "sox", .args = {"-n", "-r", "8000", "-c", "1", music + "/song.flac", "synth",
                                                                       "3", "sine", "440"},
                                           .searchPath = true})) {
      return;
    }
    std::ofstream(state_.path() + "/users.json") << R"([{"username":"phone","password":"phone-secret","admin":false}])";
    const std::string lan = lab_.namespaceName("lan"), net = lab_.namespaceName("net");
    navidrome_ = spawn({"netns", "exec", lan, "env", "ND_ADDRESS=127.0.0.1", "ND_PORT=4533", "ND_DATAFOLDER=" + state_.path(),
                        "ND_MUSICFOLDER=" + music, "ND_PASSWORDENCRYPTIONKEY=" + std::string(64, 'k'), "/usr/bin/python3",
                        std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py"});
    json labSettings = {{"acmeDirectory", "https://" + std::string(kCa) + ":14000/dir"}};
    if (setup.pebble) {
      if (!startPebble(labSettings)) return;
    } else {
      cas_.push_back(spawn({"netns", "exec", net, "/usr/bin/python3", "-c",
                            "import socket\n"
                            "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                            "s.bind(('11.22.33.10', 14000)); s.listen(64)\n"
                            "held = []\n"
                            "while True: held.append(s.accept())\n"}));
    }
    for (int i = 0; i < 100 && !lab_.run("lan", "curl -s -m 1 -o /dev/null http://127.0.0.1:4533/rest/ping.view").ok; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    HostOptions hostOptions;
    hostOptions.args = lab_.onComputer(TAVLIN_TEST_HOST_BINARY, {"--no-browser"});
    hostOptions.env = {{"XDG_CONFIG_HOME", config_.path()}, {"TAVLIN_TEST_LAB", labSettings.dump()}};
    host_ = std::make_unique<HostProcess>("/usr/sbin/ip", hostOptions);
    if (auto line = host_->firstLine(20s)) url_ = parseControlUrl(*line);
  }
  ~ConnectionLab() {
    host_.reset();
    if (navidrome_) navidrome_->stop(1000ms);
    for (auto& ca : cas_) {
      if (ca) ca->stop(2000ms);
    }
  }

  // What the phone on the internet gets for `path` on `https://<address>`, trusting the CA's
  // issuing root alone; `--http2` or `--http1.1` in `protocol`; from `source`, an address of the
  // internet's, when given. A name is found at the router's WAN address, as its A record says.
  RouterLab::Output phone(const std::string& address, const std::string& path, const std::string& protocol,
                          const std::string& output, const std::string& source = "") {
    std::ofstream(caDir_.path() + "/issued-root.pem") << issuedRoot_;
    const std::string from = source.empty() ? "" : " --interface " + source;
    return lab_.run("net", "curl -s -f -m 30 " + protocol + from + " --resolve " + address + ":443:11.22.33.1 --cacert " +
                               caDir_.path() + "/issued-root.pem -o " + output + " -w '%{http_version} %{http_code}' 'https://" +
                               address + path + "'");
  }
  std::string music() const { return state_.path() + "/music"; }
  // Sets `name`'s records of one kind ("a" or "aaaa") at the internet's DNS.
  bool setRecords(const std::string& kind, const std::string& name, const std::vector<std::string>& addresses) {
    const json body = {{"host", name + "."}, {"addresses", addresses}};
    return lab_.run("net", "curl -s -f -m 5 -X POST --data '" + body.dump() + "' http://" + std::string(kCa) + ":8055/add-" + kind)
        .ok;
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
  json startReady(const std::string& host = "") {
    if (api("POST", "/api/start", R"({"host":")" + host + R"(","acceptTerms":true})").first != 204) return json();
    return statusWhen([](const json& s) { return s.value("phase", "") != "starting"; });
  }
  std::string stateDir() const { return config_.path() + "/Tavlin Connect Host"; }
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

  // pebble and its DNS on the internet, with an HTTPS certificate of the test's own for its API.
  bool startPebble(json& labSettings) {
    const std::string dir = caDir_.path(), net = lab_.namespaceName("net");
    if (runCommand(Context::background(),
                   {.program = "openssl",
                    .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj",
                             "/CN=lab CA API", "-addext", "subjectAltName=IP:" + std::string(kCa), "-keyout", dir + "/key.pem",
                             "-out", dir + "/cert.pem"},
                    .searchPath = true})) {
      return false;
    }
    std::ofstream(dir + "/pebble.json") << json{{"pebble",
                                                 {{"listenAddress", std::string(kCa) + ":14000"},
                                                  {"managementListenAddress", std::string(kCa) + ":15000"},
                                                  {"certificate", dir + "/cert.pem"},
                                                  {"privateKey", dir + "/key.pem"},
                                                  {"httpPort", 5002},
                                                  {"tlsPort", 443},
                                                  {"ocspResponderURL", ""},
                                                  {"externalAccountBindingRequired", false}}}}
                                                .dump();
    // The internet's DNS, for the CA and for this computer: every name has the router's WAN
    // address unless a test says otherwise.
    cas_.push_back(spawn({"netns", "exec", net, "pebble-challtestsrv", "-defaultIPv4", "11.22.33.1", "-defaultIPv6", "",
                          "-dns01", std::string(kCa) + ":53", "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                          std::string(kCa) + ":8055"}));
    cas_.push_back(spawn({"netns", "exec", net, "env", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "pebble", "-config",
                          dir + "/pebble.json", "-dnsserver", std::string(kCa) + ":53"}));
    for (int i = 0; i < 200 && issuedRoot_.find("BEGIN CERTIFICATE") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      issuedRoot_ = lab_.run("net", "curl -s -m 2 --cacert " + dir + "/cert.pem https://" + std::string(kCa) + ":15000/roots/0").text;
    }
    if (issuedRoot_.find("BEGIN CERTIFICATE") == std::string::npos) return false;
    std::ifstream in(dir + "/cert.pem");
    labSettings["acmeRootsPem"] = std::string(std::istreambuf_iterator<char>(in), {});
    labSettings["acmeIssuedRootsPem"] = issuedRoot_;
    return true;
  }

  RouterLab lab_;
  TempDir state_;
  TempDir config_;
  TempDir caDir_;
  std::string issuedRoot_;
  std::optional<ChildProcess> navidrome_;
  std::vector<std::optional<ChildProcess>> cas_;
  std::unique_ptr<HostProcess> host_;
  std::optional<ControlUrl> url_;
};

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

  const std::string salt = "c0ffee";
  const std::string path = "/rest/stream.view?u=phone&t=" + md5Hex("phone-secret" + salt) + "&s=" + salt +
                           "&v=1.16.1&c=phone&id=" + md5Hex("song.flac").substr(0, 22);
  const std::string song = fileText(lab.music() + "/song.flac");
  ASSERT_GT(song.size(), 1000u);
  for (const auto& [protocol, version] : {std::pair{"--http1.1", "1.1"}, std::pair{"--http2", "2"}}) {
    const std::string out = lab.music() + "/../played" + protocol;
    const auto played = lab.phone(address, path, protocol, out);
    ASSERT_TRUE(played.ok) << protocol << ": " << played.text;
    EXPECT_EQ(played.text, std::string(version) + " 200") << protocol;
    EXPECT_EQ(fileText(out), song) << protocol << ": not the song, byte for byte";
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
  EXPECT_EQ(guide.value("routerUrl", ""), "http://10.66.0.1/");
  EXPECT_EQ(guide.value("manualForward", json::object()).value("lanIP", ""), "10.66.0.2") << guide.dump();
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << lab.lab().routerRules();
  EXPECT_FALSE(lab.originListening());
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
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << lab.lab().routerRules();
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
  struct Case {
    const char* host;
    std::string message;
  };
  const Case cases[] = {
      {"two.lab-home.net", "Point the DNS A record exclusively to this server's public IPv4."},
      {"dual.lab-home.net",
       "Use a DNS name that points only to your origin IPv4 for this IPv4 setup. AAAA records require a separate IPv6 route."},
      {"elsewhere.lab-home.net", "Point the DNS A record exclusively to this server's public IPv4."},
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
  EXPECT_EQ(lab.lab().routerRules().find("dport 443"), std::string::npos) << lab.lab().routerRules();
  EXPECT_FALSE(lab.originListening());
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
