#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/server_core.h"

namespace tavlin::net {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// One step of a connection's life: at `at`, a deadline `after` from then, or none.
struct Step {
  Ms at;
  std::optional<Ms> after;  // nullopt: noDeadline()
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::optional<Ms> closesAt;  // nullopt: still open at the end
};

// When the connection's socket closed, on a loop of the test's own that plays `steps`; nullopt
// if it was still open after `window`.
std::optional<Ms> closeTime(const std::vector<Step>& steps, Ms window) {
  asio::io_context io;
  LoopAcceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  LoopSocket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  auto conn = std::make_shared<Connection>(server);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<LoopTimer>> timers;
  for (const Step& step : steps) {
    auto& timer = *timers.emplace_back(std::make_unique<LoopTimer>(io, start + step.at));
    timer.async_wait([conn, step](error_code) {
      if (step.after) {
        conn->expireAfter(*step.after);
      } else {
        conn->noDeadline();
      }
    });
  }
  std::optional<Ms> closed;
  LoopTimer ticker(io);
  std::function<void()> tick = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!server.is_open()) closed = std::chrono::duration_cast<Ms>(now - start);
    if (closed || now - start >= window) return;
    ticker.expires_after(5ms);
    ticker.async_wait([&](error_code) { tick(); });
  };
  tick();
  io.run_for(window + 1s);
  conn->noDeadline();
  return closed;
}

// A deadline moved later never closes the connection at the earlier time (the timer is not
// re-armed then, so its earlier wake must sleep on), and one moved earlier closes it then.
TEST(ConnectionDeadline, TheSocketClosesWhenTheLatestDeadlinePasses) {
  const Case cases[] = {
      {"moved later", {{0ms, 100ms}, {50ms, 200ms}}, 250ms},
      {"moved earlier", {{0ms, 1000ms}, {50ms, 100ms}}, 150ms},
      {"lifted", {{0ms, 100ms}, {50ms, std::nullopt}}, std::nullopt},
      {"set again after none", {{0ms, 100ms}, {50ms, std::nullopt}, {60ms, 200ms}}, 260ms},
      {"moved later twice", {{0ms, 100ms}, {50ms, 100ms}, {120ms, 150ms}}, 270ms},
  };
  for (const Case& c : cases) {
    const auto closed = closeTime(c.steps, 700ms);
    if (!c.closesAt) {
      EXPECT_FALSE(closed) << c.name << ": closed at " << closed->count() << " ms";
      continue;
    }
    ASSERT_TRUE(closed) << c.name << ": never closed";
    EXPECT_GE(*closed, *c.closesAt) << c.name;
    EXPECT_LE(*closed, *c.closesAt + 250ms) << c.name;  // a shared machine's scheduling
  }
}

}  // namespace
}  // namespace tavlin::net
