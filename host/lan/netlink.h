// rtnetlink dumps, read-only: what the lan package knows of routes, links and addresses comes
// from here, never from a command's output.
#pragma once

#include <linux/netlink.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tavlin::lan {

// One rtnetlink dump of `type`, each message handed to `visit`.
template <class Visit>
inline bool dump(int type, Visit visit, unsigned char family = AF_INET) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return false;
  struct {
    nlmsghdr header;
    rtgenmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = static_cast<uint16_t>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtgen_family = family;
  if (::send(fd.get(), &request, sizeof request, 0) < 0) return false;
  std::vector<char> buffer(32768);
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    int left = static_cast<int>(n);
// The kernel's macros compare its unsigned lengths with the int they take.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      visit(h);
    }
#pragma GCC diagnostic pop
  }
}

// The name of the link with `index`, empty when there is none.
inline std::string linkName(unsigned index) {
  char name[IF_NAMESIZE] = {};
  return if_indextoname(index, name) != nullptr ? std::string(name) : std::string();
}

}  // namespace tavlin::lan
