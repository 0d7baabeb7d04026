// The router exchanges over a real LAN interface: each test runs in a network namespace of its
// own holding a veth pair, "lan0" (this computer, 10.77.0.2/24) and "gw0" (the router,
// 10.77.0.1/24, plus 10.77.0.3 for a second sender and 5.5.5.5 as a public STUN server). The
// router's side is played by sockets in the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/unique_fd.h"
#include "net/http_server.h"
#include "netns.h"
#include "router/errors.h"
#include "router/igd.h"
#include "router/natpmp.h"
#include "router/pinned_http.h"
#include "router/policy.h"
#include "router/ssdp.h"
#include "router/stun.h"

namespace tavlin::router {
namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;

const std::string kSetup =
    "ip link set lo up && ip link add lan0 type veth peer name gw0 && "
    "ip addr add 10.77.0.2/24 dev lan0 && ip addr add 10.77.0.1/24 dev gw0 && ip addr add 10.77.0.3/24 dev gw0 && "
    "ip addr add 5.5.5.5/32 dev gw0 && "
    // Both ends live in one namespace: a packet from lan0 arrives at gw0 with a local source.
    "sysctl -qw net.ipv4.conf.all.accept_local=1 net.ipv4.conf.gw0.accept_local=1 net.ipv4.conf.lan0.accept_local=1 "
    "net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.gw0.rp_filter=0 net.ipv4.conf.lan0.rp_filter=0 && "
    "ip link set lan0 up && ip link set gw0 up";

// Dereferences the result unchecked, so pass nothing but literals that parse.
address::IP ip(const char* text) { return *address::IP::parse(text); }

// What went wrong inside the namespace, reported back as text.
struct Checks {
  // Empty means that everything passed, which is why the tests compare the result of run with "".
  std::string failures;
  // Does not stop the body, so one run can report several failures, one per line. A check that
  // guards a later dereference needs its own return.
  void expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

// Must be called inside the namespace, as it looks up the interface that exists there at that
// moment. If none is found the Nic stays empty, which the first test checks by name.
Home labHome(uint16_t internal = 14533, uint16_t external = 443) {
  const auto nic = interfaceFor(ip("10.77.0.2"), ip("10.77.0.1"));
  return Home{ip("10.77.0.2"), ip("10.77.0.1"), internal, external, nic.value_or(Nic{})};
}

// The result of inet_pton is not looked at, so the address has to be valid dotted IPv4; the port
// is given in host order.
sockaddr_in endpoint(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// Port 0 lets the kernel choose one. If the bind fails, the result is an empty descriptor.
UniqueFd udpSocket(const char* address, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = endpoint(address, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  return fd;
}

// A UDP service on the router's side. `answer` gives, for each datagram, the replies to send
// back, each from the service's own socket or from `other` when it names a second address.
class UdpPeer {
 public:
  struct Reply {
    std::string bytes;
    bool fromOther = false;
  };
  using Answer = std::function<std::vector<Reply>(std::string_view request)>;

  UdpPeer(const char* address, uint16_t port, Answer answer, bool ssdpGroup = false)
      : fd_(udpSocket(ssdpGroup ? "0.0.0.0" : address, port)), other_(udpSocket("10.77.0.3", 0)), answer_(std::move(answer)) {
    if (ssdpGroup) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_BINDTODEVICE, "gw0", 3);
      ip_mreqn join{};
      inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
      // Joins on gw0 by index, so that the membership does not depend on which interface the
      // routing table would pick.
      join.imr_ifindex = static_cast<int>(if_nametoindex("gw0"));
      ::setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
      // The wildcard socket would leave the source address of replies to routing. This second one
      // fixes it to the peer's address, on a port the kernel chooses, so the replies visibly come
      // from the gateway.
      own_ = UniqueFd(udpSocket(address, 0).release());
    }
    // Started last, when every socket and the group membership are ready; a request sent right
    // after construction waits in the socket buffer.
    thread_ = std::thread([this] { run(); });
  }
  // The thread notices the flag after at most one 20 ms poll, plus any answer in progress. Joining
  // here, before the members go, keeps the sockets and the callback alive while it still uses
  // them.
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
  }
  int received() const { return received_; }
  // Returns a copy made under the lock, since the service thread may be appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Runs on the peer's own thread, and so does answer_. State that an answer shares with the test
  // must therefore be atomic or locked.
  void run() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // A timeout or an error leads back to the stop check. Without the timeout, a peer that hears
      // nothing could never be joined.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[16384];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      ++received_;
      const std::string_view request(buffer, static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        // Stores a copy, because request is a view of a buffer that the next round reuses. The
        // lock ends before answer_ runs.
        requests_.emplace_back(request);
      }
      // Replies leave in the order given, and an empty list is how a peer stays silent.
      for (const Reply& reply : answer_(request)) {
        // The other address wins if asked for, then own_ when it is open, which is the case for
        // SSDP peers, and otherwise the socket that received the request.
        const int out = reply.fromOther ? other_.get() : own_ ? own_.get() : fd_.get();
        ::sendto(out, reply.bytes.data(), reply.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
      }
    }
  }

