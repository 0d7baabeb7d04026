/*
 * Runs a callback in a forked child that has left the parent's network namespace and carries its
 * text back over a pipe. The parent reads to end of file before it waits, because a report larger
 * than the pipe holds would otherwise leave both sides blocked.
 */
#include "netns.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace tavlin::testing {

std::optional<std::string> inNewNetworkNamespace(const std::string& setup, const std::function<std::string()>& inside) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // A leading byte tells whether the namespace could be made.
    std::string report = "-";
    if (::unshare(CLONE_NEWNET) == 0 && (setup.empty() || std::system(setup.c_str()) == 0)) report = "+" + inside();
    [[maybe_unused]] ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  // "+ok" comes back as "ok"; a bare "+" gives an empty string, which differs from none.
  if (report.empty() || report[0] != '+') return std::nullopt;
  return report.substr(1);
}

}  // namespace tavlin::testing
