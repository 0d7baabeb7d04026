// Start → ready on the connection lab (tests/support/connection_lab.h; root), per step, for a
// UPnP router, a NAT-PMP-only router and a DNS name; stop → idle with a lease; and the ready
// host's memory with 100 idle phones.
//
// The steps are timed inside a controller that runs the production steps, each wrapped in a
// timer: this program runs itself on "this computer" (--inner) for that. Beside each run it
// times the peers' own work in the same lab: `upnpc -s` (the SSDP window and one query) and
// `natpmpc -a` (one mapping), and the certificate as the origin's own readiness check first sees
// it (pebble's work plus the ACME exchange). What is left of start → ready after every step's
// own time is what the pipeline adds.
// Run as root: ./build/bin/tavlin_connection_bench [runs]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "base/context.h"
#include "connection_lab.h"
#include "hostctl/controller.h"

namespace {

using namespace tavlin;
using Clocked = std::chrono::steady_clock;
using tavlin::testing::ConnectionLab;
using tavlin::testing::LabSetup;

double msSince(Clocked::time_point from) { return std::chrono::duration<double, std::milli>(Clocked::now() - from).count(); }

// Each step's total time in one run, by the step's name.
class StepTimes {
 public:
  template <typename F>
  auto time(const std::string& step, F&& f) {
    const auto from = Clocked::now();
    auto result = f();
    add(step, msSince(from));
    return result;
  }
  void add(const std::string& step, double ms) {
    std::lock_guard lock(mu_);
    ms_[step] += ms;
  }
  std::map<std::string, double> all() {
    std::lock_guard lock(mu_);
    return ms_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> ms_;
};

// The origin's readiness as the pipeline sees it, and the time from serving to the certificate
// in place (pebble's work and the ACME exchange), taken when the origin says so.
class TimedServing final : public connection::Serving {
 public:
  TimedServing(std::unique_ptr<connection::Serving> inner, StepTimes& times) : inner_(std::move(inner)), times_(times) {}
  Error Serve(const Context& context, UniqueFd listener) override {
    serving_ = Clocked::now();
    return inner_->Serve(context, std::move(listener));
  }
  Error Ready(const Context& context) override { return times_.time("first Ready (the handshake check)", [&] { return inner_->Ready(context); }); }
  bool InboundValidationFailed(const Error& served) const override { return inner_->InboundValidationFailed(served); }
  void OnCertificateInstalled(std::function<void()> installed) override {
    inner_->OnCertificateInstalled([this, installed = std::move(installed)] {
      if (!certified_.exchange(true)) times_.add("certificate (pebble and the ACME exchange)", msSince(serving_));
      installed();
    });
  }