  // own_ stays empty for ordinary peers, whose listening socket already has the right source
  // address.
  UniqueFd fd_, other_, own_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// An HTTP server on the router's address.
class HttpPeer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: the connection waits in the backlog.
  explicit HttpPeer(net::HttpHandler handler, uint16_t port = 5000) : server_(net::HttpServerOptions{}, std::move(handler)) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = endpoint("10.77.0.1", port);
    ok_ = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 16) == 0;
    // release passes the descriptor on to the thread; otherwise the local UniqueFd would close it
    // at the end of the constructor.
    thread_ = std::thread([this, fd = fd.release()] { server_.serve(fd); });
  }
  // The join needs serve to return, so the server has to be closed first.
  ~HttpPeer() {
    server_.close();
    thread_.join();
  }
  bool ok() const { return ok_; }

 private:
  net::HttpServer server_;
  bool ok_ = false;
  std::thread thread_;
};

// Runs a test body inside a fresh lab and returns its failures as text. Peers, labHome and the
// exchanges all belong in the body, since the addresses do not exist outside. A lab that cannot be
// set up also yields text, so the test fails instead of passing without having run.
std::string run(const std::function<void(Checks&)>& body) {
  const auto report = testing::inNewNetworkNamespace(kSetup, [&] {
    Checks checks;
    body(checks);
    return checks.failures;
  });
  return report.value_or("the lab's network namespace could not be made\n");
}

double secondsSince(Clock_::time_point start) { return std::chrono::duration<double>(Clock_::now() - start).count(); }

TEST(LanLab, NatPmpExchangeRetriesThreeTimesThenGivesUp) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              c.expect(home.nic.name == "lan0", "the lab's LAN interface was not found");
              UdpPeer silent("10.77.0.1", 5351, [](std::string_view) { return std::vector<UdpPeer::Reply>{}; });
              const auto start = Clock_::now();
              // The length is given because the request consists of zero bytes; without it the
              // string would end at the first one and be empty.
              auto answer = udpPMP(home)(Context::background(), std::string("\0\0", 2));
              const double took = secondsSince(start);
              c.expect(!answer && answer.error() == ErrNoNATPMPResponse, "a silent router: no ErrNoNATPMPResponse");
              c.expect(silent.received() == 3, "sends: " + std::to_string(silent.received()));
              // NAT-PMP starts with a wait of 250 ms and doubles it, so three sends take 0.25 +
              // 0.5 + 1 = 1.75 s. The bounds leave room for early timers and a busy machine.
              c.expect(took >= 1.7 && took < 2.5, "waited " + std::to_string(took) + " s, not 1.75 s");

              // Through openPMP the caller sees the sentinel with the reason as text.
              auto lease = openPMP(Context::background(), home, udpPMP(home));
              c.expect(!lease && is(lease.error(), ErrAutomaticUnavailable) &&
                           lease.error().message() ==
                               "router automatic port configuration is unavailable: no usable NAT-PMP response from the default router",
                       "openPMP without answers: " + (lease ? std::string("a lease") : lease.error().message()));
            }),
            "");
}

