/*
 * Exercises the controller with its outside steps replaced, so that no test depends on a real
 * network route. Most tests install a fake run, start it, wait on an event until it is inside,
 * act, and then check the status. Connection tasks run on real threads, so phases reached in the
 * background are polled with short sleeps, while the guide's age follows a manual clock. Two tests
 * use a second controller with the real run to check the texts it produces. An Error is true when
 * something failed, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "hostctl/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "temp_dir.h"

namespace tavlin::hostctl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Dereferences the parsed addresses unchecked, so pass valid literals.
Route route(const char* lanIP, const char* gateway, const char* interface) {
  return Route{*address::IP::parse(lanIP), *address::IP::parse(gateway), interface};
}

const Route kHome = route("192.168.0.10", "192.168.0.1", "eth0");
const char* const kGuideMessage =
    "공인 IPv4 조회와 자동 포트 전달에 실패했습니다. 공유기 WAN에서 공인 IPv4를 확인한 뒤 주소를 입력하고 다시 시도하세요.";

// Gives each test a fresh state directory, process context and controller, with the home network
// as its route.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = withCancel(Context::background());
    // The quit function counts its calls and really ends the process context, as the program's own
    // would.
    controller_ = std::make_unique<Controller>(process_.context, [this] { quitCalls_++; process_.cancel(); }, dir_);
    loginFile_ = dir_ / "last-active-connection.json";
    controller_->setLoginFile(loginFile_);
    // The controller keeps a pointer to this clock, which is one reason why TearDown destroys the
    // controller explicitly.
    controller_->ops().clock = &clock_;
    controller_->ops().route = [](const Context&) -> Result<Route> { return kHome; };
  }
  void TearDown() override {
    // Joins the tasks while the fixture members that the fake runs use still exist.
    controller_.reset();
    process_.cancel();
  }

  // A run that reports it has started and then waits to be cancelled.
  void runUntilCancelled() {
    controller_->ops().run = [this](const Context& context, const std::string& host) -> Error {
      // Written before the event fires, so a test may read it after waitRunning() without a lock.
      runHost_ = host;
      running_.fire();
      context.wait();
      // Returns the cancellation itself, which the controller presents as idle, not as an error.
      return context.err();
    };
  }

  // A run that reports it has started and then ignores the cancellation until `release` fires
  // (10 s at most).
  void runIgnoringCancellationUntil(Event& release) {
    controller_->ops().run = [this, &release](const Context&, const std::string&) -> Error {
      running_.fire();
      // Starts from the background context, not the run's, so a stop cannot shorten it; the limit
      // keeps a failing test from hanging in the controller's join.
      auto timeout = withTimeout(Context::background(), 10s);
      release.wait(timeout.context);
      // Ends without an error although it was cancelled, which must also lead to idle.
      return Error();
    };
  }

  void waitRunning() {
    auto timeout = withTimeout(Context::background(), 5s);
    // A failed assertion here leaves this helper, not the test that called it.
    ASSERT_TRUE(running_.wait(timeout.context));
  }

  // Polls up to 1000 times with 5 ms pauses, about 5 s in all. On a timeout it records a failure
  // and still returns the current status, so the caller's checks can show more.
  control::Status waitForPhase(control::ConnectionPhase phase) {
    for (int i = 0; i < 1000; ++i) {
      control::Status s = controller_->Status();
      if (s.Phase == phase) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "phase never became " << phase << "; is " << controller_->Status().Phase;
    return controller_->Status();
  }

  // The tests that use this look at whether the file exists, not at its contents.
  void writeLoginRecord() { std::ofstream(loginFile_) << R"({"host":"","source":"existing"})" << "\n"; }

  tavlin::testing::TempDir temp_;
  // Initialized from temp_, so it has to stay declared after it.
  fs::path dir_ = temp_.path();
  fs::path loginFile_;
  CancelableContext process_ = withCancel(Context::background());
  std::unique_ptr<Controller> controller_;
  std::atomic<int> quitCalls_ = 0;
  ManualClock clock_;
  Event running_;
  std::string runHost_;
};

TEST_F(ControllerTest, StartsIdleWithChooseSourceMessage) {
  const control::Status s = controller_->Status();
  EXPECT_EQ(s.Phase, control::ConnectionPhase::idle);
  EXPECT_EQ(s.Message, "음악 소스를 선택한 뒤 자동 연결을 시작하세요.");
}

TEST_F(ControllerTest, SecondStartIsRefusedWhileTheFirstRuns) {
  runUntilCancelled();
  writeLoginRecord();
  // The spaces, capitals and trailing dot are there to be normalized: the run must receive
  // "music.example.com".
  ASSERT_FALSE(controller_->Start(Context::background(), " Music.Example.com. "));
  // Checked before the run is awaited, because Start() removes the record itself, before it
  // returns.
  EXPECT_FALSE(fs::exists(loginFile_));
  waitRunning();
  EXPECT_EQ(runHost_, "music.example.com");
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::starting);
  // The refused start must leave the running connection and its phase as they were.
  EXPECT_EQ(controller_->Start(Context::background(), "").message(), "설정 중이거나 이미 연결되어 있습니다.");
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::starting);
  ASSERT_FALSE(controller_->Stop(Context::background()));
  // No polling is needed: Stop() returns after the task has set its final status.
  const control::Status s = controller_->Status();
  EXPECT_EQ(s.Phase, control::ConnectionPhase::idle);
  EXPECT_EQ(s.Message, "외부 접속을 중지했습니다.");
}

TEST_F(ControllerTest, InvalidHostLeavesStatusAlone) {
  // A private address is a valid IPv4 address but not a public one, and it is refused before a
  // task exists.
  EXPECT_EQ(controller_->Start(Context::background(), "192.168.0.10").message(),
            "공인 IPv4 주소 또는 DNS 전용 호스트 이름을 확인하세요.");
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::idle);
}

// With no task there is nothing to wait for, and the phase must not pass into "stopping" and stay
// there.
TEST_F(ControllerTest, StopWithoutTaskOnlyForgetsLoginRecord) {
  writeLoginRecord();
  EXPECT_FALSE(controller_->Stop(Context::background()));
  EXPECT_FALSE(fs::exists(loginFile_));
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::idle);
}

TEST_F(ControllerTest, ShutdownStopKeepsLoginRecord) {
  runUntilCancelled();
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  // Written after the start, which would have deleted it. With forget set to false the record has
  // to survive.
  writeLoginRecord();
  EXPECT_FALSE(controller_->stop(Context::background(), /*forget=*/false));
  EXPECT_TRUE(fs::exists(loginFile_));
}

