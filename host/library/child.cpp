#include "library/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavlin::library {
namespace {

constexpr size_t kMaxLine = 65536;

bool hasNavidromePrefix(std::string_view entry) {
  if (entry.size() < 3) return false;
  return (entry[0] == 'N' || entry[0] == 'n') && (entry[1] == 'D' || entry[1] == 'd') && entry[2] == '_';
}

// Reads up to and including the first newline through a buffer of kMaxLine bytes.
Result<std::string> readFirstLine(int fd) {
  std::string line;
  char c;
  while (line.size() < kMaxLine) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read configuration", errno));
    }
    if (n == 0) return fail(newError("unexpected end of configuration"));
    line += c;
    if (c == '\n') return line;
  }
  return fail(newError("configuration line too long"));
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the process behind `pidfd` to exit, at most `timeout` (negative: no limit), also
// returning when `wakeFd` turns readable. True when it exited.
bool waitExit(int pidfd, int wakeFd, int timeoutMs) {
  pollfd fds[2] = {{pidfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && (fds[0].revents & POLLIN) != 0;
  }
}

}  // namespace

std::string encodeChildConfig(const childConfig& c) {
  return dumpCompact(Json{{"Binary", c.Binary},
                          {"Folder", c.Folder},
                          {"Data", c.Data},
                          {"Port", c.Port},
                          {"Prefix", c.Prefix},
                          {"SessionDir", c.SessionDir}}) +
         "\n";
}

Result<childConfig> parseChildConfig(std::string_view line) {
  auto parsed = parseJson(line);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(newError("invalid library setup"));
  childConfig c;
  const std::pair<const char*, std::string*> fields[] = {{"Binary", &c.Binary}, {"Folder", &c.Folder},
                                                         {"Data", &c.Data},     {"Port", &c.Port},
                                                         {"Prefix", &c.Prefix}, {"SessionDir", &c.SessionDir}};
  for (const auto& [name, slot] : fields) {
    const Json* v = findMember(*parsed, name);
    if (v != nullptr && !v->is_string()) return fail(newError(std::string("invalid ") + name));
    if (v != nullptr) *slot = v->get<std::string>();
  }
  return c;
}

Result<NavidromeCommand> command(const childConfig& c, const std::vector<std::string>& inheritedEnv) {
  auto key = readFile(joinPath(c.Data, "password.key"));
  if (!key || key->size() != 64) return fail(newError("저장된 폴더 계정 키를 읽을 수 없습니다."));
  NavidromeCommand cmd;
  cmd.program = c.Binary;
  cmd.workingDir = c.Data;
  for (const std::string& entry : inheritedEnv) {
    if (!hasNavidromePrefix(entry)) cmd.env.push_back(entry);
  }
  const std::string fixed[] = {
      "ND_PASSWORDENCRYPTIONKEY=" + *key,
      "ND_ADDRESS=127.0.0.1",
      "ND_PORT=" + c.Port,
      "ND_BASEURL=" + c.Prefix,
      "ND_DATAFOLDER=" + c.Data,
      "ND_MUSICFOLDER=" + c.Folder,
      "ND_TLSCERT=" + joinPath(c.SessionDir, "cert.pem"),
      "ND_TLSKEY=" + joinPath(c.SessionDir, "key.pem"),
      "ND_ENABLEINSIGHTSCOLLECTOR=false",
      "ND_ENABLEEXTERNALSERVICES=false",
      "ND_ENABLESHARING=false",
      "ND_PLUGINS_ENABLED=false",
      "ND_SCANNER_SCANONSTARTUP=true",
      "ND_SCANNER_FOLLOWSYMLINKS=false",
      "ND_LOGLEVEL=error",
  };
  cmd.env.insert(cmd.env.end(), std::begin(fixed), std::end(fixed));
  return cmd;
}

Error run(const Context& context, const NavidromeCommand& cmd, const RunOptions& options) {
  std::vector<char*> argv{const_cast<char*>(cmd.program.c_str())};
  for (const std::string& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // One pipe per captured stream; the rest goes to /dev/null.
  struct Capture {
    int target;
    std::string* into;
    UniqueFd readEnd;
    UniqueFd writeEnd;
  } captures[2] = {{STDOUT_FILENO, options.capturedStdout, {}, {}}, {STDERR_FILENO, options.capturedStderr, {}, {}}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (Capture& c : captures) {
    int fds[2];
    if (c.into != nullptr && ::pipe2(fds, O_CLOEXEC) == 0) {
      c.readEnd.reset(fds[0]);
      c.writeEnd.reset(fds[1]);
      posix_spawn_file_actions_adddup2(&actions, c.writeEnd.get(), c.target);
    } else {
      posix_spawn_file_actions_addopen(&actions, c.target, "/dev/null", O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addchdir_np(&actions, cmd.workingDir.c_str());
  const CleanSignalsAttr attr;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cmd.program.c_str(), &actions, attr.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  for (Capture& c : captures) c.writeEnd.reset();
  if (rc != 0) return systemError("start " + cmd.program, rc);

  // Collect the output while waiting, so a full pipe never stalls the program.
  std::vector<std::thread> collectors;
  for (Capture& c : captures) {
    if (!c.readEnd) continue;
    collectors.emplace_back([fd = c.readEnd.get(), out = c.into] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        out->append(buf, static_cast<size_t>(n));
      }
    });
  }

  UniqueFd pidfd(pidfdOpen(pid));
  if (pidfd && !waitExit(pidfd.get(), context.wakeFd(), -1)) {
    // Stopped from outside: ask first, insist later.
    if (::kill(pid, SIGINT) != 0) ::kill(pid, SIGKILL);
    if (!waitExit(pidfd.get(), -1, static_cast<int>(options.killAfter.count()))) ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  for (std::thread& t : collectors) t.join();
  if (WIFSIGNALED(status)) return newError("signal: " + std::string(strsignal(WTERMSIG(status))));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return makeError<ExitStatusError>(WEXITSTATUS(status));
  return Error();
}

Error RunChild(int inputFd) {
  auto line = readFirstLine(inputFd);
  if (!line) return line.error();
  auto config = parseChildConfig(*line);
  if (!config) return config.error();
  for (const std::string* path : {&config->Binary, &config->Data, &config->SessionDir, &config->Folder}) {
    if (path->empty() || path->front() != '/') return newError("invalid library setup");
  }

  auto [context, cancel] = withCancel(Context::background());
  auto [finished, finish] = withCancel(Context::background());
  // The host never writes again: the end of the input means the host is gone or done with us.
  std::thread drain([inputFd, finished = finished, cancel = cancel] {
    pollfd fds[2] = {{inputFd, POLLIN, 0}, {finished.wakeFd(), POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(inputFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    cancel();
  });

  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
  Error result;
  if (auto cmd = command(*config, inherited)) {
    result = run(context, *cmd);
  } else {
    result = cmd.error();
  }
  cancel();
  finish();
  drain.join();
  return result;
}

}  // namespace tavlin::library