TEST(LanLab, NatPmpExchangeTakesALateAnswerAndEndsOnCancel) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              std::atomic<int> seen{0};
              // 8 + 4 + 30 = 42 bytes, ten more than the 32 that are kept, so the comparison with
              // the first 32 shows where the cut falls.
              const std::string answer = std::string("\0\x80\0\0\0\0\0\x07", 8) + "\x5d\xb8\xd8\x22" + std::string(30, 'x');
              // Silent to the first request and answering the second, so the exchange must send
              // again to get anything.
              UdpPeer late("10.77.0.1", 5351, [&](std::string_view) {
                return ++seen == 2 ? std::vector<UdpPeer::Reply>{{answer}} : std::vector<UdpPeer::Reply>{};
              });
              auto got = udpPMP(home)(Context::background(), std::string("\0\0", 2));
              c.expect(got && *got == answer.substr(0, 32), "the second attempt's answer, cut to 32 bytes, was not taken");

              auto [context, cancel] = withCancel(Context::background());
              // Cancelling at 0.3 s falls into the second wait, which runs from 0.25 to 0.75 s.
              // Ending before 0.6 s therefore proves that the wait itself was interrupted, not
              // just that no third request followed.
              std::thread canceller([cancel = cancel] {
                std::this_thread::sleep_for(300ms);
                cancel();
              });
              const auto start = Clock_::now();
              // No peer listens on 5352, so no answer can end the exchange before the
              // cancellation.
              auto ended = udpPMP(home, 5352)(context, std::string("\0\0", 2));
              canceller.join();
              c.expect(!ended && ended.error() == ErrCanceled, "a cancelled exchange did not report the cancellation");
              c.expect(secondsSince(start) < 0.6, "the cancelled exchange went on waiting");
            }),
            "");
}

TEST(LanLab, ExchangesStopWhenTheLANChanged) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              c.expect(std::system("ip addr del 10.77.0.2/24 dev lan0 && ip addr add 10.77.0.2/24 dev gw0") == 0,
                       "could not move the address");
              UdpPeer router("10.77.0.1", 5351, [](std::string_view) { return std::vector<UdpPeer::Reply>{}; });
              auto answer = udpPMP(home)(Context::background(), std::string("\0\0", 2));
              c.expect(!answer && answer.error().message() == "physical LAN interface changed; recheck the default route",
                       "the moved LAN was not noticed");
              // Checked at the receiving end: the error alone would not show that it came before
              // the send.
              c.expect(router.received() == 0, "a request went out on the changed LAN");
              // No HTTP server runs here, so this exact message, instead of a failed connection,
              // shows that the LAN was checked first.
              auto fetched = pinnedFetch(Context::background(), home, {.url = "http://10.77.0.1:5000/rootDesc.xml"});
              c.expect(!fetched && fetched.error().message() == "physical LAN interface changed; recheck the default route",
                       "HTTP to the router went out on the changed LAN");
            }),
            "");
}

// The ST line names none of the targets that the tests expect to be searched for, yet the tests
// count on these answers being accepted: what matters is the sender and the LOCATION.
std::string ssdpAnswer(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: " + location + "\r\n\r\n";
}

