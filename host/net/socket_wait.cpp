/*
 * Polls the socket together with the context's wake descriptor, checking the context and then the
 * deadline on each turn, so an interrupted or unrelated wakeup only goes round again.
 */
#include "net/socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <string>

namespace tavlin::net {

Error waitForSocket(const Context& context, int fd, short events, std::chrono::steady_clock::time_point deadline,
                    std::string_view what) {
  for (;;) {
    if (Error err = context.err()) return err;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return newError(std::string(what) + ": timed out");
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = context.wakeFd(), .events = POLLIN, .revents = 0}};
    // The milliseconds were truncated, so one is added: 2.7 ms left counts as 2 and polls for 3.
    const int n = ::poll(fds, context.wakeFd() >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) return systemError(what, errno);
    // POLLERR and POLLHUP end the wait too, as poll reports them unasked.
    if (n > 0 && fds[0].revents != 0) return Error();
  }
}

}  // namespace tavlin::net
