/*
 * Drives one connection from the music check to its end on the calling thread, with a second
 * thread for the HTTPS server while it serves. run takes the steps in a fixed order and leaves at
 * the first error, while a Record collects what the steps learn for the later ones to read. The
 * firewall rule and the router lease go onto a Releases stack as soon as they exist, and the stack
 * is emptied once the listener is closed. In serve, one loop sleeps on a shared state until the
 * server ends, the context ends, a certificate is installed or a time falls due.
 */
#include "connection/pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "connection/reachability.h"
#include "connection/router_setup_error.h"
#include "origin/identifier.h"
#include "router/errors.h"
#include "router/policy.h"

namespace tavlin::connection {
namespace {

const char* const kNoExistingNavidrome =
    "이 컴퓨터의 127.0.0.1:4533에서 Navidrome 응답을 확인할 수 없습니다. Navidrome을 실행하거나 음악 폴더를 선택하세요.";
const char* const kNoMappingNorAddress =
    "공인 IPv4 조회와 자동 포트 전달에 실패했습니다. 공유기 WAN에서 공인 IPv4를 확인한 뒤 주소를 입력하고 다시 시도하세요.";
// clang-format off
const char* const kNoCertificateUnmapped = "기존 경로와 자동 포트 전달을 확인하지 못했고 외부 HTTPS 인증서 준비 시간도 지났습니다. 전달 규칙이 이미 일치하면 DNS와 인증 기관 접속 상태를 확인하세요.";
// clang-format on
const char* const kInboundValidationFailed = "인증 기관이 외부 HTTPS로 이 컴퓨터를 확인하지 못했습니다. 공유기의 전달 대상을 확인하세요.";
const char* const kCheckCertificateAddress = "인증서를 발급할 공인 주소를 확인하세요.";

// What must be given back, newest first, each under a budget of its own that outlives the stop.
class Releases {
 public:
  explicit Releases(Clock& clock) : clock_(clock) {}
  using Release = std::function<Error(const Context&)>;
  // `note` names a failed release in the cleanup notice.
  void push(Clock::duration budget, Release release, std::function<std::string(const Error&)> note) {
    held_.push_back({budget, std::move(release), std::move(note)});
  }
  // The notes of the releases that failed.
  std::vector<std::string> releaseAll(const Context& context) {
    // Each entry is taken off the stack before its release runs, and a failure only adds a note,
    // so one release that fails does not keep the older ones from running.
    std::vector<std::string> notes;
    // After a stop the context is already cancelled, and a timeout derived from it would be over
    // before the release began. Detaching it first gives each release its whole budget.
    const Context unstoppable = withoutCancel(context);
    while (!held_.empty()) {
      Held held = std::move(held_.back());
      held_.pop_back();
      auto [budget, cancel] = withTimeout(unstoppable, held.budget, clock_);
      if (Error err = held.release(budget)) notes.push_back(held.note(err));
      cancel();
    }
    return notes;
  }

