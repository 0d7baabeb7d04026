/*
 * Gives tests a scratch directory tied to an object's lifetime, whole-file reads, and loopback TCP
 * helpers. The socket checks work on text: socketTimers collects what `ss` prints and
 * keepAliveDueWithin30s searches it.
 */
#include "temp_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <iterator>

namespace tavlin::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs a writable string.
  path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports failure instead of throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int listenOnFreePort(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1024);
  // bind was given port 0, so the kernel chose one; getsockname overwrites addr with the real
  // port.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

std::string socketTimers(int localPort) {
  const std::string command = "ss -tnoH state established '( sport = :" + std::to_string(localPort) + " )'";
  std::string seen;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) seen += line;
    ::pclose(p);
  }
  return seen;
}

bool keepAliveDueWithin30s(const std::string& timers) {
  return timers.find("timer:(keepalive,30sec,") != std::string::npos ||
         timers.find("timer:(keepalive,29sec,") != std::string::npos;
}

}  // namespace tavlin::testing
