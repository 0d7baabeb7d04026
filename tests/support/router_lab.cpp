/*
 * Builds three network namespaces joined by two veth pairs, computer to router and router to
 * internet, and runs STUN servers and miniupnpd inside them. The constructor writes the
 * configuration files, builds the network, then starts the servers, since they need the addresses
 * to exist. A failure is kept as text in error_ rather than thrown, so the destructor still runs
 * and removes what a half-built lab left behind. Commands reach a namespace through "ip netns
 * exec", either directly with run() or with the arguments that onComputer() prepares.
 */
#include "router_lab.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace tavlin::testing {
namespace {

using namespace std::chrono_literals;

// miniupnpd's nftables chains, which it fills but does not create, and the router's NAT.
constexpr const char* kRules = R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";

bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

RouterLab::RouterLab(RouterLabOptions options) : options_(std::move(options)) {
  // Namespace names are shared by the whole system, so the process id keeps test programs that run
  // at once apart: process 4321 gets "tvl4321-lan". Two labs alive in one process would claim the
  // same names.
  prefix_ = "tvl" + std::to_string(::getpid()) + "-";
  char dir[] = "/tmp/tavlin-lab-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    error_ = "no temporary directory";
    return;
  }
  dir_ = dir;
  write(dir_ + "/rules.nft", kRules);
  // The host's own STUN servers are the lab's too: their names lead there inside the lab alone.
  write(dir_ + "/hosts",
        "127.0.0.1 localhost\n11.22.33.10 stun1.lab.test stun.cloudflare.com\n11.22.33.11 stun2.lab.test stun.l.google.com\n"
        "10.0.0.1 private.lab.test\n");
  // Names this computer looks up go to the lab's DNS server, when a test runs one on the internet.
  write(dir_ + "/resolv.conf", "nameserver 11.22.33.10\noptions timeout:1 attempts:1\n");
  const std::string lan = ns("lan"), rtr = ns("rtr"), net = ns("net");
  const std::string setup =
      "set -e; ip netns add " + lan + "; ip netns add " + rtr + "; ip netns add " + net +
      "; ip link add lan0 netns " + lan + " type veth peer name rtr0 netns " + rtr +
      "; ip link add wan0 netns " + rtr + " type veth peer name net0 netns " + net +
      "; for n in " + lan + " " + rtr + " " + net + "; do ip -n $n link set lo up; done"
      "; ip -n " + lan + " addr add 10.66.0.2/24 dev lan0; ip -n " + lan + " link set lan0 up"
      "; ip -n " + lan + " route add default via 10.66.0.1"
      "; ip -n " + rtr + " addr add 10.66.0.1/24 dev rtr0; ip -n " + rtr + " link set rtr0 up"
      "; ip -n " + rtr + " addr add " + options_.wan + " dev wan0; ip -n " + rtr + " link set wan0 up"
      "; ip -n " + rtr + " route add default dev wan0"
      "; ip -n " + net + " addr add 11.22.33.10/24 dev net0; ip -n " + net + " addr add 11.22.33.11/24 dev net0"
      "; ip -n " + net + " addr add 100.64.0.1/24 dev net0; ip -n " + net + " link set net0 up"
      "; ip netns exec " + rtr + " sysctl -qw net.ipv4.ip_forward=1"
      "; ip netns exec " + rtr + " nft -f " + dir_ + "/rules.nft";
  if (!shell(setup)) {
    error_ = "could not build the lab's namespaces (root and iproute2/nftables are needed)";
    return;
  }
  if (options_.stun) {
    // Both servers use the same two addresses, in opposite order; their separate port pairs,
    // 3478/3479 and 19302/19303, keep them from colliding.
    for (const auto& [primary, secondary, port, otherPort] :
         {std::tuple{"11.22.33.10", "11.22.33.11", "3478", "3479"}, std::tuple{"11.22.33.11", "11.22.33.10", "19302", "19303"}}) {
      // "ip netns exec" turns into the program it names, so the child held here is stund itself
      // and not a wrapper around it.
      auto server = ChildProcess::spawn({.program = "ip",
                                         .args = {"netns", "exec", net, "stund", "-h", primary, "-a", secondary, "-p", port, "-o",
                                                  otherPort},
                                         .searchPath = true,
                                         .in = Stream::null,
                                         .out = Stream::null,
                                         .err = Stream::null});
      if (!server) {
        error_ = "could not start stund: " + server.error().message();
        return;
      }
      stun_.push_back(std::move(*server));
    }
  }
  if (options_.router) startRouter();
}

