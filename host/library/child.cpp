/*
 * Runs Navidrome from a setup read as one JSON line and ties its life to the descriptor that line
 * came from. RunChild reads and checks the line, has command build the environment, then blocks in
 * runCommand while a second thread watches the input. Two contexts connect the threads: one stops
 * Navidrome when the input ends, the other releases the watcher when Navidrome has exited.
 */
#include "library/child.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/child_process.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavlin::library {
namespace {

// Counts the newline: a line whose newline is byte 65536 is accepted, while 65536 bytes without
// one are refused.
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
    // One byte per read, so nothing after the newline is taken; the drain thread in RunChild
    // discards whatever follows.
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
  // A missing key leaves its field empty, which RunChild refuses for the four paths but not for
  // Port or Prefix. A key that is present must hold a string: "4000" is accepted as a port, the
  // number 4000 is not.
  for (const auto& [name, slot] : fields) {
    const Json* v = findMember(*parsed, name);
    if (v != nullptr && !v->is_string()) return fail(newError(std::string("invalid ") + name));
    if (v != nullptr) *slot = v->get<std::string>();
  }
  return c;
}

Result<SpawnOptions> command(const childConfig& c, const std::vector<std::string>& inheritedEnv) {
  auto key = readFile(joinPath(c.Data, "password.key"));
  // The size is compared exactly, so 64 characters followed by a newline make 65 bytes and fail.
  if (!key || key->size() != 64) return fail(newError("저장된 폴더 계정 키를 읽을 수 없습니다."));
  std::vector<std::string> env;
  for (const std::string& entry : inheritedEnv) {
    if (!hasNavidromePrefix(entry)) env.push_back(entry);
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
  env.insert(env.end(), std::begin(fixed), std::end(fixed));
  return SpawnOptions{.program = c.Binary, .env = std::move(env), .workingDir = c.Data};
}

Error RunChild(int inputFd) {
  auto line = readFirstLine(inputFd);
  if (!line) return line.error();
  auto config = parseChildConfig(*line);
  if (!config) return config.error();
  // These checks and returns come before the thread starts. Returning while it is still joinable
  // would terminate the process.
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
      // Tested before the input, so once Navidrome has exited the thread leaves without another
      // read.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(inputFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of input and a read error both lead to cancel; bytes that do arrive are thrown away.
      if (n <= 0) break;
    }
    cancel();
  });

  std::vector<std::string> inherited;
  for (char** e = environ; *e != nullptr; ++e) inherited.emplace_back(*e);
  Error result;
  if (auto cmd = command(*config, inherited)) {
    result = runCommand(context, std::move(*cmd));
  } else {
    result = cmd.error();
  }
  cancel();
  // Must precede the join: while the input stays open and silent, this is what wakes the thread
  // from a poll without timeout.
  finish();
  drain.join();
  return result;
}

}  // namespace tavlin::library
