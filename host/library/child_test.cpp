/*
 * Tests the child's setup line, the command built from it and the stopping of Navidrome, with a
 * shell script standing in for the program. ChildFixture gives each test a temporary directory
 * holding a valid key, and the script leaves its environment, directory and pid there as files.
 * Some tests call the functions directly; those on ChildMode start the real host binary and drive
 * it through its standard input. The pid file is the signal between the sides: tests wait for it
 * before they stop anything.
 */
#include "library/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host_process.h"
#include "temp_dir.h"

namespace tavlin::library {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A stand-in Navidrome: records its environment, directory and pid, then waits for a signal.
class ChildFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::path(root_.path()) / "data";
    fs::create_directories(data_);
    std::ofstream(data_ / "password.key") << std::string(64, 'k');
  }

  // The pid is written last, so once that file has content the other two files are complete and
  // the trap is set. An empty onInterrupt yields trap '' INT, which makes the shell ignore the
  // interrupt.
  fs::path writeProgram(const std::string& onInterrupt) {
    const fs::path program = fs::path(root_.path()) / "navidrome";
    std::ofstream(program) << "#!/bin/sh\n"
                           << "env > '" << (fs::path(root_.path()) / "env").string() << "'\n"
                           << "pwd > '" << (fs::path(root_.path()) / "pwd").string() << "'\n"
                           << "trap '" << onInterrupt << "' INT\n"
                           << "echo $$ > '" << (fs::path(root_.path()) / "pid").string() << "'\n"
                           << "while :; do sleep 0.05; done\n";
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }

  // Values follow the field order of childConfig. The temporary root serves as both music folder
  // and session directory.
  childConfig config(const fs::path& program) const {
    return {program.string(), root_.path(), data_.string(), "40999", "/" + std::string(48, 'a'), root_.path()};
  }

  bool waitFor(const fs::path& file) const {
    for (int i = 0; i < 500; ++i) {
      // The shell creates the file before echo fills it, so existence alone is not enough. 500
      // rounds of 10 ms give up after about five seconds.
      if (fs::exists(file) && fs::file_size(file) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Call only after waitFor has seen the pid file, since stoi throws on empty text.
  pid_t recordedPid() const { return std::stoi(tavlin::testing::readFileText(fs::path(root_.path()) / "pid")); }

  tavlin::testing::TempDir root_;
  fs::path data_;
};

TEST(ChildConfig, RoundTripsAndReadsKeysInAnyCase) {
  const childConfig c{"/bin/nd", "/music", "/data", "4000", "/abc", "/session"};
  const std::string line = encodeChildConfig(c);
  EXPECT_EQ(line, R"({"Binary":"/bin/nd","Folder":"/music","Data":"/data","Port":"4000","Prefix":"/abc","SessionDir":"/session"})"
                  "\n");
  auto back = parseChildConfig(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SessionDir, "/session");
  // The extra key holds a number and still passes, because only the six known names have their
  // type checked.
  auto lower = parseChildConfig(R"({"binary":"/b","FOLDER":"/f","extra":1})");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Binary, "/b");
  EXPECT_EQ(lower->Folder, "/f");
  EXPECT_FALSE(parseChildConfig("{not json"));
  EXPECT_FALSE(parseChildConfig(R"({"Port":4000})"));
}

TEST_F(ChildFixture, CommandDropsInheritedNavidromeSettingsAndAddsTheFixedOnes) {
  // Three spellings of the ND_ prefix must go, while NDX=keep must stay because its third
  // character is not an underscore. The comparison below also fixes the order: inherited entries
  // first, then the fixed ones.
  auto cmd = command(config("/opt/navidrome"), {"PATH=/usr/bin", "ND_PORT=1", "nd_loglevel=debug", "Nd_x=y", "NDX=keep"});
  ASSERT_TRUE(cmd) << cmd.error().message();
  EXPECT_EQ(cmd->program, "/opt/navidrome");
  EXPECT_TRUE(cmd->args.empty());
  EXPECT_EQ(cmd->workingDir, data_.string());
  const std::vector<std::string> expected = {
      "PATH=/usr/bin",
      "NDX=keep",
      "ND_PASSWORDENCRYPTIONKEY=" + std::string(64, 'k'),
      "ND_ADDRESS=127.0.0.1",
      "ND_PORT=40999",
      "ND_BASEURL=/" + std::string(48, 'a'),
      "ND_DATAFOLDER=" + data_.string(),
      "ND_MUSICFOLDER=" + root_.path(),
      "ND_TLSCERT=" + root_.path() + "/cert.pem",
      "ND_TLSKEY=" + root_.path() + "/key.pem",
      "ND_ENABLEINSIGHTSCOLLECTOR=false",
      "ND_ENABLEEXTERNALSERVICES=false",
      "ND_ENABLESHARING=false",
      "ND_PLUGINS_ENABLED=false",
      "ND_SCANNER_SCANONSTARTUP=true",
      "ND_SCANNER_FOLLOWSYMLINKS=false",
      "ND_LOGLEVEL=error",
  };
  EXPECT_EQ(cmd->env, expected);
}

TEST_F(ChildFixture, CommandNeedsAKeyOfExactly64Bytes) {
  // One byte short, one byte long and empty: each file is readable, so the size check alone
  // refuses it.
  for (const size_t size : {63u, 65u, 0u}) {
    std::ofstream(data_ / "password.key", std::ios::trunc) << std::string(size, 'k');
    auto cmd = command(config("/opt/navidrome"), {});
    ASSERT_FALSE(cmd) << size;
    EXPECT_EQ(cmd.error().message(), "저장된 폴더 계정 키를 읽을 수 없습니다.");
  }
  fs::remove(data_ / "password.key");
  EXPECT_FALSE(command(config("/opt/navidrome"), {}));
}

TEST_F(ChildFixture, StopInterruptsThenKills) {
  // The first script exits with status 0 on the interrupt, so no error is expected. The second
  // ignores it and has to be killed, which runCommand reports as an error.
  for (const auto& [onInterrupt, expectError] : {std::pair{"exit 0", false}, std::pair{"", true}}) {
    // Without this the second round would find the first round's pid file and cancel before the
    // new script had set its trap.
    fs::remove(fs::path(root_.path()) / "pid");
    auto cmd = command(config(writeProgram(onInterrupt)), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(cmd);
    auto [context, cancel] = withCancel(Context::background());
    // runCommand blocks this thread, so the cancel has to come from another one.
    std::thread stopper([&, cancel = cancel] {
      waitFor(fs::path(root_.path()) / "pid");
      cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    // A grace period of 300 ms keeps the killing round short. RunChild passes no such option, so
    // the ChildMode test further down waits for the default.
    const Error err = runCommand(context, std::move(*cmd), {.killAfter = 300ms});
    stopper.join();
    EXPECT_EQ(static_cast<bool>(err), expectError) << onInterrupt << ": " << err.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Signal 0 only asks whether the process exists. An exited process that nobody has waited for
    // still counts as existing, so this shows it was reaped too.
    EXPECT_NE(::kill(recordedPid(), 0), 0);  // gone
  }
}

TEST_F(ChildFixture, RunReportsTheExitAndCapturesOutput) {
  SpawnOptions cmd{.program = "/bin/sh",
                   .args = {"-c", "echo listed; exit 3"},
                   .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                   .workingDir = root_.path()};
  std::string out;
  const Error err = runCommand(Context::background(), cmd, {.capturedStdout = &out});
  // A non-zero exit comes back as an error carrying the status, and the output written before it
  // is still captured.
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(out, "listed\n");
}

// The real binary in its child mode.
class ChildMode : public ChildFixture {
 protected:
  // The pipe gives the test the writing end of standard input; closing it plays the part of the
  // host going away.
  std::unique_ptr<tavlin::testing::HostProcess> start(std::map<std::string, std::string> env = {}) {
    return std::make_unique<tavlin::testing::HostProcess>(
        TAVLIN_HOST_BINARY, tavlin::testing::HostOptions{.args = {"--library-child"}, .env = env, .stdinPipe = true});
  }
};

TEST_F(ChildMode, RunsNavidromeUntilTheHostGoesAway) {
  // Both variables sit in the child's own environment and must not reach Navidrome, whose port has
  // to come from the setup line.
  auto child = start({{"ND_PORT", "1"}, {"nd_loglevel", "debug"}});
  ASSERT_TRUE(child->writeStdin(encodeChildConfig(config(writeProgram("exit 0")))));
  ASSERT_TRUE(waitFor(fs::path(root_.path()) / "pid"));
  const std::string env = tavlin::testing::readFileText(fs::path(root_.path()) / "env");
  EXPECT_NE(env.find("ND_PORT=40999\n"), std::string::npos);
  EXPECT_EQ(env.find("ND_PORT=1\n"), std::string::npos);
  EXPECT_EQ(env.find("nd_loglevel"), std::string::npos);
  EXPECT_EQ(tavlin::testing::readFileText(fs::path(root_.path()) / "pwd"), data_.string() + "\n");
  child->closeStdin();  // what the end of the host looks like from here
  // Status 0 needs the whole chain: end of input, cancel, interrupt, and the script's own exit 0.
  EXPECT_EQ(child->wait(), 0);
  EXPECT_NE(::kill(recordedPid(), 0), 0);
  EXPECT_EQ(child->stdoutText() + child->stderrText(), "");
}

TEST_F(ChildMode, NavidromeThatIgnoresTheInterruptIsKilled) {
  auto child = start();
  ASSERT_TRUE(child->writeStdin(encodeChildConfig(config(writeProgram("")))));
  ASSERT_TRUE(waitFor(fs::path(root_.path()) / "pid"));
  const auto closed = std::chrono::steady_clock::now();
  child->closeStdin();
  // The killed program makes RunChild return an error, seen here as exit status 1.
  EXPECT_EQ(child->wait(std::chrono::seconds(15)), 1);
  // The lower bound shows that the program was given time after the interrupt and was not killed
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 3900ms);
  EXPECT_NE(::kill(recordedPid(), 0), 0);
}

TEST_F(ChildMode, RefusesABadSetupBeforeStartingAnything) {
  const fs::path program = writeProgram("exit 0");
  childConfig relative = config(program);
  relative.Folder = "music";
  // A relative music folder fails the path check, the second line fails to parse, and the 20-byte
  // piece of a valid line ends before any newline, so reading it fails.
  const std::string cases[] = {encodeChildConfig(relative), "{not json}\n", encodeChildConfig(config(program)).substr(0, 20)};
  for (const std::string& input : cases) {
    auto child = start();
    child->writeStdin(input);
    child->closeStdin();
    EXPECT_EQ(child->wait(), 1) << input;
    EXPECT_EQ(child->stderrText(), "");
  }
  // The setup line is valid this time and the failure comes from command. Standard input stays
  // open, so the child can exit only because finish wakes its watching thread.
  std::ofstream(data_ / "password.key", std::ios::trunc) << std::string(63, 'k');
  auto child = start();
  child->writeStdin(encodeChildConfig(config(program)));
  EXPECT_EQ(child->wait(), 1);
  // Every start in this test would have written to the same pid file, so one look at the end
  // covers them all.
  EXPECT_FALSE(fs::exists(fs::path(root_.path()) / "pid"));
}

}  // namespace
}  // namespace tavlin::library
