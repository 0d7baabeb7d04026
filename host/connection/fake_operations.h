// Operations that stand in for the router, the firewall, DNS and the origin, recording what the
// pipeline asked of them, for tests that drive a connection on a manual clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "connection/operations.h"
#include "net/listen.h"

namespace tavlin::connection::testing {

inline address::IP ip(const char* text) { return *address::IP::parse(text); }

// A manual clock that also tells when the connection waits for its next event: its newest timer
// is still pending and no operation was called since it was set. (An operation's own time limit
// is set just before the call, so while one runs the clock does not count as waiting.)
class SettlingClock final : public Clock {
 public:
  time_point now() const override { return manual_.now(); }
  uint64_t schedule(time_point when, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    // Timers fire only inside advance(), which takes this lock first: the id is known by then.
    auto id = std::make_shared<uint64_t>(0);
    *id = manual_.schedule(when, [this, id, fire = std::move(fire)] {
      {
        std::lock_guard lock(mu_);
        pending_.erase(*id);
      }
      fire();
    });
    pending_.insert(*id);
    newest_ = *id;
    newestAt_ = ++sequence_;
    return *id;
  }
  void cancel(uint64_t id) override {
    std::lock_guard lock(mu_);
    manual_.cancel(id);
    pending_.erase(id);
  }
  size_t scheduled() const override { return manual_.scheduled(); }
  void advance(duration d) { manual_.advance(d); }

  void operationCalled() {
    std::lock_guard lock(mu_);
    operationAt_ = ++sequence_;
  }
  bool waiting() const {
    std::lock_guard lock(mu_);
    return newestAt_ > operationAt_ && pending_.contains(newest_);
  }

 private:
  ManualClock manual_;
  mutable std::mutex mu_;
  std::set<uint64_t> pending_;
  uint64_t newest_ = 0, newestAt_ = 0, operationAt_ = 0, sequence_ = 0;
};

// The time a context leaves, on `clock`; none without a deadline.
inline std::optional<Clock::duration> budgetOf(const Context& context, const Clock& clock) {
  if (!context.deadline()) return std::nullopt;
  return *context.deadline() - clock.now();
}

// What a release was given: whether the stop had reached it, and its time limit.
struct Released {
  bool cancelled = false;
  std::optional<Clock::duration> budget;
};

class FakeLease final : public router::Lease {
 public:
  FakeLease(Clock& clock, address::IP publicIP, std::optional<Clock::duration> lifetime)
      : clock_(clock), publicIP_(std::move(publicIP)) {
    if (lifetime) until_ = clock.now() + *lifetime;
  }
  Error Close(const Context& context) override {
    std::lock_guard lock(mu_);
    closed_ = Released{context.done(), budgetOf(context, clock_)};
    return closeError_;
  }
  address::IP PublicIP() const override {
    std::lock_guard lock(mu_);
    return publicIP_;
  }
  Error Renew(const Context&) override {
    std::lock_guard lock(mu_);
    ++renewals_;
    return renewError_;
  }
  std::optional<Clock::time_point> until() const override { return until_; }
  Clock& clock() const override { return clock_; }

  void changePublicIP(address::IP to) {
    std::lock_guard lock(mu_);
    publicIP_ = std::move(to);
  }
  void failClose(Error err) {
    std::lock_guard lock(mu_);
    closeError_ = std::move(err);
  }
  std::optional<Released> closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int renewals() const {
    std::lock_guard lock(mu_);
    return renewals_;
  }

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  address::IP publicIP_;
  std::optional<Clock::time_point> until_;
  Error closeError_, renewError_;
  std::optional<Released> closed_;
  int renewals_ = 0;
};

// The origin: serves until stopped (or until told to end), ready once allowed.
class FakeServing final : public Serving {
 public:
  Error Serve(const Context& context, UniqueFd listener) override {
    std::unique_lock lock(mu_);
    listener_ = listener.get();
    serving_ = true;
    changed_.notify_all();
    Subscription wake = context.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    changed_.wait(lock, [&] { return context.done() || end_.has_value(); });
    serving_ = false;
    return end_ ? *end_ : context.err();
  }
  Error Ready(const Context&) override {
    std::lock_guard lock(mu_);
    ++readyCalls_;
    return ready_ ? Error() : newError("certificate not yet in place");
  }
  bool InboundValidationFailed(const Error& served) const override { return is(served, kInboundFailure); }
  void OnCertificateInstalled(std::function<void()> installed) override {
    std::lock_guard lock(mu_);
    installed_ = std::move(installed);
  }

