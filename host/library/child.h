// The library child: a second copy of the host that runs Navidrome and stops it when the host's
// end of its standard input closes, so Navidrome never outlives the host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "base/context.h"

namespace tavlin::library {

struct childConfig {
  std::string Binary;      // absolute path of the Navidrome program
  std::string Folder;      // absolute, symlink-resolved music folder
  std::string Data;        // the folder's data directory
  std::string Port;        // loopback port, decimal
  std::string Prefix;      // base path: "/" and 48 hex digits
  std::string SessionDir;  // this launch's session directory
};

// One compact JSON object, keys in field order, and a newline.
std::string encodeChildConfig(const childConfig& config);
// Keys matched regardless of letter case, unknown keys ignored.
Result<childConfig> parseChildConfig(std::string_view line);

// The Navidrome command for `config`: the inherited environment without any ND_ variable (in any
// letter case), then the fifteen fixed entries; the data directory as working directory. Fails
// when the data directory's key is unreadable.
Result<SpawnOptions> command(const childConfig& config, const std::vector<std::string>& inheritedEnv);

// The library child mode: one configuration line on `inputFd`, then Navidrome until the input
// ends or Navidrome exits.
Error RunChild(int inputFd);

}  // namespace tavlin::library