 private:
  std::unique_ptr<connection::Serving> inner_;
  StepTimes& times_;
  std::atomic<Clocked::time_point> serving_{};
  std::atomic<bool> certified_ = false;
};

// On "this computer": one start to ready and one stop, the steps timed; prints one line of
// "name=ms" pairs.
int inner(const std::string& host, const std::string& stateDir) {
  CancelableContext process = withCancel(Context::background());
  hostctl::Controller controller(process.context, [] {}, stateDir);
  StepTimes times;
  auto& ops = controller.ops();
  const auto wrap = [&times](const std::string& step, auto& op) {
    op = [step, &times, inner = op](auto&&... args) { return times.time(step, [&] { return inner(args...); }); };
  };
  wrap("music check", ops.check);
  wrap("route", ops.route);
  wrap("discovery (router, STUN)", ops.discover);
  wrap("listen", ops.listen);
  wrap("firewall", ops.firewall);
  wrap("probe", ops.probe);
  wrap("mapping", ops.mapPort);
  wrap("dns", ops.dns);
  auto makeRuntime = ops.runtime;
  ops.runtime = [&times, makeRuntime](const std::string& name) -> Result<std::unique_ptr<connection::Serving>> {
    auto made = times.time("origin set-up", [&] { return makeRuntime(name); });
    if (!made) return made;
    return std::unique_ptr<connection::Serving>(new TimedServing(std::move(*made), times));
  };

  const auto from = Clocked::now();
  if (Error err = controller.Start(Context::background(), host)) {
    std::cerr << "start: " << err.message() << "\n";
    return 1;
  }
  while (controller.Status().Phase == control::ConnectionPhase::starting) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double total = msSince(from);
  const control::Status ready = controller.Status();
  if (ready.Phase != control::ConnectionPhase::ready) {
    std::cerr << "not ready: " << ready.Message << "\n";
    return 1;
  }
  const auto stopping = Clocked::now();
  if (Error err = controller.Stop(Context::background())) std::cerr << "stop: " << err.message() << "\n";
  while (controller.Status().Phase != control::ConnectionPhase::idle) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double stop = msSince(stopping);

  std::cout << "start→ready=" << total << ";stop→idle=" << stop;
  for (const auto& [step, ms] : times.all()) std::cout << ";" << step << "=" << ms;
  std::cout << std::endl;
  return 0;
}

std::map<std::string, double> parseLine(const std::string& line) {
  std::map<std::string, double> out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(';', at), line.size());
    const std::string pair = line.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = std::stod(pair.substr(eq + 1));
    at = end + 1;
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double timedCommand(ConnectionLab& lab, const std::string& where, const std::string& command) {
  const auto from = Clocked::now();
  lab.lab().run(where, command);
  return msSince(from);
}

struct Scenario {
  const char* name;
  tavlin::testing::RouterLabOptions router;
  std::string host;
};

void startToReady(const std::string& self, int runs) {
  std::cout << "== start → ready on the lab, median of " << runs << " runs (ms)\n";
  for (const Scenario& scenario : {Scenario{"UPnP router", {}, ""}, Scenario{"NAT-PMP-only router", {.upnp = false}, ""},
                                   Scenario{"DNS name, UPnP router", {}, "music.lab-home.net"}}) {
    std::map<std::string, std::vector<double>> runsByStep;
    std::vector<double> upnpcS, natpmpcA, own;
    for (int run = 0; run < runs; ++run) {
      ConnectionLab lab({.router = scenario.router, .pebble = true, .host = false});
      if (!lab.lab().error().empty()) {
        std::cerr << "the lab could not be built: " << lab.lab().error() << "\n";
        return;
      }
      std::string out;
      auto args = lab.lab().onComputer(self, {"--inner", scenario.host, lab.configDir() + "/state"});
      Error err = runCommand(Context::background(),
                             {.program = "/usr/sbin/ip", .args = args,
                              .env = std::vector<std::string>{"TAVLIN_TEST_LAB=" + lab.labSettings(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}},
                             {.capturedStdout = &out, .killAfter = std::chrono::milliseconds(4000)});
      if (err) {
        std::cerr << scenario.name << ": " << err.message() << "\n";
        continue;
      }
      double steps = 0;
      for (const auto& [step, ms] : parseLine(out)) {
        runsByStep[step].push_back(ms);
        if (step != "start→ready" && step != "stop→idle") steps += ms;
      }
      own.push_back(parseLine(out)["start→ready"] - steps);
      if (scenario.router.upnp) upnpcS.push_back(timedCommand(lab, "lan", "upnpc -s >/dev/null 2>&1"));
      natpmpcA.push_back(timedCommand(lab, "lan", "natpmpc -g 10.66.0.1 -a 14533 14533 tcp 60 >/dev/null 2>&1"));
    }
    std::cout << scenario.name << ":\n";
    for (const auto& [step, values] : runsByStep) std::cout << "  " << step << ": " << median(values) << "\n";
    std::cout << "  what the pipeline adds (start→ready less every step above): " << median(own) << "\n";
    if (!upnpcS.empty()) std::cout << "  peer: upnpc -s (SSDP window and one query): " << median(upnpcS) << "\n";
    std::cout << "  peer: natpmpc -a (one NAT-PMP mapping): " << median(natpmpcA) << "\n";
  }
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The lab's host process ready, then 100 phones on the internet, each with a TLS connection to the
// public address that has played one Subsonic call and now waits.
void idlePhones() {
  std::cout << "== the ready host's memory with 100 idle phones\n";
  ConnectionLab lab({.pebble = true});
  if (!lab.ready()) {
    std::cerr << "the lab could not be built\n";
    return;
  }
  const pid_t host = lab.host().pid();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = rssKiB(host);
  if (lab.startReady().value("phase", "") != "ready") {
    std::cerr << "not ready\n";
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long ready = rssKiB(host);
  const std::string script =
      "import socket, ssl, sys, time\n"
      "c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
      "held = []\n"
      "for i in range(100):\n"
      "    s = c.wrap_socket(socket.create_connection(('11.22.33.1', 443)))\n"
      "    s.sendall(b'GET /rest/ping.view?u=phone&p=phone-secret&v=1.16.1&c=phone HTTP/1.1\\r\\nHost: 11.22.33.1\\r\\n\\r\\n')\n"
      "    s.recv(65536)\n"
      "    held.append(s)\n"
      "print('held', len(held), flush=True)\n"
      "time.sleep(3)\n";
  std::ofstream(lab.configDir() + "/phones.py") << script;
  std::thread phones([&] { lab.lab().run("net", "python3 " + lab.configDir() + "/phones.py"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long withPhones = rssKiB(host);
  phones.join();
  std::cout << "idle host: " << idle << " KiB; ready: " << ready << " KiB; ready with 100 idle phones: " << withPhones
            << " KiB; above idle: " << (withPhones - idle) / 1024.0 << " MiB; per phone: " << (withPhones - ready) / 100.0
            << " KiB\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--inner") return inner(argv[2], argv[3]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  startToReady(std::filesystem::canonical("/proc/self/exe").string(), runs);
  idlePhones();
  return 0;
}
