#include "net/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace quarvel::net {

namespace {

// The soname of libcurl's current ABI (unchanged since 2006), the one the build linked against.
constexpr const char* kLibraryName = "libcurl.so.4";

template <class F>
bool bind(void* library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  if (slot == nullptr) missing = name;
  return slot != nullptr;
}

std::expected<CurlLibrary, std::string> load() {
  // Never closed: handles and callbacks of the library live until the process ends.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    return std::unexpected(fmt::format("{} could not be loaded: {}", kLibraryName, why ? why : "unknown"));
  }
  CurlLibrary api{};
  std::string missing;
  CURLcode (*global_init)(long) = nullptr;
  bool ok = bind(library, "curl_global_init", global_init, missing) &&
            bind(library, "curl_easy_init", api.easy_init, missing) &&
            bind(library, "curl_easy_setopt", api.easy_setopt, missing) &&
            bind(library, "curl_easy_perform", api.easy_perform, missing) &&
            bind(library, "curl_easy_cleanup", api.easy_cleanup, missing) &&
            bind(library, "curl_easy_strerror", api.easy_strerror, missing) &&
            bind(library, "curl_slist_append", api.slist_append, missing) &&
            bind(library, "curl_slist_free_all", api.slist_free_all, missing) &&
            bind(library, "curl_share_init", api.share_init, missing) &&
            bind(library, "curl_share_setopt", api.share_setopt, missing) &&
            bind(library, "curl_share_cleanup", api.share_cleanup, missing) &&
            bind(library, "curl_url", api.url, missing) &&
            bind(library, "curl_url_cleanup", api.url_cleanup, missing) &&
            bind(library, "curl_url_get", api.url_get, missing) &&
            bind(library, "curl_url_set", api.url_set, missing) &&
            bind(library, "curl_free", api.free, missing);
  if (!ok) return std::unexpected(fmt::format("{} lacks {}", kLibraryName, missing));
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string(api.easy_strerror(code)));
  return api;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> curl_library() {
  static const std::expected<CurlLibrary, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace quarvel::net
