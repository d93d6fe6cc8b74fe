/*
 * Opens the shared curl library at run time and fills the function table by binding each function
 * by name. It then initialises the library once. The table, or the first error met, is kept in a
 * static, so the library is opened and initialised at most once and every call after the first
 * gets the same answer.
 */
#include "net/curl_library.h"
#include "support/loaded_library.h"

namespace quarvel::net {

namespace {

// The soname of libcurl's current ABI (unchanged since 2006), the one the build's headers describe.
constexpr const char* kLibraryName = "libcurl.so.4";

std::expected<CurlLibrary, std::string> load() {
  auto library = LoadedLibrary::open(kLibraryName);
  if (!library) return std::unexpected(library.error());
  CurlLibrary api{};
  // The initialiser is bound but kept out of the table because only this function calls it.
  decltype(&curl_global_init) global_init = nullptr;
  library->bind("curl_global_init", global_init);
  library->bind("curl_easy_init", api.easy_init);
  library->bind("curl_easy_setopt", api.easy_setopt);
  library->bind("curl_easy_perform", api.easy_perform);
  library->bind("curl_easy_cleanup", api.easy_cleanup);
  library->bind("curl_easy_strerror", api.easy_strerror);
  library->bind("curl_slist_append", api.slist_append);
  library->bind("curl_slist_free_all", api.slist_free_all);
  library->bind("curl_share_init", api.share_init);
  library->bind("curl_share_setopt", api.share_setopt);
  library->bind("curl_share_cleanup", api.share_cleanup);
  library->bind("curl_url", api.url);
  library->bind("curl_url_cleanup", api.url_cleanup);
  library->bind("curl_url_get", api.url_get);
  library->bind("curl_url_set", api.url_set);
  library->bind("curl_free", api.free);
  // The bound pointers are used only after this check passes, so a library that lacks a named
  // function is reported here rather than called.
  if (auto bound = library->complete(); !bound) return std::unexpected(bound.error());
  // Initialisation comes after every binding, because its failure text needs the bound
  // easy_strerror.
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string(api.easy_strerror(code)));
  return api;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  // A function-local static: load() runs once even when several threads make the first call
  // together, and a failure is cached and never retried.
  static const std::expected<CurlLibrary, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static, so the table outlives every caller.
  return &*loaded;
}

}  // namespace quarvel::net
