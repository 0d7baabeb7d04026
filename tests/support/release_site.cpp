/*
 * Writes test archives with libarchive and runs a Python script that serves a directory over
 * HTTPS. The server object makes its certificate first, stores it with the key in its temporary
 * directory, and then starts the script with those paths as arguments. The script's first output
 * line is taken as the port that base URLs use.
 */
#include "release_site.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>

namespace tavlin::testing {

void writeArchive(const std::string& path, const std::vector<ArchiveEntry>& entries, bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_open_filename(a, path.c_str());
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0755);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, "elsewhere");
    const int64_t size = e.declaredSize >= 0 ? e.declaredSize : static_cast<int64_t>(e.content.size());
    // The size goes in for regular files alone; links and directories carry no data.
    if (e.type == AE_IFREG) archive_entry_set_size(entry, size);
    archive_write_header(a, entry);
    if (e.declaredSize >= 0) {
      const std::string zeros(1 << 20, '\0');
      // The zeros go out in pieces of 1 MiB, so a huge entry needs little memory: 2.5 MiB takes
      // two full pieces and a half one.
      for (int64_t left = size; left > 0; left -= static_cast<int64_t>(zeros.size())) {
        archive_write_data(a, zeros.data(), static_cast<size_t>(std::min<int64_t>(left, zeros.size())));
      }
    } else if (!e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

ReleaseSiteServer::ReleaseSiteServer() : certificate_(makeSelfSignedCertificate()) {
  std::ofstream(dir_.path() + "/cert.pem") << certificate_.certPem;
  std::ofstream(dir_.path() + "/key.pem") << certificate_.keyPem;
  std::filesystem::create_directories(filesDir());
  process_ = std::make_unique<HostProcess>(
      "/usr/bin/python3", HostOptions{.args = {std::string(TAVLIN_FIXTURES) + "/release_site.py", filesDir(),
                                               dir_.path() + "/cert.pem", dir_.path() + "/key.pem"}});
  // Waits for the script to print its port; without a line in time the port is "0".
  port_ = process_->firstLine().value_or("0");
}

}  // namespace tavlin::testing
