// A shared library opened by its soname when it is first needed rather than linked, so that it
// costs nothing at start-up. POSIX only: included by Linux-only sources (and the POSIX half of
// sources that have a Windows half).
//
//   auto library = LoadedLibrary::open("libz.so.1");
//   if (!library) return std::unexpected(library.error());
//   Table table{};
//   library->bind("zlibVersion", table.version);   // one call per function
//   if (auto done = library->complete(); !done) return std::unexpected(done.error());
#pragma once

#include <dlfcn.h>
#include <fmt/format.h>

#include <expected>
#include <string>

namespace quarvel {

class LoadedLibrary {
 public:
  // The library stays loaded until the process ends: its functions may be called until then.
  static std::expected<LoadedLibrary, std::string> open(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return std::unexpected(fmt::format("{} could not be loaded: {}", soname, why ? why : "unknown error"));
    }
    return LoadedLibrary(handle, soname);
  }

  // Looks `symbol` up into `slot` (a function pointer of the symbol's own type).
  template <class F>
  void bind(const char* symbol, F& slot) {
    slot = reinterpret_cast<F>(dlsym(handle_, symbol));
    if (slot == nullptr && missing_.empty()) missing_ = symbol;
  }

  // After the binds: fails naming the first symbol the library lacks.
  [[nodiscard]] std::expected<void, std::string> complete() const {
    if (missing_.empty()) return {};
    return std::unexpected(fmt::format("{} lacks {}", soname_, missing_));
  }

 private:
  LoadedLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  void* handle_;
  const char* soname_;
  std::string missing_;
};

}  // namespace quarvel