// Shared by the constructor and both restarts, so a router that fails to come back also shows up
// in error().
void RouterLab::startRouter() {
  // The ext_ip line is left out when no false address is asked for. Permission lines are tried in
  // order: LAN addresses may map ports from 1 up, and the last line refuses the rest.
  write(dir_ + "/miniupnpd.conf", std::string("ext_ifname=wan0\nlistening_ip=rtr0\nport=5000\n") +
                                      "enable_upnp=" + (options_.upnp ? "yes" : "no") + "\n" +
                                      "enable_natpmp=" + (options_.natpmp ? "yes" : "no") + "\n" +
                                      (options_.reportedWan.empty() ? "" : "ext_ip=" + options_.reportedWan + "\n") +
                                      "secure_mode=no\nsystem_uptime=no\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                      "allow 1-65535 10.66.0.0/24 1-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
  auto daemon = ChildProcess::spawn({.program = "ip",
                                     .args = {"netns", "exec", ns("rtr"), "miniupnpd", "-d", "-f", dir_ + "/miniupnpd.conf", "-P",
                                              dir_ + "/miniupnpd.pid"},
                                     .searchPath = true,
                                     .in = Stream::null,
                                     .out = Stream::null,
                                     .err = Stream::null});
  if (!daemon) {
    error_ = "could not start miniupnpd: " + daemon.error().message();
    return;
  }
  miniupnpd_ = std::move(*daemon);
  // Ready once its HTTP port (UPnP) or NAT-PMP port listens.
  for (int i = 0; i < 100; ++i) {
    // Either port will do, because a test may switch off one of the protocols. ss succeeds even
    // when it lists nothing, so grep turns "some output" into the exit status. With 100 tries and
    // 20 ms between them the wait is at least two seconds before giving up.
    if (run("rtr", "ss -Hlnu 'sport = :5351' | grep -q . || ss -Hltn 'sport = :5000' | grep -q .").ok) return;
    std::this_thread::sleep_for(20ms);
  }
  error_ = "miniupnpd did not start listening";
}

void RouterLab::restartRouter() {
  // The old daemon has to go first, as the new one listens on the same ports. The nftables chains
  // are left alone here, unlike in rebootRouter().
  if (miniupnpd_) miniupnpd_->stop(2000ms);
  miniupnpd_.reset();
  startRouter();
}

void RouterLab::rebootRouter() {
  if (miniupnpd_) miniupnpd_->stop(2000ms);
  miniupnpd_.reset();
  // Flushing empties the chains but keeps them, since the base chains jump to them and miniupnpd
  // expects to find them. The masquerade rule sits in postrouting itself and survives. This comes
  // between stop and start so that the new daemon begins with no old rules.
  for (const char* chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"}) {
    run("rtr", std::string("nft flush chain inet filter ") + chain);
  }
  startRouter();
}

RouterLab::~RouterLab() {
  // Processes are stopped before the namespaces are deleted: deleting removes the name, but a
  // namespace lives on while a process is still inside it.
  if (miniupnpd_) miniupnpd_->stop(2000ms);
  for (ChildProcess& server : stun_) server.stop(1000ms);
  // Errors are hidden because a setup that failed early may not have made all three.
  for (const char* where : {"lan", "rtr", "net"}) shell("ip netns del " + ns(where) + " 2>/dev/null");
  // dir_ is empty when mkdtemp failed, and then there is nothing to remove.
  if (!dir_.empty()) shell("rm -rf " + dir_);
}

RouterLab::Output RouterLab::run(const std::string& where, const std::string& command) const {
  std::string captured;
  // The command is one argument to sh, so its pipes and redirections take effect inside the
  // namespace. Standard output alone is captured.
  Error err = runCommand(Context::background(),
                         {.program = "ip", .args = {"netns", "exec", ns(where), "sh", "-c", command}, .searchPath = true},
                         {.capturedStdout = &captured});
  return {!err, captured};
}

std::vector<std::string> RouterLab::onComputer(const std::string& program, const std::vector<std::string>& args) const {
  // The mounts are made in a mount namespace of the command's own (unshare -m), so the machine's
  // /etc and /sys stay as they are and the mounts vanish with the process. The program arrives as
  // $0 and its arguments as $@, which spares any quoting: an argument "a b" stays one argument.
  std::string command =
      "mount -t tmpfs lab /sys/class/net && mkdir -p /sys/class/net/lan0/device && mount --bind " + dir_ +
      "/hosts /etc/hosts && mount --bind " + dir_ + "/resolv.conf /etc/resolv.conf && exec \"$0\" \"$@\"";
  // The list begins at "netns", so the caller runs it with "ip" as the program.
  std::vector<std::string> argv = {"netns", "exec", ns("lan"), "unshare", "-m", "sh", "-c", command, program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string RouterLab::routerRules() const {
  return run("rtr", "nft list chain inet filter prerouting_miniupnpd").text;
}

}  // namespace tavlin::testing
