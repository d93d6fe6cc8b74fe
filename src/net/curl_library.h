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
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  void (*free)(void*);
};

// The library, loaded and globally initialised on the first call (safe from any thread; later
// calls return the same table or the same error text).
std::expected<const CurlLibrary*, std::string> curl_library();

}  // namespace quarvel::net
