// The controller around a real pipeline whose steps are fakes: the ready status, the report
// that ends in the guide, and the login-restore record's life.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "connection/fake_operations.h"
#include "hostctl/controller.h"
#include "temp_dir.h"

namespace tavlin::hostctl {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using connection::testing::FakeNetwork;
using connection::testing::ip;

const char* const kReady = "원본 서버의 HTTPS 인증서를 확인했습니다. 휴대폰에서 Wi-Fi와 VPN을 끄고 접속해 보세요.";
const char* const kRestoring = "로그인 후 직접 연결을 복구하기 위해 Navidrome과 네트워크를 기다리고 있습니다.";

// Puts a real Controller on fake network steps and a fake clock. The helpers poll in real time for
// the controller's background work, while the tests move the controller's own waits forward by
// advancing the fake clock.
class PipelineController : public ::testing::Test {
 protected:
  PipelineController() {
    controller_ = std::make_unique<Controller>(process_.context, [] {}, dir_.string());
    controller_->setLoginFile(loginFile_.string());
    // Every step but the body itself: the controller's own run goes through them.
    auto run = controller_->ops().run;
    // Assigning through the base reference replaces the steps in one go, run included, which is
    // why run is saved before and put back after.
    static_cast<connection::Operations&>(controller_->ops()) = network_.operations();
    controller_->ops().run = run;
  }
  // The controller goes first, while the process context and the fakes it uses still exist.
  ~PipelineController() override {
    controller_.reset();
    process_.cancel();
  }
  // Polls for up to about 10 s of real time (2000 times 5 ms). On a timeout it records a failure
  // but still returns the current status, so the caller's later expectations run too.
  control::Status waitFor(control::ConnectionPhase phase) {
    for (int i = 0; i < 2000; ++i) {
      const control::Status s = controller_->Status();
      if (s.Phase == phase) return s;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "phase never became " << phase << "; is " << controller_->Status().Phase << ": "
                  << controller_->Status().Message;
    return controller_->Status();
  }
  // Starts and waits until the origin's first handshake is verified.
  control::Status startReady(const std::string& host = "") {
    // Readiness is allowed before the start, so the handshake can succeed as soon as the fake
    // clock has moved the 2 s on.
    network_.serving->allowReady(true);
    EXPECT_FALSE(controller_->Start(Context::background(), host));
    EXPECT_TRUE(network_.serving->waitServing());
    settleThenAdvance(2s);
    return waitFor(control::ConnectionPhase::ready);
  }
  // Waits until something sleeps on the fake clock before moving it. An advance made earlier would
  // not count towards a sleep that starts afterwards, and the test would hang on it.
  void settleThenAdvance(Clock::duration by) {
    for (int i = 0; i < 2000 && !network_.clock.waiting(); ++i) std::this_thread::sleep_for(5ms);
    network_.clock.advance(by);
  }
  // A missing file reads as an empty string.
  std::string record() {
    std::ifstream in(loginFile_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The order of these members matters: dir_ and loginFile_ are initialized from the ones above
  // them, and controller_ comes last because it uses the context and the fakes.
  tavlin::testing::TempDir temp_;
  fs::path dir_ = temp_.path();
  fs::path loginFile_ = dir_ / "last-active-connection.json";
  CancelableContext process_ = withCancel(Context::background());
  FakeNetwork network_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(PipelineController, ReadyBehindARouterOffersTheReportWhichEndsInTheGuide) {
  const control::Status ready = startReady();
  EXPECT_EQ(ready.Message, kReady);
  EXPECT_EQ(ready.Address, "https://11.22.33.7");
  EXPECT_TRUE(ready.CanReportUnreachable);

  ASSERT_FALSE(controller_->ReportUnreachable(Context::background()));
  const control::Status guide = controller_->Status();
  EXPECT_EQ(guide.Phase, control::ConnectionPhase::error);
  EXPECT_EQ(guide.Message, "모바일 데이터에서 연결되지 않았습니다. 원본 컴퓨터로 전달되는 공유기 규칙을 확인하세요.");
  ASSERT_TRUE(guide.ManualForward);
  EXPECT_EQ(guide.ManualForward->LANIP, "192.168.0.10");
  EXPECT_EQ(guide.RouterURL, "http://192.168.0.1/");
  // The guide is built from the route as it is now, looked up with 5 s.
  const auto budgets = network_.budgetsSoFar();
  // Calling back() on an empty list is undefined, so this has to end the test rather than merely
  // note a failure.
  ASSERT_FALSE(budgets.empty());
  EXPECT_EQ(budgets.back(), (std::pair<std::string, std::optional<Clock::duration>>{"route", Clock::duration(5s)}));
  ASSERT_TRUE(network_.lease->closed());
  // Outside a ready connection the report is refused.
  EXPECT_EQ(controller_->ReportUnreachable(Context::background()).message(), "현재 연결 상태를 다시 확인하세요.");
}

// Here the computer's own route address is public and is also the address served, so there is no
// router whose forwarding rules a guide could explain. The refused report must leave the
// connection ready.
TEST_F(PipelineController, APublicComputerIsNeverOfferedTheReport) {
  network_.route = {ip("44.55.66.20"), ip("44.55.66.1"), "eth0"};
  const control::Status ready = startReady();
  EXPECT_EQ(ready.Address, "https://44.55.66.20");
  EXPECT_FALSE(ready.CanReportUnreachable);
  EXPECT_EQ(controller_->ReportUnreachable(Context::background()).message(), "현재 연결 상태를 다시 확인하세요.");
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::ready);
}

TEST_F(PipelineController, TheRecordIsWrittenWhenReadyWhileArmedAndKeptOnlyByAShutdown) {
  // Not armed: nothing is written.
  startReady();
  EXPECT_FALSE(fs::exists(loginFile_));
  // Arming while ready writes it at once.
  ASSERT_FALSE(controller_->ConfigureLogin(true, false));
  EXPECT_EQ(record(), "{\"host\":\"\",\"source\":\"existing\"}\n");
  // Masked to the permission bits this is 0600: the owner may read and write, group and others get
  // nothing.
  EXPECT_EQ(fs::status(loginFile_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A shutdown (SIGTERM) keeps it; a user's stop removes it.
  ASSERT_FALSE(controller_->stop(Context::background(), false));
  EXPECT_TRUE(fs::exists(loginFile_));

  // The lookup key carries the trailing dot of an absolute DNS name, while the host passed to the
  // start has none. It resolves to the same address that the automatic case serves.
  network_.dns["music.example.com."] = std::vector<address::IP>{ip("11.22.33.7")};
  startReady("music.example.com");  // a user's start removes the record, the ready one writes it again
  EXPECT_EQ(record(), "{\"host\":\"music.example.com\",\"source\":\"existing\"}\n");
  ASSERT_FALSE(controller_->Stop(Context::background()));
  EXPECT_FALSE(fs::exists(loginFile_));
}

TEST_F(PipelineController, AFailedWriteOfTheRecordDoesNotStopTheConnection) {
  // The record's folder is gone: removing what is not there succeeds, writing fails.
  controller_->setLoginFile((dir_ / "gone" / "last-active-connection.json").string());
  // Arming while idle with restore off returns before the file is touched, so it succeeds although
  // the folder is missing. The failure shows up only when the ready connection writes its record,
  // as a sentence added to the ready message.
  ASSERT_FALSE(controller_->ConfigureLogin(true, false));
  const control::Status ready = startReady();
  EXPECT_EQ(ready.Message, std::string(kReady) + " 로그인 복구 설정을 저장할 수 없습니다.");
  EXPECT_EQ(ready.Address, "https://11.22.33.7");
  EXPECT_TRUE(ready.CanReportUnreachable);
}

TEST_F(PipelineController, RestoreWaitsOneTwoFourUpToThirtySecondsForTheMusicSource) {
  std::ofstream(loginFile_) << R"({"host":"","source":"existing"})" << "\n";
  // Atomic because the check runs on the controller's thread while the test reads the count and
  // flips the flag.
  std::atomic<int> checks = 0;
  std::atomic<bool> navidromeUp = false;
  controller_->ops().check = [&](const Context& context) {
    network_.call("check", context);
    ++checks;
    return navidromeUp ? Error() : newError("connection refused");
  };
  network_.serving->allowReady(true);
  ASSERT_FALSE(controller_->ConfigureLogin(true, true));
  EXPECT_EQ(controller_->Status().Message, kRestoring);
  // The check runs at once, then after pauses of 1, 2, 4, 8, 16, 30 and 30 s.
  int expected = 1;
  // Each round stops 1 ms short of the pause, expects no new check, then adds the last
  // millisecond. For the first pause that is 999 ms with the count still 1, then 1 ms, after which
  // the next round waits for 2.
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    for (int i = 0; i < 2000 && checks < expected; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(checks, expected);
    settleThenAdvance(pause - 1ms);
    // Real time, not fake: it gives a check that fired too early the chance to be counted.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(checks, expected) << "checked again before " << pause.count() << " s";
    EXPECT_EQ(controller_->Status().Message, kRestoring);
    settleThenAdvance(1ms);
    ++expected;
  }
  // Each attempt's check and route have 30 s.
  for (const auto& [step, budget] : network_.budgetsSoFar()) EXPECT_EQ(budget, Clock::duration(30s)) << step;
  // Navidrome appears: the next attempt starts the connection by itself.
  for (int i = 0; i < 2000 && checks < expected; ++i) std::this_thread::sleep_for(5ms);
  // After seven pauses expected is 8, so the eighth check has been counted by now. The following
  // one is due after another capped pause of 30 s.
  navidromeUp = true;
  settleThenAdvance(30s);
  EXPECT_TRUE(network_.serving->waitServing());
  settleThenAdvance(2s);
  EXPECT_EQ(waitFor(control::ConnectionPhase::ready).Address, "https://11.22.33.7");
  EXPECT_EQ(record(), "{\"host\":\"\",\"source\":\"existing\"}\n");
}

TEST_F(PipelineController, SwitchingRecoveryOffStopsARestore) {
  std::ofstream(loginFile_) << R"({"host":"","source":"existing"})" << "\n";
  // A check that keeps failing holds the restore in its retry loop, so switching recovery off
  // meets one that is still running.
  network_.checkError = newError("connection refused");
  ASSERT_FALSE(controller_->ConfigureLogin(true, true));
  EXPECT_EQ(controller_->Status().Phase, control::ConnectionPhase::starting);
  ASSERT_FALSE(controller_->ConfigureLogin(false, false));
  const control::Status stopping = controller_->Status();
  // The cancelled run may already have reached idle when the status is read, so the stopping
  // message is compared only if that phase is seen.
  if (stopping.Phase == control::ConnectionPhase::stopping) {
    EXPECT_EQ(stopping.Message, "로그인 복구를 중지하고 있습니다.");
  }
  EXPECT_EQ(waitFor(control::ConnectionPhase::idle).Message, "외부 접속을 중지했습니다.");
  EXPECT_FALSE(fs::exists(loginFile_));
}

TEST_F(PipelineController, WhatARestoreFindsInTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> record;  // none: no file
    control::ConnectionPhase phase;
    std::string message;  // of the status and of the error, if any
    bool errs;
    bool kept;
  };
  const char* const unreadable = "로그인 복구 기록을 읽을 수 없습니다. 직접 연결을 다시 시작하세요.";
  // The mixed-case keys are deliberate: "HOST" must get as far as the host check and "Host" must
  // restore, so member names match whatever their case. A changed source is no error, yet its
  // record is removed.
  const std::vector<Case> cases = {
      {"no_record", std::nullopt, control::ConnectionPhase::idle, "음악 소스를 선택한 뒤 자동 연결을 시작하세요.", false, false},
      {"not_json", "{", control::ConnectionPhase::error, unreadable, true, true},
      {"no_host", R"({"source":"existing"})", control::ConnectionPhase::error, unreadable, true, true},
      {"null_host", R"({"host":null,"source":"existing"})", control::ConnectionPhase::error, unreadable, true, true},
      {"other_source", R"({"host":"","source":"0123"})", control::ConnectionPhase::idle,
       "음악 소스가 변경되었습니다. 현재 소스로 직접 연결을 시작하세요.", false, false},
      {"bad_host", R"({"HOST":"192.168.0.2","source":"existing"})", control::ConnectionPhase::error,
       "공인 IPv4 주소 또는 DNS 전용 호스트 이름을 확인하세요.", true, true},
      {"restores", R"({"Host":"","Source":"existing","other":1})", control::ConnectionPhase::starting, kRestoring, false, true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh controller that starts out idle, since a restore is attempted only
    // from that phase. The old one is stopped first, so that a restore left waiting by the
    // previous case does not run on.
    controller_->stop(Context::background(), false);
    fs::remove(loginFile_);
    controller_ = std::make_unique<Controller>(process_.context, [] {}, dir_.string());
    controller_->setLoginFile(loginFile_.string());
    // These controllers do not get the fake steps. A check that fails every time keeps the restore
    // from reaching the route lookup, which runs only after a successful check.
    controller_->ops().check = [](const Context&) { return newError("connection refused"); };
    if (c.record) std::ofstream(loginFile_) << *c.record;
    const Error err = controller_->ConfigureLogin(true, true);
    EXPECT_EQ(static_cast<bool>(err), c.errs) << c.name << ": " << err.message();
    if (err) {
      EXPECT_EQ(err.message(), c.message) << c.name;
    }
    EXPECT_EQ(controller_->Status().Phase, c.phase) << c.name;
    EXPECT_EQ(controller_->Status().Message, c.message) << c.name;
    EXPECT_EQ(fs::exists(loginFile_), c.kept) << c.name;
  }
  // Ends the restore that the last case left waiting.
  controller_->stop(Context::background(), false);
  // Without a record path there is no recovery at all.
  Controller without(process_.context, [] {}, dir_.string());
  EXPECT_EQ(without.ConfigureLogin(true, false).message(), "Mac 앱에서 로그인 복구를 설정하세요.");
}

}  // namespace
}  // namespace tavlin::hostctl
