/*
 * Loads libcurl at run time and fills one process-wide table of its functions, which callers get
 * only after each name was found and the library's global initialisation succeeded.
 */
#include "net/curl_api.h"

#include "base/shared_library.h"

namespace tavlin::net {
namespace {

Result<const CurlApi*> load() {
  auto library = SharedLibrary::open("libcurl.so.4");
  if (!library) return fail(library.error());
  static CurlApi api;
  decltype(&curl_global_init) globalInit = nullptr;
  const SharedLibrary& l = *library;
  // The chain stops at the first name that cannot be bound; the table may then be partly filled,
  // but its address is not returned.
  const bool complete =
      l.bind("curl_global_init", globalInit) && l.bind("curl_easy_init", api.easy_init) &&
      l.bind("curl_easy_cleanup", api.easy_cleanup) && l.bind("curl_easy_reset", api.easy_reset) && l.bind("curl_easy_setopt", api.easy_setopt) &&
      l.bind("curl_easy_getinfo", api.easy_getinfo) && l.bind("curl_easy_strerror", api.easy_strerror) &&
      l.bind("curl_multi_init", api.multi_init) && l.bind("curl_multi_cleanup", api.multi_cleanup) &&
      l.bind("curl_multi_add_handle", api.multi_add_handle) && l.bind("curl_multi_remove_handle", api.multi_remove_handle) &&
      l.bind("curl_multi_perform", api.multi_perform) && l.bind("curl_multi_poll", api.multi_poll) &&
      l.bind("curl_multi_info_read", api.multi_info_read) && l.bind("curl_multi_strerror", api.multi_strerror) &&
      l.bind("curl_slist_append", api.slist_append) && l.bind("curl_slist_free_all", api.slist_free_all);
  if (!complete) return fail(newError("cannot load libcurl: a function is missing"));
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail(newError("cannot initialise libcurl"));
  return &api;
}

}  // namespace

Result<const CurlApi*> curlApi() {
  // The static runs load() once, and threads that call meanwhile wait for it. A failure is kept as
  // well: later calls return the same error without another try.
  static const Result<const CurlApi*> loaded = load();
  return loaded;
}

}  // namespace tavlin::net
