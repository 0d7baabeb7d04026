/*
 * Runs the whole pipeline against a fake network whose clock moves only when a test moves it, so
 * limits of minutes are tested at their real values in little real time. Connection starts run on
 * a thread of its own; the test sets up the FakeNetwork, waits until serving begins or the run
 * ends, and then advances the clock, ends the server or stops the connection. What happened is
 * read back from the network's records: the calls, the user's messages, the time budgets, the
 * releases and the final error.
 */
#include "connection/pipeline.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connection/fake_operations.h"
#include "connection/router_setup_error.h"
#include "router/errors.h"

namespace tavlin::connection {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;
using testing::ip;

// Copies of the pipeline's texts, written out here on purpose of comparison: changing a message
// there without changing it here fails the tests.
const char* const kDetecting = "현재 네트워크의 공인 IPv4를 확인하고 있습니다.";
const char* const kFirewall = "운영체제 방화벽에서 HTTPS 수신을 준비하고 있습니다.";
const char* const kProbing = "공유기 설정을 바꾸기 전에 현재 공인 주소로 이 컴퓨터에 연결을 시도하고 있습니다.";
const char* const kMapping = "기존 경로를 확인하지 못해 공유기에 HTTPS 포트 전달을 자동으로 요청하고 있습니다.";
const char* const kCertificate = "원본 컴퓨터의 HTTPS 주소와 인증서를 준비하고 있습니다.";
const char* const kRecheckFailed = "직접 연결 상태를 다시 확인한 뒤 시작하세요. (";

// One connection on a thread of its own, on the fake network's manual clock.
class Connection {
 public:
  // The network is held by reference and used from the other thread, so it has to be declared
  // before the Connection and outlive it. The cancelable context has its initializer below and
  // therefore exists before the thread starts.
  Connection(FakeNetwork& network, std::string host = "") : network_(network) {
    result_ = std::async(std::launch::async, [this, host = std::move(host)] {
      return run(cancelable_.context, host, network_.operations(), network_.progress());
    });
  }
  // Cancels first, since a connection that is still serving would otherwise keep the wait from
  // ending. The future is no longer valid once result() has taken its value, hence the check.
  ~Connection() {
    cancelable_.cancel();
    if (result_.valid()) result_.wait();
  }
  // The result once the pipeline ends by itself.
  Error result() {
    // Ten seconds of real time, not of the fake clock. A pipeline that hangs is reported as a
    // failure and then cancelled, so that the get below can return.
    if (result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the connection did not end";
      cancelable_.cancel();
    }
    // Taking the value empties the future, so result() or stop() can be used once per connection,
    // and ended() not after them.
    return result_.get();
  }
  Error stop() {
    cancelable_.cancel();
    return result();
  }
  bool ended() { return result_.wait_for(0s) == std::future_status::ready; }
  void serving() { ASSERT_TRUE(network_.serving->waitServing()); }
  // Moves the clock once the connection waits for its next event, and waits until it has dealt
  // with what came due (it waits again, or it ended).
  void advance(Clock::duration by) {
    // The loop computes its due times from the current clock. Moving the clock before the loop has
    // gone to wait could let it start counting from the later time, and the expected moments would
    // shift.
    settle();
    network_.clock.advance(by);
    settle();
  }
  void settle() {
    // Polls for up to 2000 times 5 ms, about ten seconds of real time. A connection that has ended
    // will not wait on the clock again, so that ends the polling too.
    for (int i = 0; i < 2000 && !network_.clock.waiting() && !ended(); ++i) std::this_thread::sleep_for(5ms);
  }