TEST(LanLab, SsdpBelievesOnlyTheGatewayAndKeepsEachLocationOnce) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              std::atomic<int> searches{0};
              UdpPeer responder(
                  "10.77.0.1", 1900,
                  [&](std::string_view request) {
                    std::vector<UdpPeer::Reply> replies;
                    // Answers the first well-formed search and no other. The counter comes last in
                    // the condition, so a malformed request does not use up that one answer; the
                    // peer still records every request.
                    if (!request.starts_with("M-SEARCH * HTTP/1.1\r\n") || request.find("MX: 1\r\n") == std::string::npos ||
                        ++searches != 1) {
                      return replies;
                    }
                    replies.push_back({ssdpAnswer("http://10.77.0.1:5000/a.xml")});
                    replies.push_back({ssdpAnswer("http://10.77.0.1:5000/a.xml")});  // the same again
                    replies.push_back({ssdpAnswer("http://10.77.0.3:5000/evil.xml"), true});  // another sender
                    replies.push_back({ssdpAnswer("http://10.77.0.1:5000/b.xml"), true});     // right URL, wrong sender
                    replies.push_back({ssdpAnswer("http://10.77.0.1:5000/" + std::string(8192, 'x'))});  // fills the buffer
                    // Three more from the right sender: a URL with user information, one naming
                    // another host, and a good one. The last repeats the b.xml that came from the
                    // wrong sender, so a refused answer must not mark its location as already
                    // seen.
                    replies.push_back({ssdpAnswer("http://user@10.77.0.1:5000/c.xml")});
                    replies.push_back({ssdpAnswer("http://10.77.0.7:5000/d.xml")});
                    replies.push_back({ssdpAnswer("http://10.77.0.1:5000/b.xml")});
                    return replies;
                  },
                  true);
              const auto start = Clock_::now();
              auto found = locations(Context::background(), home);
              // Two of the eight replies survive, in order of arrival.
              c.expect(found && *found == std::vector<std::string>{"http://10.77.0.1:5000/a.xml", "http://10.77.0.1:5000/b.xml"},
                       "locations: " + (found ? std::to_string(found->size()) : found.error().message()));
              // Two locations are fewer than the limit of four, so the search has to last its full
              // time.
              c.expect(secondsSince(start) >= 1.4, "discovery did not wait its 1.5 s for more answers");
              const auto requests = responder.requests();
              c.expect(requests.size() == 4, "searches sent: " + std::to_string(requests.size()));
              // The order matters as well as the set: request i must contain target i.
              const char* targets[] = {"InternetGatewayDevice:1", "InternetGatewayDevice:2", "WANIPConnection:1", "WANPPPConnection:1"};
              for (size_t i = 0; i < requests.size() && i < 4; ++i) {
                c.expect(requests[i].find(targets[i]) != std::string::npos, "search " + std::to_string(i) + " out of order");
              }
            }),
            "");
}

TEST(LanLab, SsdpStopsAtFourLocationsAndReportsSilence) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              // Runs before any responder exists, so this covers plain silence after the full
              // wait.
              auto nobody = locations(Context::background(), home);
              c.expect(!nobody && nobody.error().message() == "no UPnP IGD response from the selected gateway",
                       "silence: " + (nobody ? std::string("locations") : nobody.error().message()));
              std::atomic<int> n{0};
              UdpPeer chatty("10.77.0.1", 1900,
                             [&](std::string_view) {
                               std::vector<UdpPeer::Reply> replies;
                               for (int i = 0; i < 3; ++i) {
                                 // The running number makes every location new, so duplicates
                                 // cannot keep the count down. Two answered searches already offer
                                 // six, and the list must stop at four.
                                 replies.push_back({ssdpAnswer("http://10.77.0.1:5000/" + std::to_string(n++) + ".xml")});
                               }
                               return replies;
                             },
                             true);
              const auto start = Clock_::now();
              auto found = locations(Context::background(), home);
              c.expect(found && found->size() == 4, "not four locations");
              // Well below the 1.5 s that discovery takes when it finds fewer than four.
              c.expect(secondsSince(start) < 1.0, "discovery waited on after the fourth location");
            }),
            "");
}

