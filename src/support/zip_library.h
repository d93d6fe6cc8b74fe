// The libzip functions the log export and the content extraction call, reached through one table. On Linux
// the library (and libcrypto, bzip2 and zlib, which it pulls in) is loaded by the first use rather than at
// start-up; the Windows build links it statically and fills the table from the linked functions.
#pragma once

#include <zip.h>

#include <expected>
#include <string>

namespace quarvel {

struct ZipLibrary {
  decltype(&zip_open) open;
  decltype(&zip_close) close;
  decltype(&zip_discard) discard;
  decltype(&zip_strerror) strerror;
  decltype(&zip_error_init) error_init;
  decltype(&zip_error_init_with_code) error_init_with_code;
  decltype(&zip_error_fini) error_fini;
  decltype(&zip_error_set) error_set;
  decltype(&zip_error_strerror) error_strerror;
  decltype(&zip_error_to_data) error_to_data;
  decltype(&zip_stat_init) stat_init;
  decltype(&zip_source_function) source_function;
  decltype(&zip_source_buffer) source_buffer;
  decltype(&zip_source_free) source_free;
  decltype(&zip_file_add) file_add;
  decltype(&zip_set_file_compression) set_file_compression;
  decltype(&zip_file_set_dostime) file_set_dostime;
  decltype(&zip_file_set_external_attributes) file_set_external_attributes;
  // Reading archives (content extraction).
  decltype(&zip_source_function_create) source_function_create;
  decltype(&zip_source_seek_compute_offset) source_seek_compute_offset;
  decltype(&zip_open_from_source) open_from_source;
  decltype(&zip_get_error) get_error;
  decltype(&zip_error_code_zip) error_code_zip;
  decltype(&zip_get_num_entries) get_num_entries;
  decltype(&zip_stat_index) stat_index;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&zip_fopen_index) fopen_index;
  decltype(&zip_fread) fread;
  decltype(&zip_fclose) fclose;
  decltype(&zip_file_strerror) file_strerror;
};

// The library, loaded on the first call (safe from any thread; later calls return the same table
// or the same error text).
std::expected<const ZipLibrary*, std::string> zip_library();

}  // namespace quarvel
