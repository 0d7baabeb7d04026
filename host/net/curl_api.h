// libcurl, loaded on first use. Linking it directly would load some thirty libraries (TLS
// stacks, Kerberos, LDAP, ...) at every start: most of the host's start-up time and about 4 MiB of
// its memory, while the host needs outgoing HTTP only when it checks or downloads something.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace tavlin::net {

struct CurlApi {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library, loaded and initialised once; an error when it cannot be loaded. libcurl's start
// reads the environment: a program that changes its environment while other threads run calls
// this first, before it does.
Result<const CurlApi*> curlApi();

}  // namespace tavlin::net
