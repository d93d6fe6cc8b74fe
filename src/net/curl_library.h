// The libcurl functions the HTTP client calls, reached through one table. On Linux the library is
// loaded on the first request rather than at start-up: with its TLS, Kerberos, LDAP and SSH
// dependencies it is about 30 shared libraries, which cost most of the start-up time and several
// MiB of resident memory in a process that may never fetch anything. The Windows build links it
// statically and fills the table from the linked functions.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace quarvel::net {

struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_share_cleanup) share_cleanup;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_free) free;
};

// The library, loaded and globally initialised on the first call (safe from any thread; later
// calls return the same table or the same error text).
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace quarvel::net