TEST_F(ControllerTest, StoppingStatusIsNotOverwrittenByProgress) {
  Event release;
  controller_->ops().run = [&](const Context& context, const std::string&) -> Error {
    running_.fire();
    context.wait();
    // Progress that arrives after the cancellation, as from a step that was already under way.
    controller_->set(control::ConnectionPhase::starting, "현재 네트워크의 공인 IPv4를 확인하고 있습니다.");
    auto timeout = withTimeout(Context::background(), 5s);
    // Holds the run open so that "stopping" lasts long enough to be observed.
    release.wait(timeout.context);
    return context.err();
  };
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  // Stop() blocks until the run ends, and the run waits for this test, so the call needs its own
  // thread.
  std::thread stopper([&] { controller_->Stop(Context::background()); });
  const control::Status s = waitForPhase(control::ConnectionPhase::stopping);
  EXPECT_EQ(s.Message, "외부 연결을 닫고 추가한 규칙을 정리하고 있습니다.");
  // Gives the late progress time to arrive; the second check would show it if it had been
  // accepted.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(controller_->Status().Message, "외부 연결을 닫고 추가한 규칙을 정리하고 있습니다.");
  release.fire();
  stopper.join();
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::idle);
}

TEST_F(ControllerTest, StopGivesUpAtItsDeadlineWhenTheTaskLingers) {
  Event release;
  runIgnoringCancellationUntil(release);
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  writeLoginRecord();
  fs::remove(loginFile_);
  // A directory with something in it stands where the record should be, so removing the record
  // fails while the stop itself goes on.
  fs::create_directories(loginFile_ / "blocker");  // the record cannot be removed
  // Far shorter than the run lingers, so the deadline is what ends the wait.
  auto budget = withTimeout(Context::background(), 50ms);
  const Error err = controller_->Stop(budget.context);
  // Both failures must come back joined: the expired deadline and the record that could not be
  // removed.
  EXPECT_TRUE(is(err, ErrDeadlineExceeded));
  EXPECT_NE(err.message().find("로그인 복구 기록을 지우지 못했습니다."), std::string::npos);
  release.fire();
  // The run holds a reference to the local event, so it has to be over before the test returns.
  waitForPhase(control::ConnectionPhase::idle);
}

