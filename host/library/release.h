// The one Navidrome release the host installs, and where it comes from. Data only: the digests
// are filled in from the real release by scripts/update-navidrome-digests, run by a maintainer
// with internet access. A row without digests fails verification rather than trusting a download.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin::library {

inline constexpr std::string_view kNavidromeVersion = "0.65.0";

struct Artifact {
  std::string file;         // platform part of the release file name
  std::string archiveHash;  // SHA-256 of the release archive, 64 lower-case hex characters
  std::string binaryHash;   // SHA-256 of the program inside it
};

struct ReleaseSource {
  std::string baseURL;  // the release site, ending in "/"
  std::map<std::string, Artifact> artifacts;  // "linux/amd64" → its build
  // Only for tests that serve a release themselves: the one root to trust. The release build
  // trusts the system's roots and offers no way to change this or anything else here.
  std::optional<std::string> trustedRootPem;
};

// The release as this program was built with it.
const ReleaseSource& productionRelease();

// The platform key of this build ("linux/amd64", "linux/arm64").
std::string_view buildPlatform();

}  // namespace tavlin::library
