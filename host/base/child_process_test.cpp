/*
 * Runs real /bin/sh children whose scripts play obedient, stubborn and abandoned processes, and
 * checks what comes back through pipes, wait statuses and error values. A child that goes out of
 * scope uncollected is followed through reaperPending(), one count for the whole process, so
 * children left by other tests delay its return to 0 too. The zombie check reads /proc and so
 * needs Linux.
 */
#include "base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/process.h"

namespace tavlin {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) { return {.program = "/bin/sh", .args = {"-c", script}}; }

// Reads to end of file, which a pipe reports only once the last copy of its write end is closed. A
// read error also ends the loop and returns what came so far.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Whether `pid` is a zombie of ours (ended, not collected).
bool zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name in parentheses may itself hold spaces or ')', so the last ')' is taken; the
  // state letter stands two places after it, as in "42 (sh) Z 1". With no such file the line stays
  // empty and the answer is false.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, PipesEnvironmentAndWorkingDirectory) {
  auto child = ChildProcess::spawn({.program = "/bin/sh",
                                    .args = {"-c", "read line; echo \"$line $GREETING $(pwd)\"; echo oops >&2"},
                                    .env = std::vector<std::string>{"GREETING=hello"},
                                    .workingDir = "/tmp",
                                    .in = Stream::pipe,
                                    .out = Stream::pipe,
                                    .err = Stream::null});
  ASSERT_TRUE(child) << child.error().message();
  {
    UniqueFd in = child->takeStdin();
    ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
  }
  UniqueFd out = child->takeStdout();
  EXPECT_EQ(readAll(out.get()), "ping hello /tmp\n");
  const auto status = child->wait(Context::background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_TRUE(child->exited());
}

TEST(ChildProcess, WaitEndsWithTheContextAndStopInterruptsThenKills) {
  // With exec, sleep takes over the shell's pid, so the interrupt reaches sleep itself.
  auto patient = ChildProcess::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(patient);
  auto [context, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(patient->wait(context));
  EXPECT_FALSE(patient->exited());
  const auto interrupted = patient->stop(5s);
  EXPECT_FALSE(interrupted.exited());
  EXPECT_EQ(interrupted.signal(), SIGINT);

  // One that ignores the interrupt (an ignored signal stays ignored across exec) is killed after
  // the grace.
  auto stubborn = ChildProcess::spawn({.program = "/bin/sh", .args = {"-c", "trap '' INT; echo ready; exec sleep 30"},
                                       .out = Stream::pipe});
  ASSERT_TRUE(stubborn);
  UniqueFd out = stubborn->takeStdout();
  // "ready\n" is exactly six bytes. Reading it proves that the trap is in place before stop()
  // sends the interrupt; otherwise SIGINT could still end the shell.
  char ready[6] = {};
  ASSERT_EQ(::read(out.get(), ready, sizeof ready), 6);
  const auto started = std::chrono::steady_clock::now();
  const auto killed = stubborn->stop(200ms);
  EXPECT_EQ(killed.signal(), SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ChildProcess, ChildrenNobodyWaitsForAreCollected) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 5; ++i) {
    auto child = ChildProcess::spawn(shell("exit 0"));
    ASSERT_TRUE(child);
    pids.push_back(child->pid());
  }  // each left to the reaper as it goes out of scope
  // Collection happens on another thread, so this polls for at most 500 times 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && reaperPending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reaperPending(), 0u);
  for (pid_t pid : pids) EXPECT_FALSE(zombie(pid)) << pid;
}

TEST(ChildProcess, MissingProgramIsAnError) {
  EXPECT_FALSE(ChildProcess::spawn({.program = "/nonexistent/program"}));
  EXPECT_FALSE(ChildProcess::spawn({.program = "no-such-program-anywhere", .searchPath = true}));
}

TEST(RunCommand, CapturesOutputAndReportsTheExit) {
  std::string out;
  std::string err;
  const Error failed = runCommand(Context::background(), shell("echo out; echo err >&2; exit 3"),
                                  {.capturedStdout = &out, .capturedStderr = &err});
  const auto* exit = as<ExitStatusError>(failed);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status(), 3);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  // $$ is the shell's own pid, so the shell dies by a signal and has no exit status to report.
  EXPECT_EQ(runCommand(Context::background(), shell("kill -TERM $$")).message(), "signal: Terminated");
  EXPECT_FALSE(runCommand(Context::background(), shell("exit 0")));
}

TEST(StartDetached, HandsOverTheOutputAndLeavesNoZombie) {
  auto out = startDetached("/bin/sh", {"-c", "echo detached"}, {.captureStdout = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(readAll(out->get()), "detached\n");
  for (int i = 0; i < 500 && reaperPending() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reaperPending(), 0u);
}

}  // namespace
}  // namespace tavlin
