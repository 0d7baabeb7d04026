#include "net/curl_api.h"

#include <dlfcn.h>

namespace tavlin::net {
namespace {

template <class T>
bool bind(void* library, const char* name, T& slot) {
  slot = reinterpret_cast<T>(::dlsym(library, name));
  return slot != nullptr;
}

Result<const CurlApi*> load() {
  // Never closed: the library lives as long as the process, like a linked one.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(newError(std::string("cannot load libcurl: ") + ::dlerror()));
  static CurlApi api;
  decltype(&curl_global_init) globalInit = nullptr;
  const bool complete =
      bind(library, "curl_global_init", globalInit) && bind(library, "curl_easy_init", api.easy_init) &&
      bind(library, "curl_easy_cleanup", api.easy_cleanup) && bind(library, "curl_easy_setopt", api.easy_setopt) &&
      bind(library, "curl_easy_getinfo", api.easy_getinfo) && bind(library, "curl_easy_strerror", api.easy_strerror) &&
      bind(library, "curl_multi_init", api.multi_init) && bind(library, "curl_multi_cleanup", api.multi_cleanup) &&
      bind(library, "curl_multi_add_handle", api.multi_add_handle) &&
      bind(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
      bind(library, "curl_multi_perform", api.multi_perform) && bind(library, "curl_multi_poll", api.multi_poll) &&
      bind(library, "curl_multi_info_read", api.multi_info_read) &&
      bind(library, "curl_multi_strerror", api.multi_strerror) && bind(library, "curl_slist_append", api.slist_append) &&
      bind(library, "curl_slist_free_all", api.slist_free_all);
  if (!complete) return fail(newError("cannot load libcurl: a function is missing"));
  if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail(newError("cannot initialise libcurl"));
  return &api;
}

}  // namespace

Result<const CurlApi*> curlApi() {
  static const Result<const CurlApi*> loaded = load();
  return loaded;
}

}  // namespace tavlin::net
