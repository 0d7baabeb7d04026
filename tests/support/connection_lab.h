// A home network of namespaces for the whole connection: the lab build of tavlin-direct-host on
// "this computer" with a stand-in Navidrome on its 127.0.0.1:4533 (one song, the account
// "phone"), a real miniupnpd as the router and real STUN servers on the internet side. The
// certificate authority there is either pebble (with pebble-challtestsrv as its DNS), so that a
// phone on the internet can play a song, or a listener that takes connections and never answers.
// Shared by the lab tests and the connection benchmark.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "host_process.h"
#include "router_lab.h"
#include "temp_dir.h"

namespace tavlin::testing {
namespace connection_lab {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

inline const char* const kCertificateStep = "Preparing the HTTPS address and certificate on this computer…";
inline const char* const kReady = "HTTPS certificate is ready. Turn off Wi-Fi and VPN on your phone and test playback.";
inline const char* const kCa = "11.22.33.10";

struct LabSetup {
  RouterLabOptions router;
  bool pebble = false;  // a real CA, else a silent one
  bool host = true;     // start the lab build of the host on this computer
};

inline std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    const std::string net = lab_.namespaceName("net");
    startNavidrome();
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
    waitForNavidrome();
    labSettings_ = labSettings.dump();
    if (!setup.host) return;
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
  // The stand-in Navidrome on this computer's 127.0.0.1:4533, stopped and started again.
  void stopNavidrome() {
    if (navidrome_) navidrome_->stop(1000ms);
    navidrome_.reset();
  }
  void startNavidrome() {
    navidrome_ = spawn({"netns", "exec", lab_.namespaceName("lan"), "env", "ND_ADDRESS=127.0.0.1", "ND_PORT=4533",
                        "ND_DATAFOLDER=" + state_.path(), "ND_MUSICFOLDER=" + music(),
                        "ND_PASSWORDENCRYPTIONKEY=" + std::string(64, 'k'), "/usr/bin/python3",
                        std::string(TAVLIN_FIXTURES) + "/fake_navidrome.py"});
  }
  bool waitForNavidrome() {
    for (int i = 0; i < 100; ++i) {
      if (lab_.run("lan", "curl -s -m 1 -o /dev/null http://127.0.0.1:4533/rest/ping.view").ok) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Sets `name`'s records of one kind ("a" or "aaaa") at the internet's DNS.
  bool setRecords(const std::string& kind, const std::string& name, const std::vector<std::string>& addresses) {
    const json body = {{"host", name + "."}, {"addresses", addresses}};
    return lab_.run("net", "curl -s -f -m 5 -X POST --data '" + body.dump() + "' http://" + std::string(kCa) + ":8055/add-" + kind)
        .ok;
  }

  RouterLab& lab() { return lab_; }
  // What TAVLIN_TEST_LAB tells a lab build of the host about the CA.
  const std::string& labSettings() const { return labSettings_; }
  const std::string& configDir() const { return config_.path(); }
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
  std::string labSettings_;
};

}  // namespace connection_lab
using connection_lab::ConnectionLab;
using connection_lab::LabSetup;
using connection_lab::fileText;
using connection_lab::md5Hex;
using connection_lab::kCa;
using connection_lab::kCertificateStep;
using connection_lab::kReady;
}  // namespace tavlin::testing
