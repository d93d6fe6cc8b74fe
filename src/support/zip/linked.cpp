/*
 * Fills the libzip table from the statically linked functions, so in this build the lookup cannot
 * fail. The table is a function-local static, built on the first call.
 */
#include "support/zip_library.h"

namespace quarvel {

std::expected<const ZipLibrary*, std::string> zip_library() {
  // Designated initializers must follow the member order of ZipLibrary, so a new member goes in
  // the same position in both places.
  static const ZipLibrary api{
      .open = &zip_open,
      .close = &zip_close,
      .discard = &zip_discard,
      .strerror = &zip_strerror,
      .error_init = &zip_error_init,
      .error_init_with_code = &zip_error_init_with_code,
      .error_fini = &zip_error_fini,
      .error_set = &zip_error_set,
      .error_strerror = &zip_error_strerror,
      .error_to_data = &zip_error_to_data,
      .stat_init = &zip_stat_init,
      .source_function = &zip_source_function,
      .source_buffer = &zip_source_buffer,
      .source_free = &zip_source_free,
      .file_add = &zip_file_add,
      .set_file_compression = &zip_set_file_compression,
      .file_set_dostime = &zip_file_set_dostime,
      .file_set_external_attributes = &zip_file_set_external_attributes,
      .source_function_create = &zip_source_function_create,
      .source_seek_compute_offset = &zip_source_seek_compute_offset,
      .open_from_source = &zip_open_from_source,
      .get_error = &zip_get_error,
      .error_code_zip = &zip_error_code_zip,
      .get_num_entries = &zip_get_num_entries,
      .stat_index = &zip_stat_index,
      .file_get_external_attributes = &zip_file_get_external_attributes,
      .fopen_index = &zip_fopen_index,
      .fread = &zip_fread,
      .fclose = &zip_fclose,
      .file_strerror = &zip_file_strerror,
  };
  // Each call returns the same pointer, which stays valid for the life of the program.
  return &api;
}

}  // namespace quarvel