  void allowReady(bool ready) {
    std::lock_guard lock(mu_);
    ready_ = ready;
  }
  // A certificate is put in place: ready from now on, and the pipeline told so.
  void installCertificate() {
    std::function<void()> installed;
    {
      std::lock_guard lock(mu_);
      ready_ = true;
      installed = installed_;
    }
    if (installed) installed();
  }
  void end(Error err) {
    std::lock_guard lock(mu_);
    end_ = std::move(err);
    changed_.notify_all();
  }
  bool waitServing() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return serving_; });
  }
  int readyCalls() {
    std::lock_guard lock(mu_);
    return readyCalls_;
  }
  int listener() {
    std::lock_guard lock(mu_);
    return listener_;
  }

  static inline const Error kInboundFailure = newError("acme: the CA could not connect");

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool serving_ = false;
  bool ready_ = false;
  std::optional<Error> end_;
  int readyCalls_ = 0;
  int listener_ = -1;
  std::function<void()> installed_;
};

// A home network in 192.168.0.0/24 behind a router whose public address is 11.22.33.7 unless a
// test says otherwise.
struct FakeNetwork {
  SettlingClock clock;
  Route route{ip("192.168.0.10"), ip("192.168.0.1"), "eth0"};
  Error checkError;
  bool folderChosen = false;
  Result<address::IP> discovered = ip("11.22.33.7");
  std::optional<Clock::duration> leaseLifetime = std::chrono::seconds(3600);
  Error mapError;
  std::optional<address::IP> leaseAddress;  // the lease's public address; none: the discovered one
  bool probeReaches = false;
  std::map<std::string, Result<std::vector<address::IP>>> dns;
  Error firewallCloseError;
  bool listenFails = false;

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> steps;
  int readyCount = 0;
  std::string readyHost;
  std::shared_ptr<FakeLease> lease;
  std::shared_ptr<FakeServing> serving = std::make_shared<FakeServing>();
  std::optional<Released> firewallClosed;
  // Each step as it was called, with the time its context left.
  std::vector<std::pair<std::string, std::optional<Clock::duration>>> budgets;

