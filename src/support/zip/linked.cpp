#include "support/zip_library.h"

namespace quarvel {

std::expected<const ZipLibrary*, std::string> zip_library() {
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
  };
  return &api;
}

}  // namespace quarvel
