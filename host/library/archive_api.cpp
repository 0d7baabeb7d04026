/*
 * Binds the libarchive functions the library code uses into one table, so callers reach them
 * through pointers. The first call to archiveApi runs load, and later calls return the result kept
 * from it.
 */
#include "library/archive_api.h"

#include "base/shared_library.h"

namespace tavlin::library {
namespace {

Result<const ArchiveApi*> load() {
  auto library = SharedLibrary::open("libarchive.so.13");
  if (!library) return fail(library.error());
  // Static because the returned pointer must outlive load. The chain below stops at the first name
  // that does not bind, so after a failure the table may be half filled and its address is not
  // handed out.
  static ArchiveApi api;
  const SharedLibrary& l = *library;
  const bool complete =
      l.bind("archive_read_new", api.read_new) && l.bind("archive_read_free", api.read_free) &&
      l.bind("archive_read_support_format_zip_seekable", api.support_format_zip_seekable) &&
      l.bind("archive_read_support_filter_gzip", api.support_filter_gzip) &&
      l.bind("archive_read_support_format_tar", api.support_format_tar) && l.bind("archive_read_open_fd", api.open_fd) &&
      l.bind("archive_read_next_header", api.next_header) && l.bind("archive_read_data", api.read_data) &&
      l.bind("archive_error_string", api.error_string) && l.bind("archive_entry_pathname", api.entry_pathname) &&
      l.bind("archive_entry_filetype", api.entry_filetype) && l.bind("archive_entry_hardlink", api.entry_hardlink) &&
      l.bind("archive_entry_symlink", api.entry_symlink) && l.bind("archive_entry_size_is_set", api.entry_size_is_set) &&
      l.bind("archive_entry_size", api.entry_size);
  if (!complete) return fail(newError("cannot load libarchive: a function is missing"));
  return &api;
}

}  // namespace

Result<const ArchiveApi*> archiveApi() {
  // A failed load is kept as well, so a libarchive installed later is noticed only after a
  // restart.
  static const Result<const ArchiveApi*> loaded = load();
  return loaded;
}

}  // namespace tavlin::library
