/*
 * Fills the curl function table from the functions linked into the program, after one global
 * initialisation of the library. Function-local statics make both steps happen once, on the first
 * call, and give every later call the same result.
 */
#include "net/curl_library.h"

namespace quarvel::net {

std::expected<const CurlLibrary*, std::string> curl_library() {
  // The result is kept in a static, so a failed initialisation is never retried: every later call
  // answers the same error text.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(global)));
  // Reached only when initialisation succeeded; the table lives for the whole program, so the
  // returned pointer stays valid.
  static const CurlLibrary api{
      .easy_init = &curl_easy_init,
      .easy_setopt = &curl_easy_setopt,
      .easy_perform = &curl_easy_perform,
      .easy_cleanup = &curl_easy_cleanup,
      .easy_strerror = &curl_easy_strerror,
      .slist_append = &curl_slist_append,
      .slist_free_all = &curl_slist_free_all,
      .share_init = &curl_share_init,
      .share_setopt = &curl_share_setopt,
      .share_cleanup = &curl_share_cleanup,
      .url = &curl_url,
      .url_cleanup = &curl_url_cleanup,
      .url_get = &curl_url_get,
      .url_set = &curl_url_set,
      .free = &curl_free,
  };
  return &api;
}

}  // namespace quarvel::net
