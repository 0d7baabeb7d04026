/*
 * Starts programs with posix_spawn and sees to their collection after they end. spawn() sets up
 * the standard streams and returns an object that owns the process; wait(), stop() or runToEnd()
 * then fetch its exit status once and keep it. Where the object goes away first, the process runs
 * on and is handed over for collection in the background. The end of a process is seen through a
 * pidfd, which can be polled together with the context's wake descriptor. runCommand() puts this
 * together and captures output along the way.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>


extern char** environ;

namespace tavlin {
namespace {

// Spawn attributes for a child that must start with the default signal dispositions and an
// empty mask, whatever this process blocks or ignores for itself.
class CleanSignalsAttr {
 public:
  CleanSignalsAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr_, &empty);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignalsAttr() { posix_spawnattr_destroy(&attr_); }
  CleanSignalsAttr(const CleanSignalsAttr&) = delete;
  CleanSignalsAttr& operator=(const CleanSignalsAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for `pidfd` to turn readable (the process ended), at most `timeoutMs` (negative: no
// limit), also returning when `wakeFd` turns readable. True when the process ended.
bool waitEnd(int pidfd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    // When both turn readable at once, the end of the process counts and not the wake-up.
    return ready > 0 && (fds[0].revents & POLLIN) != 0;
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// One thread for the whole process that collects the children nobody waits for, each as it
// ends. It starts with the first such child and lives until the process ends.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: children may end during exit
    return *reaper;
  }

  void adopt(pid_t pid, UniqueFd pidfd) {
    std::lock_guard lock(mu_);
    children_.push_back({pid, std::move(pidfd)});
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { loop(); });
      thread_.detach();
    }
    // A loop already in poll() has a list without this child; the wake-up makes it build a new
    // one.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  size_t pending() {
    std::lock_guard lock(mu_);
    return children_.size();
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void loop() {
    for (;;) {
      // The wake descriptor comes first, so fds[0] is it on each round. The lock is let go before
      // poll(), or adopt() would block for as long as no child ends.
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (const Child& c : children_) fds.push_back({c.pidfd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        uint64_t count;
        // Reading sets the counter back to zero; left unread, it would make the next poll() return
        // at once.
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      }
      std::lock_guard lock(mu_);
      std::erase_if(children_, [&](const Child& c) {
        // Children are matched by descriptor and not by position, because adopt() may have added
        // some since the list was built; those wait for the next round.
        for (const pollfd& p : fds) {
          if (p.fd == c.pidfd.get() && (p.revents & POLLIN) != 0) {
            reap(c.pid);
            return true;
          }
        }
        return false;
      });
    }
  }

  struct Child {
    pid_t pid;
    UniqueFd pidfd;
  };
  std::mutex mu_;
  std::vector<Child> children_;
  UniqueFd wake_;
  std::thread thread_;
};

int openFlags(int target) { return target == STDIN_FILENO ? O_RDONLY : O_WRONLY; }

}  // namespace

bool ExitStatus::exited() const { return WIFEXITED(raw); }
// Meaningful only when exited() is true: a program ending with exit(3) leaves raw at 768, from
// which this takes 3.
int ExitStatus::code() const { return WEXITSTATUS(raw); }
int ExitStatus::signal() const { return WTERMSIG(raw); }

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  std::vector<char*> argv{const_cast<char*>(options.program.c_str())};
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // No list means this process's own environment; an empty list means an empty environment.
  if (options.env) {
    for (const std::string& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  ChildProcess child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct Actions {
    posix_spawn_file_actions_t* a;
    ~Actions() { posix_spawn_file_actions_destroy(a); }
  } destroyActions{&actions};

  // The child's ends of its pipes, closed here once it has them.
  UniqueFd childEnds[3];
  const struct {
    Stream how;
    int target;
    UniqueFd* ours;
  } streams[3] = {{options.in, STDIN_FILENO, &child.in_}, {options.out, STDOUT_FILENO, &child.out_},
                  {options.err, STDERR_FILENO, &child.err_}};
  for (int i = 0; i < 3; ++i) {
    const auto& s = streams[i];
    if (s.how == Stream::null) {
      posix_spawn_file_actions_addopen(&actions, s.target, "/dev/null", openFlags(s.target), 0);
    } else if (s.how == Stream::pipe) {
      int fds[2];
      // Close-on-exec keeps these ends out of other programs; the copy that adddup2 makes on the
      // target does not carry the flag, so the child keeps that one.
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
      const bool input = s.target == STDIN_FILENO;
      s.ours->reset(input ? fds[1] : fds[0]);
      childEnds[i].reset(input ? fds[0] : fds[1]);
      posix_spawn_file_actions_adddup2(&actions, childEnds[i].get(), s.target);
    }
  }
  // The change of directory happens before the program is executed, so a relative program path is
  // looked up from workingDir.
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());

  const CleanSignalsAttr attr;
  char** environment = options.env ? envp.data() : environ;
  const int rc = options.searchPath
                     ? posix_spawnp(&child.pid_, options.program.c_str(), &actions, attr.get(), argv.data(), environment)
                     : posix_spawn(&child.pid_, options.program.c_str(), &actions, attr.get(), argv.data(), environment);
  // posix_spawn returns the error number itself and need not set errno. With pid_ at -1 the
  // destructor has nothing to collect.
  if (rc != 0) {
    child.pid_ = -1;
    return fail(systemError("exec: \"" + options.program + "\"", rc));
  }
  child.pidfd_.reset(pidfdOpen(child.pid_));
  // Leaving closes childEnds; a write end kept open here would stop readers of the pipe from
  // seeing its end.
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)),
      collected_(other.collected_.exchange(false)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

// release() comes first, since the process held so far would be forgotten when pid_ is
// overwritten.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    collected_ = other.collected_.exchange(false);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

// Does not end the process, only passes on the duty to collect it; nothing is left to do for an
// empty object or a known status.
void ChildProcess::release() {
  if (pid_ < 0 || status_) return;
  if (pidfd_) {
    Reaper::instance().adopt(pid_, std::move(pidfd_));
  } else {
    // No pidfd (a kernel before 5.3): collect it from a thread of its own.
    std::thread([pid = pid_] { reap(pid); }).detach();
  }
  pid_ = -1;
}

bool ChildProcess::exited() const {
  if (collected_) return true;
  if (!pidfd_) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// waitpid gives a status just once per process, so it is kept, and later calls return the copy.
ExitStatus ChildProcess::collect() {
  if (!status_) {
    status_ = ExitStatus{reap(pid_)};
    collected_ = true;
  }
  return *status_;
}

std::optional<ExitStatus> ChildProcess::wait(const Context& context) {
  if (status_) return status_;
  // An empty result means the context woke first and the process is not collected yet.
  if (pidfd_ && !waitEnd(pidfd_.get(), context.wakeFd(), -1)) return std::nullopt;
  return collect();
}

ExitStatus ChildProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (!exited()) {
    // Ask first, insist later.
    if (::kill(pid_, SIGINT) != 0) ::kill(pid_, SIGKILL);
    // The context is left out (-1), because a cancelled one would otherwise cut the grace period
    // to nothing.
    if (!pidfd_ || !waitEnd(pidfd_.get(), -1, static_cast<int>(grace.count()))) ::kill(pid_, SIGKILL);
  }
  return collect();
}

ExitStatus ChildProcess::runToEnd(const Context& context, std::chrono::milliseconds grace) {
  if (auto status = wait(context)) return *status;
  return stop(grace);
}

Error runCommand(const Context& context, SpawnOptions command, const RunOptions& options) {
  command.in = Stream::null;
  command.out = options.capturedStdout != nullptr ? Stream::pipe : Stream::null;
  command.err = options.capturedStderr != nullptr ? Stream::pipe : Stream::null;
  auto child = ChildProcess::spawn(command);
  if (!child) return child.error();

  // Collect the output while waiting, so a full pipe never stalls the program.
  std::vector<std::thread> collectors;
  std::pair<UniqueFd, std::string*> outputs[] = {{child->takeStdout(), options.capturedStdout},
                                                 {child->takeStderr(), options.capturedStderr}};
  for (auto& [fd, into] : outputs) {
    if (!fd) continue;
    // Each thread owns its pipe end and writes into the caller's string, which nobody else may
    // touch until the join.
    collectors.emplace_back([fd = std::move(fd), out = into] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        out->append(buf, static_cast<size_t>(n));
      }
    });
  }
  const ExitStatus status = child->runToEnd(context, options.killAfter);
  // Joined before any return below, so captured output is complete and the strings are free even
  // when the program failed.
  for (std::thread& t : collectors) t.join();
  if (!status.exited()) return newError("signal: " + std::string(strsignal(status.signal())));
  if (status.code() != 0) return makeError<ExitStatusError>(status.code());
  return Error();
}

size_t reaperPending() { return Reaper::instance().pending(); }

}  // namespace tavlin