TEST(LanLab, PinnedHttpKeepsItsLimits) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              std::atomic<bool> fromLan{false};
              HttpPeer router([&](const net::HttpRequest& r) {
                net::HttpResponse response;
                // Written on the server's side and read by the test, hence atomic. It shows that
                // the client bound its connection to the LAN address.
                fromLan = r.peerAddress == "10.77.0.2";
                if (r.target == "/large") response.body = std::string(kMaxRouterBody + 1000, 'x');
                // The value alone is as long as the whole head may be, so the status line and the
                // header name push it over the limit.
                if (r.target == "/head") response.headers.add("X-Big", std::string(kMaxRouterHead, 'h'));
                if (r.target == "/redirect") {
                  response.status = 302;
                  response.headers.add("Location", "http://10.77.0.1:5000/elsewhere");
                }
                // Half a second longer than the client's 2 s limit. A client that waited for this
                // head would need at least 2.5 s, and the check below asks for less than 2.4 s.
                if (r.target == "/slow") std::this_thread::sleep_for(2500ms);
                return response;
              });
              c.expect(router.ok(), "the router's HTTP server did not start");
              auto large = pinnedFetch(Context::background(), home, {.url = "http://10.77.0.1:5000/large"});
              // Too long a body is cut and flagged, while too long a head, tested next, fails the
              // whole fetch. Callers must look at bodyTruncated before they use the body.
              c.expect(large && large->bodyTruncated && large->body.size() == kMaxRouterBody, "the body was not cut at 256 KiB");
              c.expect(fromLan, "the request did not come from the LAN address");
              auto head = pinnedFetch(Context::background(), home, {.url = "http://10.77.0.1:5000/head"});
              c.expect(!head, "a head over 32 KiB was taken");
              auto redirect = pinnedFetch(Context::background(), home, {.url = "http://10.77.0.1:5000/redirect"});
              // The 302 itself is handed to the caller, so a router cannot send the client on to
              // another URL.
              c.expect(redirect && redirect->status == 302, "a redirect was followed");
              const auto start = Clock_::now();
              auto slow = pinnedFetch(Context::background(), home, {.url = "http://10.77.0.1:5000/slow"});
              c.expect(!slow && is(slow.error(), net::ErrClientTimeout) && secondsSince(start) < 2.4,
                       "a head later than 2 s was waited for");
              // Another host on the same LAN, user information, and a fragment. The same message
              // for each shows that the URL was refused, not that a connection failed.
              for (const char* url : {"http://10.77.0.3:5000/", "http://user@10.77.0.1:5000/", "http://10.77.0.1:5000/#x"}) {
                auto refused = pinnedFetch(Context::background(), home, {.url = url});
                c.expect(!refused && refused.error().message() == "gateway reported an external service URL",
                         std::string("not refused: ") + url);
              }
            }),
            "");
}

// The extra text comes after the service, so even an oversized document has a usable entry near
// its start. Without urlBase the element is left out, and the relative /ctl is resolved against
// the location the document came from.
std::string description(const std::string& extra = "", const std::string& urlBase = "") {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" +
         (urlBase.empty() ? "" : "<URLBase>" + urlBase + "</URLBase>") +
         "<device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<controlURL>/ctl</controlURL></service></serviceList></device>" +
         extra + "</root>";
}

std::string soapExternalAddress(const std::string& address) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
         "<NewExternalIPAddress>" +
         address + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

