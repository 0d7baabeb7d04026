// A local HTTPS release site (tests/fixtures/release_site.py) with a certificate of its own,
// and archives for it to serve.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "temp_dir.h"
#include "tls_fixture.h"

namespace tavlin::testing {

struct ArchiveEntry {
  std::string name;
  std::string content;
  mode_t type = 0100000;      // a regular file (AE_IFREG)
  int64_t declaredSize = -1;  // a size written into the header, zeros as content (for huge entries)
};

// A gzip-compressed tar, or a ZIP, with the given entries.
void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool zip = false);

class ReleaseSiteServer {
 public:
  ReleaseSiteServer();
  // Where to put the files it serves (by their base name, under any path).
  std::string filesDir() const { return dir_.path() + "/files"; }
  // "https://127.0.0.1:<port>/" followed by `prefix` ("redirect/6/", "http/", ...).
  std::string baseURL(const std::string& prefix = "") const { return "https://127.0.0.1:" + port_ + "/" + prefix; }
  const std::string& certificatePem() const { return certificate_.certPem; }

 private:
  TempDir dir_;
  Certificate certificate_;
  std::unique_ptr<HostProcess> process_;
  std::string port_;
};

}  // namespace tavlin::testing