 private:
  FakeNetwork& network_;
  CancelableContext cancelable_ = withCancel(Context::background());
  std::future<Error> result_;
};

// The full path with neither a host nor an existing rule: discovery, a probe that does not get
// through, a mapping, and the origin under the discovered address.
TEST(Pipeline, BehindARouterWithoutARouteMapsThePortAndBecomesReady) {
  FakeNetwork network;
  Connection connection(network);
  connection.serving();
  // Serving alone does not make the connection ready; it takes a Ready call that succeeds, and the
  // first one comes with the poll at 2 s.
  EXPECT_EQ(network.readies(), 0);
  network.serving->allowReady(true);
  connection.advance(2s);
  EXPECT_EQ(network.readies(), 1);
  EXPECT_EQ(network.readyHost, "11.22.33.7");
  const Error stopped = connection.stop();
  EXPECT_TRUE(isCancellation(stopped)) << stopped.message();

  EXPECT_EQ(network.steps, (std::vector<std::string>{kDetecting, kFirewall, kProbing, kMapping, kCertificate}));
  // The order matters as much as the content: the port is open and let through the firewall before
  // the probe, and the probe comes before the router is asked. With no host given, the address
  // serves as both the server name and the target.
  EXPECT_EQ(network.callsSoFar(),
            (std::vector<std::string>{"check", "route", "discover", "listen 192.168.0.10:14533", "firewall 192.168.0.10 eth0 14533",
                                      "probe 192.168.0.10 11.22.33.7 11.22.33.7", "map 443->14533", "runtime 11.22.33.7"}));
  // Both released after the stop, each with its own budget and not cut short by it.
  ASSERT_TRUE(network.lease->closed());
  EXPECT_FALSE(network.lease->closed()->cancelled);
  // The clock does not move during the cleanup, so the whole limit is still there when the release
  // looks at it. The lease and the firewall rule do not share a budget.
  EXPECT_EQ(network.lease->closed()->budget, Clock::duration(6s));
  ASSERT_TRUE(network.firewallClosed);
  EXPECT_FALSE(network.firewallClosed->cancelled);
  EXPECT_EQ(network.firewallClosed->budget, Clock::duration(120s));
}

// Word from the origin that a certificate is in place is checked at once instead of at the next
// 2 s poll, which otherwise held every start back by up to two seconds.
TEST(Pipeline, ACertificatePutInPlaceIsCheckedAtOnce) {
  FakeNetwork network;
  Connection connection(network);
  connection.serving();
  // At 1 s the first poll is still a second away, so a Ready call now can only come from the
  // installation.
  connection.advance(1s);
  network.serving->installCertificate();
  // Waits in real time for the other thread while the fake clock stands still at 1 s.
  for (int i = 0; i < 1000 && network.readies() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(network.readies(), 1);
  EXPECT_EQ(network.serving->readyCalls(), 1) << "checked once, at 1 s, without the clock moving";
  // Reaches 2 s, where the first poll was planned. The check at 1 s moved the next tick to 61 s,
  // so the count stays at one.
  connection.advance(1s);
  EXPECT_EQ(network.serving->readyCalls(), 1) << "no more checks at the old 2 s tick once ready";
}

TEST(Pipeline, AnExistingForwardingRuleFoundByTheProbeAsksTheRouterNothing) {
  FakeNetwork network;
  network.probeReaches = true;
  // The name resolves to the same address that discovery finds, so the host passes its check and
  // that address becomes the probe's target.
  network.dns["music.example.com."] = std::vector<address::IP>{ip("11.22.33.7")};
  Connection connection(network, "music.example.com");
  connection.serving();
  connection.stop();
  const auto calls = network.callsSoFar();
  // With the probe getting through, connectLAN returns before the mapping, so there is also no
  // lease to renew or close.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "map 443->14533"), 0);
  // The name the user entered is the probe's server name and the origin's.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "probe 192.168.0.10 music.example.com 11.22.33.7"), calls.end());
  EXPECT_EQ(calls.back(), "runtime music.example.com");
  EXPECT_EQ(network.steps, (std::vector<std::string>{kDetecting, kFirewall, kProbing, kCertificate}));
  EXPECT_FALSE(network.lease);
}

TEST(Pipeline, APublicAddressOnThisComputerListensOn443WithoutRouter) {
  FakeNetwork network;
  // This address counts as public, so the pipeline takes its branch without discovery, probe or
  // mapping, and the external port 443 is the listen port itself.
  network.route = {ip("44.55.66.20"), ip("44.55.66.1"), "eth0"};
  Connection connection(network);
  connection.serving();
  network.serving->allowReady(true);
  connection.advance(2s);
  EXPECT_EQ(network.readies(), 1);
  connection.stop();
  EXPECT_EQ(network.callsSoFar(), (std::vector<std::string>{"check", "route", "listen 44.55.66.20:443",
                                                            "firewall 44.55.66.20 eth0 443", "runtime 44.55.66.20"}));
  // The detecting message belongs to the branch behind a router, so the firewall message comes
  // first here.
  EXPECT_EQ(network.steps, (std::vector<std::string>{kFirewall, kCertificate}));
  EXPECT_EQ(network.readyHost, "44.55.66.20");
}

// One row for each way to fail before the server starts. The message must match in full, and guide
// says whether the error must also carry the route for the router setup guide.
TEST(Pipeline, HowAConnectionEndsBeforeServing) {
  struct Case {
    const char* name;
    std::function<void(FakeNetwork&)> arrange;
    std::string host;
    std::string message;
    bool guide = false;
  };
  const std::vector<Case> cases = {
      {"existing_navidrome_silent", [](FakeNetwork& n) { n.checkError = newError("connection refused"); }, "",
       "이 컴퓨터의 127.0.0.1:4533에서 Navidrome 응답을 확인할 수 없습니다. Navidrome을 실행하거나 음악 폴더를 선택하세요."},
      {"folder_server_silent",
       [](FakeNetwork& n) {
         // With a folder chosen, the cause is kept in the message; in the row above, without a
         // folder, the cause is dropped in favour of a fixed text.
         n.checkError = newError("음악 폴더를 찾을 수 없습니다.");
         n.folderChosen = true;
       },
       "", "음악 폴더 서버를 시작할 수 없습니다: 음악 폴더를 찾을 수 없습니다."},
      {"listen_refused", [](FakeNetwork& n) { n.listenFails = true; }, "",
       "이 컴퓨터의 TCP 14533 수신을 시작할 수 없습니다. 수신 권한과 포트를 사용하는 다른 앱을 확인하세요."},
      {"literal_differs", [](FakeNetwork&) {}, "44.55.66.99", "입력한 IP와 공유기의 공인 IP가 다릅니다."},
      {"port_reserved", [](FakeNetwork& n) { n.mapError = router::ErrPortReserved; }, "",
       "외부 TCP 443을 이미 다른 서비스가 사용하고 있습니다. 공유기에서 기존 서비스의 사용 여부를 확인하세요."},
      {"carrier_grade_nat", [](FakeNetwork& n) { n.mapError = router::ErrNoPublicIPv4; }, "",
       "공유기의 WAN 주소가 공인 IPv4가 아닙니다. 상위 공유기의 네트워크 설정을 확인하거나 통신사에 공인 IPv4를 요청하세요."},
      {"no_router_protocol_nothing_known",
       [](FakeNetwork& n) {
         // Both sources of an address have to fail here. With either a host or a discovered
         // address, the same mapping error would let the connection go on, as the deadline test
         // below shows.
         n.mapError = router::ErrAutomaticUnavailable;
         n.discovered = fail(newError("no STUN answer"));
       },
       "",
       "공인 IPv4 조회와 자동 포트 전달에 실패했습니다. 공유기 WAN에서 공인 IPv4를 확인한 뒤 주소를 입력하고 다시 시도하세요.", true},
      {"router_fault", [](FakeNetwork& n) { n.mapError = newError("igd: SOAP fault 501"); }, "",
       "공유기의 자동 설정 결과를 확인할 수 없습니다. 네트워크와 공유기 상태를 확인한 뒤 다시 시도하세요. (igd: SOAP fault 501)"},
      {"lease_address_differs", [](FakeNetwork& n) { n.leaseAddress = ip("44.55.66.66"); }, "",
       "공유기의 WAN 주소와 인터넷에서 확인한 주소를 대조하세요. 상위 공유기나 VPN 경로가 있는지 확인하세요."},
  };
  for (const Case& c : cases) {
    FakeNetwork network;
    c.arrange(network);
    Connection connection(network, c.host);
    // These connections end by themselves; the test neither stops them nor moves the clock.
    const Error err = connection.result();
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_EQ(as<RouterSetupError>(err) != nullptr, c.guide) << c.name;
    if (c.guide) {
      EXPECT_EQ(as<RouterSetupError>(err)->route(), network.route) << c.name;
    }
    // A lease that was made is given back whatever the failure.
    if (network.lease) {
      // The lease whose address differs is the case in point: it is refused after it was made, and
      // must be closed all the same.
      EXPECT_TRUE(network.lease->closed()) << c.name;
    }
  }
}

TEST(Pipeline, WithoutMappingButWithAnAddressItGoesOnAndTheDeadlineShowsTheGuide) {
  FakeNetwork network;
  // The router offers no mapping, but discovery still finds an address, so the pipeline goes on in
  // the hope of a rule that already exists.
  network.mapError = router::ErrAutomaticUnavailable;
  Connection connection(network);
  connection.serving();
  // The certificate deadline at its real value: 240 s, polled every 2 s until then.
  for (int second = 0; second < 238; second += 2) connection.advance(2s);
  EXPECT_FALSE(connection.ended()) << "ended before 240 s";
  connection.advance(2s);
  const Error err = connection.result();
  ASSERT_NE(as<RouterSetupError>(err), nullptr) << err.message();
  EXPECT_EQ(err.message(),
            "기존 경로와 자동 포트 전달을 확인하지 못했고 외부 HTTPS 인증서 준비 시간도 지났습니다. 전달 규칙이 이미 일치하면 "
            "DNS와 인증 기관 접속 상태를 확인하세요.");
  // 240 s at one poll every 2 s makes 120 calls, the last at the deadline itself, because the poll
  // goes before the deadline check. The rechecks along the way add none while the connection is
  // not ready.
  EXPECT_EQ(network.serving->readyCalls(), 120);
}

TEST(Pipeline, CertificateDeadlineWhenMapped) {
  FakeNetwork network;
  Connection connection(network);
  connection.serving();
  // One jump makes the poll, the deadline and the recheck due in the same turn. The poll fails,
  // and the deadline ends the connection before the recheck is reached. With a mapping in place
  // the text is the plain one, without the router guide.
  connection.advance(240s);
  EXPECT_EQ(connection.result().message(),
            "HTTPS 인증서 준비 시간이 초과됐습니다. 인증 기관 접속과 DNS 상태를 확인한 뒤 다시 시도하세요.");
  EXPECT_TRUE(network.lease->closed());
}

// The same validation failure reads differently by layout: behind a router the forwarding target
// is suspected and the guide is attached, while on a public address it is reported like other
// server errors.
TEST(Pipeline, TheServerEndingEndsTheConnection) {
  struct Case {
    const char* name;
    // An empty error is a failure too when nobody asked for a stop, since a connection without its
    // server cannot go on.
    Error served;
    bool publicHost;
    std::string message;
    bool guide;
  };
  const std::vector<Case> cases = {
      {"no_error", Error(), false, "HTTPS 서버가 종료되었습니다.", false},
      {"inbound_validation_behind_router", testing::FakeServing::kInboundFailure, false,
       "인증 기관이 외부 HTTPS로 이 컴퓨터를 확인하지 못했습니다. 공유기의 전달 대상을 확인하세요.", true},
      {"inbound_validation_public", testing::FakeServing::kInboundFailure, true,
       "원본 서버의 HTTPS 인증서를 준비할 수 없습니다. (acme: the CA could not connect)", false},
      {"other", newError("acme: rate limited"), false, "원본 서버의 HTTPS 인증서를 준비할 수 없습니다. (acme: rate limited)", false},
  };
  for (const Case& c : cases) {
    FakeNetwork network;
    // Has to be set before the Connection is made, because the route is read near the start of the
    // run.
    if (c.publicHost) network.route = {ip("44.55.66.20"), ip("44.55.66.1"), "eth0"};
    Connection connection(network);
    connection.serving();
    network.serving->end(c.served);
    const Error err = connection.result();
    EXPECT_EQ(err.message(), c.message) << c.name;
    EXPECT_EQ(as<RouterSetupError>(err) != nullptr, c.guide) << c.name;
  }
}

TEST(Pipeline, TheRecheckRenewsTheLeaseAtHalfItsTimeAndEndsOnAChange) {
  FakeNetwork network;
  network.leaseLifetime = 50s;  // renewed after 25 s, never more than 60 s apart
  Connection connection(network);
  connection.serving();
  network.serving->allowReady(true);
  connection.advance(2s);
  EXPECT_EQ(network.readies(), 1);
  // The clock is now at 24 s, one second before half of the 50 s lifetime.
  connection.advance(22s);
  EXPECT_EQ(network.lease->renewals(), 0);
  connection.advance(1s);
  EXPECT_EQ(network.lease->renewals(), 1);
  // Taken after the first recheck, which called Ready once itself, so that the comparison below
  // covers only what follows.
  const int readyBefore = network.serving->readyCalls();
  // The router came back with another public address: the next recheck ends the connection.
  network.lease->changePublicIP(ip("44.55.66.77"));
  // The next renewal is due at 50 s, and this jump goes to 85 s. The 60 s tick falls due in the
  // same turn but makes no Ready call on a connection that is already ready, so the count would
  // change only through the recheck.
  connection.advance(60s);
  const Error err = connection.result();
  EXPECT_EQ(err.message(), std::string(kRecheckFailed) + "공유기 공인 IP가 변경되었습니다.)");
  EXPECT_EQ(network.serving->readyCalls(), readyBefore) << "Ready is asked only after a recheck that passed";
  EXPECT_TRUE(network.lease->closed());
}

TEST(Pipeline, RecheckWithoutLeaseEveryMinute) {
  struct Case {
    const char* name;
    std::function<void(FakeNetwork&)> change;
    std::string message;  // empty: still running
  };
  const std::vector<Case> cases = {
      {"nothing_changed", [](FakeNetwork&) {}, ""},
      {"lan_moved",
       [](FakeNetwork& n) {
         // The pipeline's thread is running by now and can read the route, so the change is made
         // under the network's mutex.
         std::lock_guard lock(n.mu);
         n.route.IP = ip("192.168.0.11");
       },
       "서버 LAN 경로가 변경되었습니다."},
      {"public_address_changed", [](FakeNetwork& n) { n.changeDiscovered(ip("11.22.33.99")); }, "공인 IPv4가 변경되었습니다."},
      {"discovery_fails_is_ignored", [](FakeNetwork& n) { n.changeDiscovered(fail(newError("no answer"))); }, ""},
  };
  for (const Case& c : cases) {
    FakeNetwork network;
    network.probeReaches = true;  // an existing rule: no lease, the address watched by discovery
    Connection connection(network);
    connection.serving();
    c.change(network);
    // Shows the recheck is not early: the change is already there, but it goes unnoticed until 60
    // s.
    connection.advance(59s);
    EXPECT_FALSE(connection.ended()) << c.name << ": before 60 s";
    connection.advance(1s);
    if (c.message.empty()) {
      // At 61 s the loop has been through the recheck at 60 s and is still running. The connection
      // is not ready, but the 240 s deadline is far off.
      connection.advance(1s);
      EXPECT_FALSE(connection.ended()) << c.name;
      continue;
    }
    EXPECT_EQ(connection.result().message(), std::string(kRecheckFailed) + c.message + ")") << c.name;
  }
}

// Each step's time limit at its real value: what the step's context leaves on the clock.
TEST(Pipeline, EveryStepRunsUnderItsOwnTimeLimit) {
  using Budgets = std::vector<std::pair<std::string, std::optional<Clock::duration>>>;
  // Marks a step whose context carries no deadline; such a step ends with the connection's own
  // context or by itself.
  const std::optional<Clock::duration> none;
  {
    FakeNetwork network;
    network.dns["music.example.com."] = std::vector<address::IP>{ip("11.22.33.7")};
    Connection connection(network, "music.example.com");
    connection.serving();
    network.serving->allowReady(true);
    // Ready appears with 1 s here and with 15 s in the recheck, where it runs under the recheck's
    // limit. The clock stands still during a turn, so it sees the full 15 s even though other
    // calls came before it.
    connection.advance(2s);   // the first readiness poll
    connection.advance(58s);  // the lease's recheck, 60 s in
    connection.stop();
    // The name is resolved twice before serving, once ahead of the listener and once after the
    // mapping, and again in the recheck, each time with 8 s at most.
    EXPECT_EQ(network.budgetsSoFar(),
              (Budgets{{"check", 30s}, {"route", none}, {"discover", none}, {"dns", 8s}, {"listen", none}, {"firewall", 120s},
                       {"probe", none}, {"map", 20s}, {"dns", 8s}, {"runtime", none}, {"ready", 1s}, {"route", 15s},
                       {"renew", 15s}, {"dns", 8s}, {"ready", 15s}}));
  }
  {
    // An existing rule and no lease: the recheck asks for the public address with 5 s of its 15.
    FakeNetwork network;
    network.probeReaches = true;
    Connection connection(network);
    connection.serving();
    // The jump makes a readiness poll due as well. It runs before the recheck and fails, and no
    // Ready call follows the recheck on a connection that is not ready, so the recheck's two calls
    // are the last ones recorded.
    connection.advance(60s);
    connection.stop();
    const Budgets budgets = network.budgetsSoFar();
    // Guards the step back from the end below, which needs at least two entries.
    ASSERT_GE(budgets.size(), 2u);
    EXPECT_EQ(Budgets(budgets.end() - 2, budgets.end()), (Budgets{{"route", 15s}, {"discover", 5s}}));
  }
}

TEST(Pipeline, AFailedReleaseIsNeverSilent) {
  {
    // A user's stop whose firewall rule could not be removed ends in an error that says so.
    FakeNetwork network;
    network.firewallCloseError = newError("firewalld: access denied");
    Connection connection(network);
    connection.serving();
    const Error err = connection.stop();
    // The cancellation has been replaced, not wrapped: a caller that treats cancellations as a
    // quiet end would otherwise hide the notice.
    EXPECT_FALSE(isCancellation(err));
    EXPECT_EQ(err.message(), "운영체제 방화벽 규칙 정리 (firewalld: access denied)를 확인하세요.");
  }
  {
    // A failure keeps its text and its guide, followed by the notice, lease first.
    FakeNetwork network;
    network.firewallCloseError = newError("firewalld: access denied");
    Connection connection(network);
    connection.serving();
    // Set once serving has begun, because the lease exists only after the mapping.
    network.lease->failClose(newError("igd: no answer"));
    network.serving->end(testing::FakeServing::kInboundFailure);
    const Error err = connection.result();
    // The lease was pushed after the firewall rule and is therefore released and named first. Its
    // note leaves out the router's error, while the firewall note quotes its own.
    EXPECT_EQ(err.message(),
              "인증 기관이 외부 HTTPS로 이 컴퓨터를 확인하지 못했습니다. 공유기의 전달 대상을 확인하세요. 공유기 임대 정리, 운영체제 "
              "방화벽 규칙 정리 (firewalld: access denied)를 확인하세요.");
    // The notice is added around the original error, so the guide is still found inside.
    EXPECT_NE(as<RouterSetupError>(err), nullptr);
  }
}

}  // namespace
}  // namespace tavlin::connection