  // An operation was asked: the clock stops counting as settled, and its time limit is noted.
  void asked(const std::string& step, const Context& context) {
    clock.operationCalled();
    std::lock_guard lock(mu);
    budgets.emplace_back(step, budgetOf(context, clock));
  }
  // The same, also kept in the list of calls.
  void call(std::string what, const Context& context) {
    asked(what.substr(0, what.find(' ')), context);
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
  std::vector<std::string> callsSoFar() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::pair<std::string, std::optional<Clock::duration>>> budgetsSoFar() {
    std::lock_guard lock(mu);
    return budgets;
  }
  int readies() {
    std::lock_guard lock(mu);
    return readyCount;
  }
  void changeDiscovered(Result<address::IP> to) {
    std::lock_guard lock(mu);
    discovered = std::move(to);
  }

  Operations operations() {
    Operations ops;
    ops.clock = &clock;
    ops.check = [this](const Context& context) {
      call("check", context);
      return checkError;
    };
    ops.folderChosen = [this] { return folderChosen; };
    ops.route = [this](const Context& context) -> Result<Route> {
      call("route", context);
      std::lock_guard lock(mu);
      return route;
    };
    ops.discover = [this](const Context& context, const address::IP&, const address::IP&) -> Result<address::IP> {
      call("discover", context);
      std::lock_guard lock(mu);
      return discovered;
    };
    ops.listen = [this](const address::IP& at, uint16_t port) -> Result<UniqueFd> {
      call("listen " + at.text() + ":" + std::to_string(port), Context::background());
      if (listenFails) return fail(newError("bind: permission denied"));
      // A real socket so that the descriptor's life can be followed; the address is not bound.
      return net::listenLoopback();
    };
    ops.firewall = [this](const Context& context, const address::IP& at, const std::string& interfaceName,
                          uint16_t port) -> Result<std::shared_ptr<firewall::Rule>> {
      call("firewall " + at.text() + " " + interfaceName + " " + std::to_string(port), context);
      return std::make_shared<firewall::Rule>([this](const Context& context) {
        std::lock_guard lock(mu);
        firewallClosed = Released{context.done(), budgetOf(context, clock)};
        return firewallCloseError;
      });
    };
    ops.probe = [this](const Context& context, int, const address::IP& lan, const std::string& serverName,
                       const address::IP& target) {
      call("probe " + lan.text() + " " + serverName + " " + target.text(), context);
      return probeReaches;
    };
    ops.mapPort = [this](const Context& context, const address::IP&, const address::IP&, uint16_t internal,
                         uint16_t external) -> Result<std::unique_ptr<router::Lease>> {
      call("map " + std::to_string(external) + "->" + std::to_string(internal), context);
      if (mapError) return fail(mapError);
      const address::IP at = leaseAddress ? *leaseAddress : discovered.value_or(ip("44.55.66.1"));
      auto made = std::make_unique<FakeLease>(clock, at, leaseLifetime);
      std::unique_ptr<router::Lease> handed(new ForwardingLease(made.get(), this));
      lease = std::shared_ptr<FakeLease>(made.release());
      return handed;
    };
    ops.runtime = [this](const std::string& host) -> Result<std::unique_ptr<Serving>> {
      call("runtime " + host, Context::background());
      return std::unique_ptr<Serving>(new SharedServing(this));
    };
    ops.dns = [this](const Context& context, const std::string& name) -> Result<std::vector<address::IP>> {
      call("dns " + name, context);
      const auto found = dns.find(name);
      if (found == dns.end()) return fail(newError("no such host"));
      return found->second;
    };
    return ops;
  }

  Progress progress() {
    return {.step = [this](const std::string& message) {
              std::lock_guard lock(mu);
              steps.push_back(message);
            },
            .ready = [this](const Record& record) {
              std::lock_guard lock(mu);
              ++readyCount;
              readyHost = record.host;
            }};
  }

 private:
  // The pipeline owns what it is handed; the test keeps looking at the same fakes.
  class ForwardingLease final : public router::Lease {
   public:
    ForwardingLease(FakeLease* lease, FakeNetwork* network) : lease_(lease), network_(network) {}
    Error Close(const Context& c) override { return lease_->Close(c); }
    address::IP PublicIP() const override { return lease_->PublicIP(); }
    Error Renew(const Context& c) override {
      network_->asked("renew", c);
      return lease_->Renew(c);
    }
    std::optional<Clock::time_point> until() const override { return lease_->until(); }
    Clock& clock() const override { return lease_->clock(); }

   private:
    FakeLease* lease_;
    FakeNetwork* network_;
  };
  class SharedServing final : public Serving {
   public:
    explicit SharedServing(FakeNetwork* network) : network_(network), serving_(network->serving) {}
    Error Serve(const Context& c, UniqueFd l) override { return serving_->Serve(c, std::move(l)); }
    Error Ready(const Context& c) override {
      network_->asked("ready", c);
      return serving_->Ready(c);
    }
    bool InboundValidationFailed(const Error& e) const override { return serving_->InboundValidationFailed(e); }
    void OnCertificateInstalled(std::function<void()> installed) override { serving_->OnCertificateInstalled(std::move(installed)); }

   private:
    FakeNetwork* network_;
    std::shared_ptr<FakeServing> serving_;
  };
};

}  // namespace tavlin::connection::testing