 private:
  struct Held {
    Clock::duration budget;
    Release release;
    std::function<std::string(const Error&)> note;
  };
  Clock& clock_;
  std::vector<Held> held_;
};

// The run's result with the cleanup notice, if anything could not be released.
Error withCleanupNotice(Error result, const std::vector<std::string>& notes) {
  // Notes "A" and "B" become "A, B를 확인하세요.". A real failure keeps its message in front and stays
  // wrapped as the cause, so a RouterSetupError can still be found in it. A cancellation or a
  // success is replaced by the notice alone, since otherwise the failed release would go unseen.
  if (notes.empty()) return result;
  std::string notice;
  for (const std::string& note : notes) notice += (notice.empty() ? "" : ", ") + note;
  notice += "를 확인하세요.";
  if (result && !isCancellation(result)) return wrapAll(result.message() + " " + notice, {result});
  return newError(notice);
}

Error checkMusic(const Context& context, const Operations& ops) {
  auto [limited, cancel] = withTimeout(context, kMusicCheckLimit, *ops.clock);
  const Error checked = ops.check(limited);
  cancel();
  // Looks at the caller's context and not at the limited one: a stop is returned as a stop, while
  // a check that merely ran out of its 30 s goes on to the messages below.
  if (context.done()) return context.err();
  if (!checked) return Error();
  if (ops.folderChosen()) return wrapf("음악 폴더 서버를 시작할 수 없습니다: %w", checked);
  return newError(kNoExistingNavidrome);
}

// The mapping's failure as the user reads it; success when the connection may go on unmapped.
Error mappingFailure(const Error& err, const std::string& host, Record& record) {
  if (is(err, router::ErrPortReserved)) {
    return newError("외부 TCP 443을 이미 다른 서비스가 사용하고 있습니다. 공유기에서 기존 서비스의 사용 여부를 확인하세요.");
  }
  if (is(err, router::ErrNoPublicIPv4)) {
    return newError(
        "공유기의 WAN 주소가 공인 IPv4가 아닙니다. 상위 공유기의 네트워크 설정을 확인하거나 통신사에 공인 IPv4를 요청하세요.");
  }
  // No mapping could be requested, which is fatal only if there is neither a requested host nor a
  // discovered address to go on with. Otherwise the connection continues, and unmapped later
  // selects the router guide if no certificate arrives by the deadline.
  if (is(err, router::ErrAutomaticUnavailable)) {
    if (host.empty() && !record.publicIP) return routerSetupError(record.route, kNoMappingNorAddress);
    record.unmapped = true;
    return Error();
  }
  return wrapf("공유기의 자동 설정 결과를 확인할 수 없습니다. 네트워크와 공유기 상태를 확인한 뒤 다시 시도하세요. (%w)", err);
}

// Behind the router: an existing forwarding rule found by the probe, else a mapping.
Error connectLAN(const Context& context, const Operations& ops, const Progress& progress, int listener, Record& record,
                 const std::optional<address::IP>& target, Releases& releases) {
  // Still the host as the user gave it, possibly empty: run fills in the public address only after
  // this function returns.
  const std::string requested = record.host;
  if (target) {
    progress.step("공유기 설정을 바꾸기 전에 현재 공인 주소로 이 컴퓨터에 연결을 시도하고 있습니다.");
    const bool reached = ops.probe(context, listener, record.route.IP, requested.empty() ? target->text() : requested, *target);
    // The probe reports only true or false, so a probe cut short by a stop looks like a missing
    // rule. Without this check, a stop would go on to ask the router for a mapping.
    if (context.done()) return context.err();
    if (reached) return Error();
  }
  if (context.done()) return context.err();
  progress.step("기존 경로를 확인하지 못해 공유기에 HTTPS 포트 전달을 자동으로 요청하고 있습니다.");
  auto [limited, cancel] = withTimeout(context, kMappingLimit, *ops.clock);
  auto lease = ops.mapPort(limited, record.route.IP, record.route.Gateway, kForwardedPort, kPublicPort);
  cancel();
  // The lease is put up for release before anything else is judged, so one that arrives together
  // with a stop, or with the wrong address, is still closed at the end.
  if (lease && *lease) {
    record.lease = std::move(*lease);
    releases.push(
        kLeaseReleaseLimit, [lease = record.lease](const Context& budget) { return lease->Close(budget); },
        [](const Error&) { return std::string("공유기 임대 정리"); });
  }
  if (context.done()) return context.err();
  if (!lease) return mappingFailure(lease.error(), requested, record);
  // A success that carries no lease is treated as a router failure; the lines below need a lease
  // to read the address from.
  if (!record.lease) return mappingFailure(newError("router returned no lease"), requested, record);
  const address::IP mapped = record.lease->PublicIP().unmapped();
  if (!mapped.is4() || (record.publicIP && *record.publicIP != mapped)) {
    return newError("공유기의 WAN 주소와 인터넷에서 확인한 주소를 대조하세요. 상위 공유기나 VPN 경로가 있는지 확인하세요.");
  }
  record.publicIP = mapped;
  return Error();
}

// What the serving loop waits on: the server's end, the context's end or the next due time.
// Shared with the clock's timer, which may still be firing when the loop has moved on.
struct ServingState {
  // Guards the three values below. The context and the clock are read in the wait without being
  // protected by it, which is why notify takes it too.
  std::mutex mu;
  std::condition_variable changed;
  bool ended = false;
  bool certificateInstalled = false;
  Error served;
  // The empty locked block matters. A timer or a cancellation changes nothing under the mutex, so
  // without it the notification could fall between the loop's test of its condition and its going
  // to sleep, and be lost.
  void notify() {
    { std::lock_guard lock(mu); }
    changed.notify_all();
  }
};

Error serve(const Context& context, const Operations& ops, const Progress& progress, UniqueFd listener, Serving& serving,
            Record& record) {
  Clock& clock = *ops.clock;
  auto state = std::make_shared<ServingState>();
  // A cancel of its own lets the loop end the server when it leaves for its own reasons, such as
  // the deadline, while the caller's context is still running. The join below would otherwise wait
  // on a server nobody stopped.
  auto [servingContext, stopServing] = withCancel(context);
  serving.OnCertificateInstalled([state] {
    {
      std::lock_guard lock(state->mu);
      state->certificateInstalled = true;
    }
    state->changed.notify_all();
  });
  // The thread uses serving by reference, which holds because it is joined before serve returns.
  // The descriptor travels as a plain number and gets an owner again in the call to Serve.
  std::thread server([&serving, state, servingContext = servingContext, fd = listener.release()] {
    Error err = serving.Serve(servingContext, UniqueFd(fd));
    {
      std::lock_guard lock(state->mu);
      state->served = std::move(err);
      state->ended = true;
    }
    state->changed.notify_all();
  });
  Subscription stopped = context.onDone([state] { state->notify(); });

  const auto loop = [&]() -> Error {
    bool ready = false;
    auto tickAt = clock.now() + kReadyPoll;
    auto renewAt = clock.now() + router::RenewAfter(record.lease.get());
    const auto deadlineAt = clock.now() + kCertificateDeadline;
    for (;;) {
      // The earliest of the next poll, the next recheck and, until the first success, the
      // certificate deadline. Once ready, the deadline is replaced by the largest time and no
      // longer counts.
      const auto due = std::min({tickAt, renewAt, ready ? Clock::time_point::max() : deadlineAt});
      const uint64_t timer = clock.schedule(due, [state] { state->notify(); });
      Error served;
      bool serverEnded = false, installed = false;
      {
        std::unique_lock lock(state->mu);
        // The condition reads the clock itself, so a late notification from an earlier turn's
        // timer just puts the loop back to sleep.
        state->changed.wait(lock, [&] {
          return state->ended || context.done() || clock.now() >= due || state->certificateInstalled;
        });
        serverEnded = state->ended;
        served = state->served;
        // Taken and cleared under the lock: an installation that comes later sets the flag again
        // and wakes the next turn.
        installed = std::exchange(state->certificateInstalled, false);
      }
      clock.cancel(timer);
      if (serverEnded) {
        // A stop also makes the server end, so the context is asked first; otherwise an ordinary
        // stop would read as a server failure.
        if (context.done()) return context.err();
        if (!served) return newError("HTTPS 서버가 종료되었습니다.");
        if (record.forwarded && serving.InboundValidationFailed(served)) {
          return routerSetupError(record.route, kInboundValidationFailed);
        }
        return wrapf("원본 서버의 HTTPS 인증서를 준비할 수 없습니다. (%w)", served);
      }
      if (context.done()) return context.err();
      // One reading serves the poll, the deadline and the recheck. At exactly 240 s both poll and
      // deadline are due, and a poll that succeeds sets ready, which disables the deadline check
      // after it.
      const auto now = clock.now();
      // A certificate just put in place is checked at once; the poll stays for the rest.
      if (installed && !ready) tickAt = now;
      // A certificate that arrives with the deadline still counts: the poll goes first.
      if (now >= tickAt) {
        if (!ready) {
          auto [limited, cancel] = withTimeout(context, kReadyLimit, clock);
          const Error notYet = serving.Ready(limited);
          cancel();
          if (!notYet) {
            ready = true;
            progress.ready(record);
          }
        }
        // Counted from the start of this turn. Once ready, the tick asks nothing more; Ready is
        // then called by the recheck.
        tickAt = now + (ready ? kReadyPollWhenReady : kReadyPoll);
      }
      if (!ready && now >= deadlineAt) {
        if (record.unmapped) return routerSetupError(record.route, kNoCertificateUnmapped);
        return newError("HTTPS 인증서 준비 시간이 초과됐습니다. 인증 기관 접속과 DNS 상태를 확인한 뒤 다시 시도하세요.");
      }
      if (now >= renewAt) {
        // The recheck and the Ready call after it share one limit of 15 s. Before the first
        // success Ready is left out, because a certificate that is not there yet is normal and
        // must not end the connection.
        auto [limited, cancel] = withTimeout(context, kRecheckLimit, clock);
        Error failure = recheck(limited, ops, record);
        if (!failure && ready) failure = serving.Ready(limited);
        cancel();
        // A stop during the recheck can make it fail, so the context is checked before the failure
        // is reported.
        if (context.done()) return context.err();
        if (failure) return newError("직접 연결 상태를 다시 확인한 뒤 시작하세요. (" + failure.message() + ")");
        renewAt = clock.now() + router::RenewAfter(record.lease.get());
      }
    }
  };
  Error result = loop();
  // The order is fixed: the server is told to stop, then joined, and only then may the caller
  // destroy serving.
  stopServing();
  server.join();
  return result;
}

}  // namespace

Error run(const Context& context, const std::string& host, const Operations& ops, const Progress& progress) {
  if (Error err = checkMusic(context, ops)) return err;
  auto route = ops.route(context);
  if (!route) return route.error();
  Record record{.route = *route, .host = host};
  uint16_t port = kPublicPort;
  if (!origin::validIdentifier(route->IP.text())) {
    progress.step("현재 네트워크의 공인 IPv4를 확인하고 있습니다.");
    // A failed discovery is not an error yet: the address stays empty, and a mapping may still
    // supply it.
    if (auto discovered = ops.discover(context, route->IP, route->Gateway)) record.publicIP = discovered->unmapped();
    record.forwarded = true;
    port = kForwardedPort;
  } else {
    record.publicIP = route->IP.unmapped();
  }
  if (context.done()) return context.err();
  std::optional<address::IP> target = record.publicIP;
  if (!host.empty()) {
    auto checked = publicTarget(context, ops, host, record.publicIP);
    if (!checked) return checked.error();
    target = *checked;
  }

  auto listener = ops.listen(route->IP, port);
  if (!listener) {
    std::string message = "이 컴퓨터의 TCP %d 수신을 시작할 수 없습니다. 수신 권한과 포트를 사용하는 다른 앱을 확인하세요.";
    message.replace(message.find("%d"), 2, std::to_string(port));
    return wrapAll(std::move(message), {listener.error()});
  }
  progress.step("운영체제 방화벽에서 HTTPS 수신을 준비하고 있습니다.");
  auto [limited, cancel] = withTimeout(context, kFirewallLimit, *ops.clock);
  auto rule = ops.firewall(limited, route->IP, route->Interface, port);
  cancel();
  if (!rule) return rule.error();

  // Nothing before this point needs a release. From here on, each failure has to pass through
  // connect and the cleanup below it, not return from run directly.
  Releases releases(*ops.clock);
  if (*rule) {
    releases.push(
        kFirewallReleaseLimit, [rule = *rule](const Context& budget) { return rule->Close(budget); },
        [](const Error& err) { return "운영체제 방화벽 규칙 정리 (" + err.message() + ")"; });
  }
  const auto connect = [&]() -> Error {
    if (context.done()) return context.err();
    if (record.forwarded) {
      if (Error err = connectLAN(context, ops, progress, listener->get(), record, target, releases)) return err;
    }
    // Must come after connectLAN, which takes an empty record.host to mean that the user named no
    // host, and which may only now have learned the public address.
    if (host.empty()) {
      if (!record.publicIP) return newError(kCheckCertificateAddress);
      record.host = record.publicIP->text();
    }
    // Checked a second time because the mapping may have supplied the public address that was
    // unknown at the first check. Only the error is used.
    auto named = publicTarget(context, ops, record.host, record.publicIP);
    if (!named) return named.error();
    auto serving = ops.runtime(record.host);
    if (!serving || !*serving) return newError(kCheckCertificateAddress);
    progress.step("원본 컴퓨터의 HTTPS 주소와 인증서를 준비하고 있습니다.");
    return serve(context, ops, progress, std::move(*listener), **serving, record);
  };
  Error result = connect();
  listener->reset();  // closed first, before the router and the firewall let go
  return withCleanupNotice(std::move(result), releases.releaseAll(context));
}

}  // namespace tavlin::connection
