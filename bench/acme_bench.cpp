// Issuance time against one pebble (no validation sleeps, no nonce rejection), beside lego
// (its own tls-alpn-01 listener) and uacme with ualpn in the same run. Each client makes a new
// account and one certificate for a new DNS name per round.
// Usage: tavlin_acme_bench [rounds]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>

#include "acme/manager.h"
#include "acme/order.h"
#include "measure.h"
#include "acme_lab.h"

namespace {

using namespace tavlin;
using bench::median;
using namespace std::chrono_literals;

// Seconds that `f` took, or -1 when it failed.
template <class F>
double timedIfOk(F f) {
  bool ok = false;
  const double took = bench::timed([&] { ok = f(); });
  return ok ? took : -1;
}

bool run(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const std::string program = args.front();
  args.erase(args.begin());
  return !runCommand(Context::background(), {.program = program, .args = args, .searchPath = true, .env = env});
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const uint16_t tlsPort = testing::freePort();
  testing::Pebble pebble(tlsPort);
  if (!pebble.ready()) {
    std::fprintf(stderr, "pebble did not start\n");
    return 1;
  }
  testing::TempDir dir;
  const std::string rootFile = dir.path() + "/pebble-https.pem";
  std::ofstream(rootFile) << pebble.httpsRootPem();
  const std::string url = pebble.issuer().directoryURL;

  std::vector<double> ours, lego, uacme;
  for (int i = 0; i < rounds; ++i) {
    const std::string n = std::to_string(i);
    ours.push_back(timedIfOk([&] {
      acme::ChallengeResponder responder;
      testing::AlpnListener listener(responder, tlsPort);
      acme::Client client(pebble.issuer(), *acme::EcKey::generate());
      return obtainCertificate(Context::background(), client, acme::identifierFor("ours-" + n + ".example.com"), responder)
          .has_value();
    }));
    lego.push_back(timedIfOk([&] {
      return run({"lego", "--server", url, "--accept-tos", "--email", "bench@example.com", "--key-type", "ec256", "--domains",
                  "lego-" + n + ".example.com", "--tls", "--tls.port", "127.0.0.1:" + std::to_string(tlsPort), "--path",
                  dir.path() + "/lego-" + n, "run"},
                 {"LEGO_CA_CERTIFICATES=" + rootFile});
    }));
    uacme.push_back(timedIfOk([&] {
      const std::string conf = dir.path() + "/uacme-" + n;
      const std::string sock = dir.path() + "/ualpn-" + n + ".sock";
      // ualpn is a proxy in front of a server of its own (port 9, the discard service, stands in).
      auto ualpn = ChildProcess::spawn({.program = "ualpn",
                                        .args = {"-b", "127.0.0.1@" + std::to_string(tlsPort), "-c", "127.0.0.1@9", "-s", sock},
                                        .searchPath = true,
                                        .in = Stream::null,
                                        .out = Stream::null,
                                        .err = Stream::null});
      if (!ualpn) return false;
      for (int w = 0; w < 200 && !testing::listening(tlsPort); ++w) std::this_thread::sleep_for(10ms);
      // uacme trusts only the system bundle and its hook only ualpn's default socket: both are
      // pointed at this run's in a mount namespace and a copy of the hook.
      const std::string hook = dir.path() + "/ualpn-hook-" + n + ".sh";
      run({"sh", "-c", "sed 's#| ualpn)#| ualpn -s " + sock + ")#' /usr/share/uacme/ualpn.sh > " + hook + " && chmod +x " + hook});
      const auto uacmeRun = [&](const std::string& args) {
        return run({"unshare", "-m", "sh", "-c",
                    "mount --bind " + rootFile + " /etc/ssl/certs/ca-certificates.crt && exec uacme -y -a " + url + " -c " +
                        conf + " -t EC " + args + " >/dev/null 2>&1"});
      };
      const bool ok = uacmeRun("new") && uacmeRun("-h " + hook + " issue uacme-" + n + ".example.com");
      ualpn->stop(1000ms);
      return ok;
    }));
  }
  const auto show = [&](const char* peer, const std::vector<double>& times) {
    if (std::count(times.begin(), times.end(), -1.0) > 0) {
      std::printf("%-8s failed in this run\n", peer);
      return;
    }
    std::printf("%-8s median %6.3f s   ours/%s %.2f\n", peer, median(times), peer, median(ours) / median(times));
  };
  std::printf("issuance against pebble, %d rounds (a new account and a new DNS name each):\n", rounds);
  std::printf("ours     median %6.3f s\n", median(ours));
  show("lego", lego);
  show("uacme", uacme);

  // The idle cost of keeping a certificate: a manager with a fresh certificate, left to wait for
  // its renewal for a while; the process's CPU time and wakeups while it waits.
  {
    acme::ChallengeResponder responder;
    acme::CertificateManager manager({.issuer = pebble.issuer(), .storageDir = dir.path(), .name = "idle.example.com",
                                      .responder = &responder});
    {
      testing::AlpnListener listener(responder, tlsPort);  // gone before the measurement: it polls
      if (Error err = manager.ensure(Context::background())) {
        std::fprintf(stderr, "idle: %s\n", err.message().c_str());
        return 1;
      }
    }
    auto [context, cancel] = withCancel(Context::background());
    std::thread maintaining([&, context = context] { (void)manager.maintain(context); });
    std::this_thread::sleep_for(1s);  // past its first planning
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    constexpr int kSeconds = 20;
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    getrusage(RUSAGE_SELF, &after);
    cancel();
    maintaining.join();
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
    const long wakeups = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
    std::printf("idle renewal wait (whole process): %.4f s CPU and %ld context switches in %d s, "
                "%.2f s and %ld per hour\n",
                cpu, wakeups, kSeconds, cpu * 3600 / kSeconds, wakeups * 3600 / kSeconds);
  }
  return 0;
}