// A router whose SSDP names /big.xml (over 256 KiB), /foreign.xml (URL base elsewhere) and,
// unless `withGood` is false, /good.xml in this order, and whose control URL reports `wanAddress`.
struct DescribedRouter {
  // Takes the address as text, so that a test can let the router report one that is not public.
  explicit DescribedRouter(std::string wanAddress, bool withGood = true)
      : ssdp("10.77.0.1", 1900,
             [withGood](std::string_view) {
               // Sent in reply to every search, so the same locations arrive several times and
               // discovery has to merge them.
               std::vector<UdpPeer::Reply> replies{{ssdpAnswer("http://10.77.0.1:5000/big.xml")},
                                                   {ssdpAnswer("http://10.77.0.1:5000/foreign.xml")}};
               if (withGood) replies.push_back({ssdpAnswer("http://10.77.0.1:5000/good.xml")});
               return replies;
             },
             true),
        http([this, wanAddress](const net::HttpRequest& r) {
          // Guards fetched, which the server's side fills while the test may read it.
          std::lock_guard lock(mu);
          fetched.push_back(r.method + " " + r.target);
          net::HttpResponse response;
          // 256 KiB of padding plus the markup exceeds the limit. The service entry lies within
          // the part that is kept, so skipping this description has to rest on the truncation
          // flag.
          if (r.target == "/big.xml") response.body = description(std::string(kMaxRouterBody, ' '));
          if (r.target == "/foreign.xml") response.body = description("", "http://10.77.0.3:5000/");
          if (r.target == "/good.xml") response.body = description();
          if (r.target == "/ctl") response.body = soapExternalAddress(wanAddress);
          return response;
        }) {}
  // mu and fetched are declared before the peers because the HTTP handler uses them. Members are
  // destroyed in reverse order, so the peers' threads have ended by the time these go.
  std::mutex mu;
  std::vector<std::string> fetched;
  UdpPeer ssdp;
  HttpPeer http;
};

TEST(LanLab, DiscoverySkipsOversizedAndForeignDescriptions) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              DescribedRouter router("93.184.216.34");
              auto client = discoverIGD(Context::background(), home);
              c.expect(client.has_value(), "no control endpoint: " + (client ? "" : client.error().message()));
              // The failure is already noted; going on would dereference an empty result.
              if (!client) return;
              auto address = igdAddress(Context::background(), **client);
              c.expect(address && address->text() == "93.184.216.34", "the public address was not read");
              std::lock_guard lock(router.mu);
              // The single POST comes from igdAddress, as discovery itself just fetches
              // descriptions. Nothing is posted on account of the two rejected ones.
              c.expect(router.fetched == std::vector<std::string>{"GET /big.xml", "GET /foreign.xml", "GET /good.xml",
                                                                  "POST /ctl"},
                       "the descriptions were not tried in order");
            }),
            "");
}

TEST(LanLab, DiscoveryWithoutAUsableDescriptionFails) {
  EXPECT_EQ(run([](Checks& c) {
              // Both remaining descriptions can be fetched but not used, so the message differs
              // from the one for a gateway that never answered the search.
              DescribedRouter router("93.184.216.34", false);
              auto client = discoverIGD(Context::background(), labHome());
              c.expect(!client && client.error().message() == "gateway has no usable UPnP WAN control endpoint",
                       "without a usable description: " + (client ? std::string("an endpoint") : client.error().message()));
            }),
            "");
}

// Builds a 32-byte binding response: a 20-byte header, whose bytes 4 to 19 are copied from the
// request so that cookie and transaction ID match, then one 12-byte attribute with the address.
// The request must have its full 20 bytes.
std::string stunAnswer(std::string_view request, std::array<uint8_t, 4> mapped) {
  std::string a = std::string("\x01\x01\x00\x0c", 4) + std::string(request.substr(4, 16));
  const uint32_t x = (uint32_t(mapped[0]) << 24 | uint32_t(mapped[1]) << 16 | uint32_t(mapped[2]) << 8 | mapped[3]) ^ 0x2112A442;
  a += std::string("\x00\x20\x00\x08\x00\x01\xbe\xef", 8);
  for (int shift = 24; shift >= 0; shift -= 8) a += static_cast<char>((x >> shift) & 0xff);
  return a;
}

