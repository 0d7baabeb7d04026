// libarchive, loaded on first use: it brings libxml2 and ICU along, which every start of the host
// would otherwise pay for, while only an installation reads an archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace tavlin::library {

struct ArchiveApi {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_support_format_zip_seekable) support_format_zip_seekable;
  decltype(&archive_read_support_filter_gzip) support_filter_gzip;
  decltype(&archive_read_support_format_tar) support_format_tar;
  decltype(&archive_read_open_fd) open_fd;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_filetype) entry_filetype;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_symlink) entry_symlink;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_size) entry_size;
};

Result<const ArchiveApi*> archiveApi();

}  // namespace tavlin::library