TEST_F(ControllerTest, StopWhoseCallerStopsWaitingStillStopsAndReportsNoError) {
  Event release;
  runIgnoringCancellationUntil(release);  // a teardown that takes a while
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  auto caller = withCancel(Context::background());
  std::thread goesAway([&] {
    // Lets Stop() begin waiting before its caller goes away.
    std::this_thread::sleep_for(20ms);
    caller.cancel();
  });
  EXPECT_FALSE(controller_->Stop(caller.context));
  goesAway.join();
  // The caller got no error, yet the teardown is still running and the status must say so.
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::stopping);
  release.fire();
  waitForPhase(control::ConnectionPhase::idle);
}

TEST_F(ControllerTest, FailureBecomesErrorPhaseWithItsText) {
  // An ordinary error without router details gets no forwarding guide, and its text is shown
  // unchanged.
  controller_->ops().run = [](const Context&, const std::string&) { return newError("HTTPS 서버가 종료되었습니다."); };
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  const control::Status s = waitForPhase(control::ConnectionPhase::error);
  EXPECT_EQ(s.Message, "HTTPS 서버가 종료되었습니다.");
  EXPECT_FALSE(s.ManualForward);
  // an error phase may start again
  EXPECT_FALSE(controller_->Start(Context::background(), ""));
}

// One route found after the failure, with the message expected for it and whether a forwarding
// rule is shown.
struct GuideCase {
  const char* name;
  Result<Route> current;
  std::string message;
  bool rule;
};

class Guide : public ControllerTest, public ::testing::WithParamInterface<GuideCase> {};

TEST_P(Guide, IsBuiltFromTheCurrentRoute) {
  const GuideCase& c = GetParam();
  // Replaces the route used for the guide check; the failure itself still names kHome.
  controller_->ops().route = [&](const Context&) { return c.current; };
  controller_->ops().run = [](const Context&, const std::string&) {
    // The guide's error is wrapped with a note about lease cleanup after it. The controller must
    // find the router error inside and keep the note even where it replaces the guide's text.
    return wrapf("%w 공유기 임대 정리를 확인하세요.", routerSetupError(kHome, kGuideMessage));
  };
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  const control::Status s = waitForPhase(control::ConnectionPhase::error);
  EXPECT_EQ(s.Message, c.message);
  EXPECT_EQ(s.ManualForward.has_value(), c.rule);
  if (c.rule) {
    EXPECT_EQ(*s.ManualForward, (control::ManualForward{c.current->IP.text(), 443, 14533, "TCP"}));
    EXPECT_EQ(s.RouterURL, "http://" + c.current->Gateway.text() + "/");
  } else {
    EXPECT_EQ(s.RouterURL, "");
  }
}

