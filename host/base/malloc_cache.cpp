#include "base/malloc_cache.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace tavlin {
namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Present only in the started-again process; holds GLIBC_TUNABLES as the program found it
// (empty when it was unset).
constexpr const char* kFoundTunables = "TAVLIN_FOUND_GLIBC_TUNABLES";

void putTunablesBack(const std::string& found) {
  if (found.empty()) {
    ::unsetenv(kTunables);
  } else {
    ::setenv(kTunables, found.c_str(), 1);
  }
  ::unsetenv(kFoundTunables);
}

}  // namespace

namespace malloc_cache {

std::optional<std::string> tunablesToStartWith(const char* current) {
  const std::string_view tunables = current != nullptr ? current : "";
  for (size_t start = 0; start <= tunables.size();) {
    const size_t end = std::min(tunables.find(':', start), tunables.size());
    const std::string_view entry = tunables.substr(start, end - start);
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos && entry.substr(0, equals) == kTunable) return std::nullopt;
    start = end + 1;
  }
  std::string result(tunables);
  if (!result.empty()) result += ':';
  return result + kTunable + "=" + std::to_string(kBlocksPerSize);
}

}  // namespace malloc_cache

void startWithDeepMallocCache(char** argv) {
  if (const char* found = ::getenv(kFoundTunables)) {
    putTunablesBack(found);
    return;
  }
  const char* current = ::getenv(kTunables);
  const auto tunables = malloc_cache::tunablesToStartWith(current);
  if (!tunables) return;
  // The file by its own name, so that the process keeps its name in ps and top (started as
  // /proc/self/exe it would be called "exe").
  std::string program(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size());
  if (length <= 0 || static_cast<size_t>(length) >= program.size()) return;
  program.resize(static_cast<size_t>(length));
  const std::string found = current != nullptr ? current : "";
  ::setenv(kFoundTunables, found.c_str(), 1);
  ::setenv(kTunables, tunables->c_str(), 1);
  ::execv(program.c_str(), argv);
  // Not started again (the file replaced since it started, say): go on with glibc's default cache.
  putTunablesBack(found);
}

}  // namespace tavlin
