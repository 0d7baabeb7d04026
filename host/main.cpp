// tavlin-direct-host: the background program behind Tavlin Connect's direct connection.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/malloc_cache.h"
#include "library/child.h"
#include "net/tls_record_buffers.h"
#include "session.h"

namespace {

struct Flag {
  std::string_view name;
  std::string_view usage;
  bool value = false;
};

void printUsage(const char* program, const Flag* flags, size_t count) {
  std::fprintf(stderr, "Usage of %s:\n", program);
  for (size_t i = 0; i < count; ++i) {
    std::fprintf(stderr, "  -%.*s\n    \t%.*s\n", static_cast<int>(flags[i].name.size()), flags[i].name.data(),
                 static_cast<int>(flags[i].usage.size()), flags[i].usage.data());
  }
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

enum class ParseResult { ok, help, error };

// The flag conventions of Go programs: -name or --name, -name=value for booleans, parsing stops
// at the first argument that is not a flag or after "--".
ParseResult parseFlags(int argc, char** argv, Flag* flags, size_t count) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return ParseResult::ok;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") return ParseResult::ok;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %.*s\n", static_cast<int>(arg.size()), arg.data());
      return ParseResult::error;
    }
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = nullptr;
    for (size_t f = 0; f < count; ++f) {
      if (flags[f].name == name) flag = &flags[f];
    }
    if (flag == nullptr) {
      if (name == "h" || name == "help") return ParseResult::help;
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      return ParseResult::error;
    }
    if (!value) {
      flag->value = true;
      continue;
    }
    const auto parsed = parseBool(*value);
    if (!parsed) {
      std::fprintf(stderr, "invalid boolean value \"%.*s\" for -%.*s: parse error\n", static_cast<int>(value->size()),
                   value->data(), static_cast<int>(name.size()), name.data());
      return ParseResult::error;
    }
    flag->value = *parsed;
  }
  return ParseResult::ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: this may start the program once more.
  tavlin::startWithDeepMallocCache(argv);
  // Then: OpenSSL takes an allocator only before its first allocation.
  tavlin::net::keepTlsRecordBuffersPerThread();
  // A closed standard output or a peer that hangs up must come back as a write error.
  ::signal(SIGPIPE, SIG_IGN);

  Flag flags[] = {
      {"library-child", "run the managed music library subprocess"},
      {"no-browser", "print the private local settings URL instead of opening a browser"},
  };
  switch (parseFlags(argc, argv, flags, std::size(flags))) {
    case ParseResult::help:
      printUsage(argv[0], flags, std::size(flags));
      return 0;
    case ParseResult::error:
      printUsage(argv[0], flags, std::size(flags));
      return 2;
    case ParseResult::ok:
      break;
  }
  const bool libraryChild = flags[0].value;
  const bool noBrowser = flags[1].value;

  // The library child reports nothing: its host reads only the exit status.
  if (libraryChild) return tavlin::library::RunChild(STDIN_FILENO) ? 1 : 0;

  auto configDir = tavlin::userConfigDir();
  tavlin::Error err = configDir ? tavlin::runHost(*configDir, noBrowser) : configDir.error();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
