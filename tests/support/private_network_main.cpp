// The main of test programs that start the real host and press Start: the connection looks
// for this computer's LAN route, public address and router, which a test must never ask of the
// machine's own network. The whole program runs in a network namespace of its own that holds
// only loopback, where every peer of the test lives.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // Before any thread: a namespace is entered by one thread at a time.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "a private network namespace is needed (run as root): %s\n", std::strerror(errno));
    return 1;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &lo) != 0 || (lo.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &lo)) != 0) {
    std::fprintf(stderr, "loopback of the private network: %s\n", std::strerror(errno));
    return 1;
  }
  ::close(fd);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