// The first two cases differ in the computer's own address and keep the rule. The other three lose
// it: no route, another gateway and interface, and a public LAN address behind the unchanged
// gateway.
INSTANTIATE_TEST_SUITE_P(
    Routes, Guide,
    ::testing::Values(
        GuideCase{"same_network", Route(kHome), std::string(kGuideMessage) + " 공유기 임대 정리를 확인하세요.", true},
        GuideCase{"new_lan_ip_same_router", route("192.168.0.77", "192.168.0.1", "eth0"),
                  std::string(kGuideMessage) + " 공유기 임대 정리를 확인하세요.", true},
        GuideCase{"route_lost", fail(newError("no route")),
                  "현재 LAN 경로를 확인할 수 없습니다. 유선 또는 Wi-Fi 연결을 확인한 뒤 다시 시작하세요. 공유기 임대 "
                  "정리를 확인하세요.",
                  false},
        GuideCase{"other_router", route("10.0.0.5", "10.0.0.1", "wlan0"),
                  "연결된 네트워크가 변경되었습니다. 현재 네트워크에서 직접 연결을 다시 시작하세요. 공유기 임대 정리를 "
                  "확인하세요.",
                  false},
        GuideCase{"lan_became_public", route("8.8.8.8", "192.168.0.1", "eth0"),
                  "이 컴퓨터의 LAN 주소가 공인 IPv4로 변경되었습니다. 직접 연결을 다시 시작하세요. 공유기 임대 정리를 "
                  "확인하세요.",
                  false}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControllerTest, StoppingWhileTheGuideIsPreparedEndsIdle) {
  controller_->ops().route = [this](const Context& context) -> Result<Route> {
    // Fired from the lookup and not from the run, so waitRunning() returns once the guide is being
    // prepared.
    running_.fire();
    // Blocks until the stop cancels the guide's context, which is not the context the run had.
    context.wait();
    return fail(context.err());
  };
  controller_->ops().run = [](const Context&, const std::string&) { return routerSetupError(kHome, kGuideMessage); };
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  EXPECT_EQ(controller_->Status().Message, "포트 전달에 사용할 현재 LAN 주소를 확인하고 있습니다.");
  // The failed run would have led to an error with a guide; a stop at this point must end idle
  // instead.
  ASSERT_FALSE(controller_->Stop(Context::background()));
  const control::Status s = controller_->Status();
  EXPECT_EQ(s.Phase, control::ConnectionPhase::idle);
  EXPECT_EQ(s.Message, "외부 접속을 중지했습니다.");
}

TEST_F(ControllerTest, DisplayedGuideIsRefreshedAfterTenSecondsAndHiddenAfterTwenty) {
  // Atomic because the lookup runs on the controller's task threads while the test reads and
  // writes here.
  std::atomic<int> routeCalls = 0;
  std::atomic<bool> moved = false;
  controller_->ops().route = [&](const Context&) -> Result<Route> {
    ++routeCalls;
    if (moved) return route("192.168.0.99", "192.168.0.1", "eth0");
    return kHome;
  };
  controller_->ops().run = [](const Context&, const std::string&) { return routerSetupError(kHome, kGuideMessage); };
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitForPhase(control::ConnectionPhase::error);
  // The one lookup so far is the check made when the run failed.
  ASSERT_EQ(routeCalls, 1);

  // One second short of the refresh age: the answer is unchanged and no lookup starts.
  clock_.advance(9s);
  EXPECT_EQ(controller_->Status().ManualForward->LANIP, "192.168.0.10");
  EXPECT_EQ(routeCalls, 1);

  // Set before the poll that triggers the refresh, so the new lookup finds the new address.
  moved = true;
  clock_.advance(12s);  // 21 s old: hidden in the answer, refreshed in the background
  const control::Status hidden = controller_->Status();
  EXPECT_EQ(hidden.Message, "현재 LAN 주소를 확인하고 있습니다.");
  EXPECT_FALSE(hidden.ManualForward);
  // The guide is hidden but the phase stays, so the page keeps treating this as a failed
  // connection.
  EXPECT_EQ(hidden.Phase, control::ConnectionPhase::error);
  // The manual clock stands still here. Once the refresh is published the guide's age is zero, so
  // the guide shows again and further polls start no lookup.
  for (int i = 0; i < 1000 && !(controller_->Status().ManualForward && controller_->Status().ManualForward->LANIP == "192.168.0.99"); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  const control::Status refreshed = controller_->Status();
  ASSERT_TRUE(refreshed.ManualForward);
  EXPECT_EQ(refreshed.ManualForward->LANIP, "192.168.0.99");
  // A refresh that still finds the same router must bring back the original text, not the
  // placeholder shown while hidden.
  EXPECT_EQ(refreshed.Message, kGuideMessage);
}

TEST_F(ControllerTest, QuitIsRefusedWhileRunningAndEndsTheProcessContext) {
  runUntilCancelled();
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  EXPECT_EQ(controller_->PrepareQuit().error().message(), "직접 연결을 중지한 뒤 종료하세요.");
  ASSERT_FALSE(controller_->Stop(Context::background()));
  // Written after the stop, since both Start() and Stop() remove the record; what disappears below
  // is then the work of PrepareQuit().
  writeLoginRecord();
  auto quit = controller_->PrepareQuit();
  ASSERT_TRUE(quit);
  EXPECT_FALSE(fs::exists(loginFile_));
  // Refused before the quit function has been called: preparing alone closes the controller to new
  // connections.
  EXPECT_EQ(controller_->Start(Context::background(), "").message(), "Tavlin Connect가 종료 중입니다.");
  // The function is handed back, not run, so the process context is still alive at this point.
  EXPECT_EQ(quitCalls_, 0);
  (*quit)();
  EXPECT_EQ(quitCalls_, 1);
}

// Nothing was prepared here; the ended process context is enough to refuse a start.
TEST_F(ControllerTest, EndedProcessRefusesStarts) {
  process_.cancel();
  EXPECT_EQ(controller_->Start(Context::background(), "").message(), "Tavlin Connect가 종료 중입니다.");
}

TEST_F(ControllerTest, FailedForgetRefusesStartAndQuit) {
  // Puts a directory that is not empty in place of the record, which makes each removal fail.
  fs::create_directories(loginFile_ / "blocker");
  const char* const message = "로그인 복구 기록을 지우지 못했습니다. Mac 로그인 항목에서 Tavlin Connect를 끄세요.";
  EXPECT_EQ(controller_->Start(Context::background(), "").message(), message);
  EXPECT_EQ(controller_->PrepareQuit().error().message(), message);
  // With no task to stop, the failed removal is the whole result.
  EXPECT_EQ(controller_->Stop(Context::background()).message(), message);
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::idle);
}

TEST_F(ControllerTest, ProductionRunReportsMissingNavidrome) {
  // A second controller that keeps the real run and has no login file set. It is destroyed at the
  // end of the test, which joins its task.
  Controller fresh(process_.context, [] {}, dir_);
  // Stands in for an unreachable server. The English text must not reach the status; the user sees
  // the run's own message instead.
  fresh.ops().check = [](const Context&) { return newError("cannot reach local Navidrome at 127.0.0.1:4533"); };
  ASSERT_FALSE(fresh.Start(Context::background(), ""));
  for (int i = 0; i < 1000 && fresh.Status().Phase != control::ConnectionPhase::error; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fresh.Status().Message,
            "이 컴퓨터의 127.0.0.1:4533에서 Navidrome 응답을 확인할 수 없습니다. Navidrome을 실행하거나 음악 폴더를 선택하세요.");
}

TEST_F(ControllerTest, MusicSourceChangesWaitForTheConnection) {
  runUntilCancelled();
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  const char* const busy = "현재 설정을 마치거나 직접 연결을 중지한 뒤 음악 폴더를 변경하세요.";
  // The arguments do not matter yet, as the running connection refuses the change first.
  EXPECT_EQ(controller_->SelectLibrary(Context::background(), "", "", "", true).message(), busy);
  ASSERT_FALSE(controller_->Stop(Context::background()));
  EXPECT_FALSE(controller_->SelectLibrary(Context::background(), "", "", "", true));
  // An empty folder is how the choice of the existing server reads back.
  EXPECT_EQ(controller_->LibraryFolder().value(), "");
  // "short" has 5 characters, below the 8 that the message asks for, so the change fails before
  // the folder matters.
  EXPECT_EQ(controller_->SelectLibrary(Context::background(), "/x", "admin", "short", false).message(),
            "아이디와 8자 이상의 비밀번호를 입력하세요.");
  ASSERT_TRUE(controller_->PrepareQuit());
  // The request that succeeded above is now refused, because a prepared quit blocks library
  // changes with the same message.
  EXPECT_EQ(controller_->SelectLibrary(Context::background(), "", "", "", true).message(), busy);
}

TEST_F(ControllerTest, ProductionCheckNamesTheFolderServerWhenAFolderIsChosen) {
  Controller fresh(process_.context, [] {}, dir_);
  fs::create_directories(dir_ / "library");
  // Written after the controller was built, so the test also relies on the selection being read
  // when it is needed.
  std::ofstream(dir_ / "library" / "selection.json") << R"({"folder":"/nonexistent/music","identity":"linux:x"})" << "\n";
  ASSERT_FALSE(fresh.Start(Context::background(), ""));
  for (int i = 0; i < 1000 && fresh.Status().Phase != control::ConnectionPhase::error; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fresh.Status().Message, "음악 폴더 서버를 시작할 수 없습니다: 음악 폴더를 찾을 수 없습니다.");
  EXPECT_EQ(fresh.LibraryFolder().value(), "/nonexistent/music");
}

TEST_F(ControllerTest, DestroyingTheControllerEndsItsTask) {
  runUntilCancelled();
  ASSERT_FALSE(controller_->Start(Context::background(), ""));
  waitRunning();
  // The run waits for cancellation and Stop() was not called, so this returns only if the
  // destructor cancels before it joins.
  controller_.reset();  // must not hang or leave the task running
}

}  // namespace
}  // namespace tavlin::hostctl