TEST(LanLab, StunBindingIgnoresBadAnswersAndRetriesOnce) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              UdpPeer server("5.5.5.5", 3478, [](std::string_view request) {
                std::string otherId = stunAnswer(request, {93, 184, 216, 34});
                // Byte 8 is the first of the transaction ID, after four bytes of type and length
                // and four of cookie. One flipped bit makes this the answer to some other request.
                otherId[8] ^= 1;
                // The good answer comes last, after one with a foreign ID and one with a private
                // address. The client must pass over both and go on listening.
                return std::vector<UdpPeer::Reply>{{otherId}, {stunAnswer(request, {192, 168, 1, 5})},
                                                   {stunAnswer(request, {93, 184, 216, 34})}};
              });
              auto mapped = stunBinding(Context::background(), home.lan, home.nic, {ip("5.5.5.5"), 3478});
              c.expect(mapped && mapped->text() == "93.184.216.34",
                       "binding: " + (mapped ? mapped->text() : mapped.error().message()));

              // A separate port keeps this silent server apart from the first, which is still
              // running on 3478.
              UdpPeer silent("5.5.5.5", 3479, [](std::string_view) { return std::vector<UdpPeer::Reply>{}; });
              const auto start = Clock_::now();
              auto none = stunBinding(Context::background(), home.lan, home.nic, {ip("5.5.5.5"), 3479});
              const double took = secondsSince(start);
              c.expect(!none && none.error().message() == "no valid STUN binding response", "a silent server gave an answer");
              c.expect(silent.received() == 2, "sends: " + std::to_string(silent.received()));
              const auto requests = silent.requests();
              // A bare 20-byte header, sent twice unchanged, so a late answer to the first send
              // would still match after the retry.
              c.expect(requests.size() == 2 && requests[0] == requests[1] && requests[0].size() == 20,
                       "the retry did not resend the same transaction");
              c.expect(took >= 1.45 && took < 2.0, "waited " + std::to_string(took) + " s, not 1.5 s");
            }),
            "");
}

TEST(LanLab, PublicAddressFallsFromSilentStunPastAReservedUPnPAnswerToNatPmp) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              UdpPeer stun("5.5.5.5", 3478, [](std::string_view) { return std::vector<UdpPeer::Reply>{}; });
              // An address from a documentation range: UPnP works and answers, but the result is
              // not public, so discovery must move on instead of returning it.
              DescribedRouter upnp("203.0.113.7");
              // A fixed 12-byte answer whose last four bytes are 93, 184, 216 and 34, the address
              // expected below.
              UdpPeer pmp("10.77.0.1", 5351, [](std::string_view) {
                return std::vector<UdpPeer::Reply>{{std::string("\0\x80\0\0\0\0\0\x07\x5d\xb8\xd8\x22", 12)}};
              });
              Peers peers;
              peers.stun = {{"5.5.5.5", 3478}, {"10.0.0.1", 19302}};  // the second resolves to a private address only
              const auto start = Clock_::now();
              auto address = DiscoverPublicIP(Context::background(), home.lan, home.gateway, peers);
              c.expect(address && address->text() == "93.184.216.34",
                       "address: " + (address ? address->text() : address.error().message()));
              c.expect(stun.received() == 2, "STUN sends: " + std::to_string(stun.received()));
              // The first request is answered at once, so there is no retry.
              c.expect(pmp.received() == 1, "NAT-PMP requests: " + std::to_string(pmp.received()));
              // About 1.5 s go to the silent STUN server and 1.5 s to SSDP, whose three locations
              // stay below the four that would end it early. The rest is margin.
              c.expect(secondsSince(start) < 5.0, "took " + std::to_string(secondsSince(start)) + " s");
            }),
            "");
}

TEST(LanLab, PublicAddressUnknownWhenNothingAnswers) {
  EXPECT_EQ(run([](Checks& c) {
              const Home home = labHome();
              Peers peers;
              // The address exists in the lab but no socket listens there, and no UPnP or NAT-PMP
              // peer runs either. After every source has failed, the caller gets one general
              // message, not the error of the last source tried.
              peers.stun = {{"5.5.5.5", 3478}};
              auto address = DiscoverPublicIP(Context::background(), home.lan, home.gateway, peers);
              c.expect(!address && address.error().message() == kPublicIPUnknown,
                       "silence: " + (address ? address->text() : address.error().message()));
            }),
            "");
}

}  // namespace
}  // namespace tavlin::router
