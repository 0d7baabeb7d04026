// HTTP/2 connections of the server core: the TLS stream's bytes go into the connection's
// Http2Session and its frames back out; bodies are kept as the body quota allows, complete
// requests start as the request quota allows (meanwhile nothing more is read), and a deadline
// watcher enforces the header, request and idle limits.
#include <algorithm>
#include <mutex>
#include <optional>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/http2_session.h"
#include "net/server_core.h"

namespace tavlin::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = LoopTimer::clock_type;

// Wakes a loop's timer when a time on the server's clock has come. On the steady clock (the
// program's) that is the loop's own timer; another clock (a test's) fires on a thread of its
// own, so its wake is posted to the loop, and only while its owner lives.
class ClockWake {
 public:
  ClockWake(tavlin::Clock& clock, const LoopExecutor& loop) : clock_(clock), gate_(std::make_shared<Gate>()) {
    gate_->loop = loop;
  }
  ~ClockWake() {
    disarm();
    std::lock_guard lock(gate_->mu);
    gate_->loop.reset();
  }
  ClockWake(const ClockWake&) = delete;
  ClockWake& operator=(const ClockWake&) = delete;

  // `timer` expires at `when` as the clock counts it.
  void arm(tavlin::Clock::time_point when, const std::shared_ptr<LoopTimer>& timer) {
    disarm();
    if (&clock_ == &tavlin::Clock::steady()) {
      timer->expires_at(when);
      return;
    }
    timer->expires_at(Clock::time_point::max());
    if (when == tavlin::Clock::time_point::max()) return;
    id_ = clock_.schedule(when, [gate = gate_, weak = std::weak_ptr(timer)] {
      std::lock_guard lock(gate->mu);
      if (!gate->loop) return;
      asio::post(*gate->loop, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  void disarm() {
    if (id_ != 0) clock_.cancel(std::exchange(id_, 0));
  }

 private:
  struct Gate {
    std::mutex mu;
    std::optional<LoopExecutor> loop;  // none once the owner is gone
  };
  tavlin::Clock& clock_;
  std::shared_ptr<Gate> gate_;
  uint64_t id_ = 0;
};

constexpr size_t kReadChunk = 16384;
constexpr size_t kWriteBatch = 65536;
constexpr auto kGoAwayGrace = std::chrono::seconds(1);

class Http2Connection {
 public:
  Http2Connection(ServerCore& core, Connection& conn, TlsStream& stream, std::string peerAddress,
                  uint16_t peerPort)
      : core_(core),
        conn_(conn),
        stream_(stream),
        peerAddress_(std::move(peerAddress)),
        peerPort_(peerPort),
        session_(core.options),
        signal_(std::make_shared<LoopTimer>(conn.socket.get_executor(), Clock::time_point::max())),
        checker_(std::make_shared<LoopTimer>(conn.socket.get_executor(), Clock::time_point::max())),
        checkerWake_(*core.options.clock, conn.socket.get_executor()),
        charger_(conn.socket.get_executor()) {
    session_.onDeadlineNearer = [this] { checker_->cancel(); };
    session_.releaseBody = [&core](size_t bytes) { core.bodies.release(bytes); };
  }

  Task<void> run() {
    if (!session_.open()) co_return;
    co_await (readLoop() && writeLoop() && deadlineLoop() && chargeLoop());
  }

 private:
  // Closing the socket ends every loop's wait; the loops then leave.
  void end() {
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    conn_.socket.close(ignored);
    signal_->cancel();
    checker_->cancel();
    charger_.cancel();
    if (stopCharging_) stopCharging_();
  }

  void wake() { signal_->cancel(); }

  Task<void> readLoop() {
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    while (!ended_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.get(), kReadChunk), tupled);
      if (ec) break;
      if (!session_.receive(std::string_view(buffer.get(), n))) {
        // nghttp2 has queued its GOAWAY: the writer gets a moment to send it (a flooding client
        // may not be reading at all), then the connection ends.
        readFailed_ = true;
        wake();
        LoopTimer grace(conn_.socket.get_executor(), kGoAwayGrace);
        co_await grace.async_wait(tupled);
        break;
      }
      if (session_.uncharged() > 0) charger_.cancel();
      co_await startReady();
      wake();
    }
    end();
  }

  // Charges the bodies that arrived to the server's quota, waiting while it is spent; only
  // then do their windows open. Reading goes on meanwhile: the closed windows already keep the
  // client from sending more body, and its other requests still get through.
  Task<void> chargeLoop() {
    while (!ended_) {
      // (A quota smaller than one window is charged a part at a time.)
      const size_t bytes = std::min(session_.uncharged(), core_.bodies.capacity());
      if (bytes == 0) {
        charger_.expires_at(Clock::time_point::max());
        co_await charger_.async_wait(tupled);
        continue;
      }
      if (!co_await core_.bodies.acquire(bytes, &stopCharging_)) break;
      if (ended_) {
        core_.bodies.release(bytes);
        break;
      }
      session_.charge(bytes);
      co_await startReady();
      wake();
    }
  }

  // Starts the complete requests as the request quota allows; nothing more is read meanwhile.
  Task<void> startReady() {
    while (const auto id = session_.nextReady()) {
      bool slotTaken = core_.requests.tryAcquire(1);
      if (!slotTaken) slotTaken = co_await core_.requests.acquire(1);
      if (!slotTaken) co_return;
      QuotaHold slot(&core_.requests, 1);
      if (ended_ || !session_.isOpen(*id)) continue;
      slot.handOver();
      session_.start(*id, [&](HttpRequest request, size_t bodyBytes) {
        request.peerAddress = peerAddress_;
        request.peerPort = peerPort_;
        return core_.start(conn_, std::move(request), signal_, bodyBytes);
      });
    }
  }

  Task<void> writeLoop() {
    std::string out;
    while (!ended_) {
      out.clear();
      if (!session_.send(out, kWriteBatch)) break;
      if (!out.empty()) {
        if (co_await writeMoving(conn_, stream_, asio::buffer(out), core_.options.sendTimeout)) break;
        session_.written();
        continue;
      }
      session_.written();
      if (readFailed_ || session_.finished()) break;
      co_await signal_->async_wait(tupled);
    }
    end();
  }

  // The deadlines are kept on the server's clock; its timer wakes this loop.
  Task<void> deadlineLoop() {
    while (!ended_) {
      const auto next = session_.enforceDeadlines(core_.options.clock->now());
      if (!next) {
        end();
        break;
      }
      wake();
      checkerWake_.arm(*next, checker_);
      co_await checker_->async_wait(tupled);
    }
    checkerWake_.disarm();
  }

  ServerCore& core_;
  Connection& conn_;
  TlsStream& stream_;
  const std::string peerAddress_;
  const uint16_t peerPort_;
  Http2Session session_;
  std::shared_ptr<LoopTimer> signal_;  // wakes the writer
  std::shared_ptr<LoopTimer> checker_;  // wakes the deadline loop
  ClockWake checkerWake_;
  LoopTimer charger_;  // wakes the charge loop
  std::function<void()> stopCharging_;  // ends its wait for the quota
  bool readFailed_ = false;
  bool ended_ = false;
};

}  // namespace

Task<void> serveHttp2(ServerCore& core, Connection& conn, TlsStream& stream,
                                 const std::string& peerAddress, uint16_t peerPort) {
  Http2Connection connection(core, conn, stream, peerAddress, peerPort);
  co_await connection.run();
}

}  // namespace tavlin::net
