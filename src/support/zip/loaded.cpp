/*
 * Loads libzip.so.4 by name on the first request and binds each table member to the libzip symbol
 * of the same name. The result is cached for the process, failure included, and zip_library hands
 * out a pointer into that cached table.
 */
#include "support/loaded_library.h"
#include "support/zip_library.h"

namespace quarvel {

namespace {

std::expected<ZipLibrary, std::string> load() {
  auto library = LoadedLibrary::open("libzip.so.4");
  if (!library) return std::unexpected(library.error());
  // Value-initialized, so every member is null until it is bound.
  ZipLibrary api{};
  // The results of the single bindings are not checked here; the load stands or falls by
  // complete() below.
  library->bind("zip_open", api.open);
  library->bind("zip_close", api.close);
  library->bind("zip_discard", api.discard);
  library->bind("zip_strerror", api.strerror);
  library->bind("zip_error_init", api.error_init);
  library->bind("zip_error_init_with_code", api.error_init_with_code);
  library->bind("zip_error_fini", api.error_fini);
  library->bind("zip_error_set", api.error_set);
  library->bind("zip_error_strerror", api.error_strerror);
  library->bind("zip_error_to_data", api.error_to_data);
  library->bind("zip_stat_init", api.stat_init);
  library->bind("zip_source_function", api.source_function);
  library->bind("zip_source_buffer", api.source_buffer);
  library->bind("zip_source_free", api.source_free);
  library->bind("zip_file_add", api.file_add);
  library->bind("zip_set_file_compression", api.set_file_compression);
  library->bind("zip_file_set_dostime", api.file_set_dostime);
  library->bind("zip_file_set_external_attributes", api.file_set_external_attributes);
  library->bind("zip_source_function_create", api.source_function_create);
  library->bind("zip_source_seek_compute_offset", api.source_seek_compute_offset);
  library->bind("zip_open_from_source", api.open_from_source);
  library->bind("zip_get_error", api.get_error);
  library->bind("zip_error_code_zip", api.error_code_zip);
  library->bind("zip_get_num_entries", api.get_num_entries);
  library->bind("zip_stat_index", api.stat_index);
  library->bind("zip_file_get_external_attributes", api.file_get_external_attributes);
  library->bind("zip_fopen_index", api.fopen_index);
  library->bind("zip_fread", api.fread);
  library->bind("zip_fclose", api.fclose);
  library->bind("zip_file_strerror", api.file_strerror);
  if (auto bound = library->complete(); !bound) return std::unexpected(bound.error());
  return api;
}

}  // namespace

std::expected<const ZipLibrary*, std::string> zip_library() {
  // A function-local static is initialized once, even with concurrent callers. An error is cached
  // too, so a failed load is not retried.
  static const std::expected<ZipLibrary, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer points into the static and stays valid until the program ends.
  return &*loaded;
}

}  // namespace quarvel
