/*
 * Runs a child program with its stdout and stderr on pipes, so that a test can wait for its first
 * line or its exit and read its output. All reading goes through drain, which appends to outText_
 * and errText_; text read while waiting for one thing therefore stays available to the other
 * methods. wait is where an exit is noticed, and the status_ it stores tells the later calls and
 * the destructor that the process is already reaped.
 */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

extern char** environ;

namespace tavlin::testing {

HostProcess::HostProcess(const std::string& binary, const HostOptions& options) {
  int outPipe[2];
  int errPipe[2];
  ::pipe2(outPipe, O_CLOEXEC);
  ::pipe2(errPipe, O_CLOEXEC);

  // A map keeps one value per name, so an entry in options.env replaces the inherited one instead
  // of standing beside it.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers refer into envText, which must not grow after this point, since growth could move
  // the strings. The same holds for argText and argv.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = {binary};
  argText.insert(argText.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps its standard streams while the pipe
  // descriptors themselves close at exec.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  int inPipe[2] = {-1, -1};
  if (options.stdinPipe) {
    ::pipe2(inPipe, O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent gives up the child's ends of the pipes; while it held a write end, the output would
  // never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (options.stdinPipe) {
    ::close(inPipe[0]);
    in_ = inPipe[1];
  }
  out_ = outPipe[0];
  err_ = errPipe[0];
  // With the only read end gone, the child's writes to stdout fail, and firstLine returns empty at
  // once because out_ is negative.
  if (options.closedStdout) {
    ::close(out_);
    out_ = -1;
  }
}

HostProcess::~HostProcess() {
  // A reaped pid may already belong to another process, so it is signalled only while no status is
  // stored.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  closeStdin();
}

bool HostProcess::writeStdin(const std::string& bytes) {
  return in_ >= 0 && ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void HostProcess::closeStdin() {
  // Closing gives the child end of file on its stdin; the -1 makes a second call do nothing.
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void HostProcess::drain(int fd, std::string& into, std::chrono::milliseconds timeout) {
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  // Polling first keeps the read from blocking; a timeout of 0 takes just what is there, at most
  // 4096 bytes. At end of file poll reports the hang-up, read returns 0 and nothing is appended.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
}

std::optional<std::string> HostProcess::firstLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (outText_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    const size_t before = outText_.size();
    // Slices of at most 50 ms let the loop notice an exited child long before a deadline of, say,
    // 20 s.
    drain(out_, outText_, std::min(left, std::chrono::milliseconds(50)));
    if (outText_.size() == before && wait(std::chrono::milliseconds(0))) return std::nullopt;
  }
  return outText_.substr(0, outText_.find('\n'));
}

std::optional<int> HostProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // An exit code is stored as it is and a signal as its negative: exit(3) gives 3, SIGKILL
      // gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // the pipes hold the rest of what was written
      for (;;) {
        const size_t before = outText_.size() + errText_.size();
        drain(out_, outText_, std::chrono::milliseconds(0));
        drain(err_, errText_, std::chrono::milliseconds(0));
        // One drain takes at most 4096 bytes, so 10000 waiting bytes need three rounds, and a
        // fourth that adds nothing ends the loop.
        if (outText_.size() + errText_.size() == before) break;
      }
      return status_;
    }
    drain(err_, errText_, std::chrono::milliseconds(0));
    // The deadline is tested after waitpid, so a timeout of 0 still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void HostProcess::signal(int sig) { ::kill(pid_, sig); }

std::string HostProcess::stdoutText() {
  drain(out_, outText_, std::chrono::milliseconds(0));
  return outText_;
}

std::string HostProcess::stderrText() {
  drain(err_, errText_, std::chrono::milliseconds(0));
  return errText_;
}

std::optional<ControlUrl> parseControlUrl(const std::string& line) {
  // The groups nest: for port 8080, m[2] is "8080" and m[1] the host and port together, while m[3]
  // is the token after "/#". The whole line must match.
  static const std::regex form(R"(^http://(127\.0\.0\.1:([0-9]+))/#([A-Za-z0-9_-]{43})$)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  return ControlUrl{std::stoi(m[2].str()), m[1].str(), m[3].str()};
}

}  // namespace tavlin::testing
