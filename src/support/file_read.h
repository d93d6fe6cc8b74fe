// Reading a whole file that a request names into memory, through the never-blocking shared reader
// (a FIFO, a device or a folder is refused), stopping at a size limit instead of growing without
// bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quarvel {

// Makes room for `size` bytes in `buffer` (never less than it holds), in memory that is quick to
// fill for the first time where the system can tell it so.
void reserve_buffer(std::vector<std::uint8_t>& buffer, std::size_t size);

// The whole content, or the failure's text: the operating system's wording of its error, or
// "not a regular file" / "file is larger than {limit} bytes".
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit);

// The same, appended to `out` (which keeps what was read when this fails): a caller gathering
// several files reads each straight into its one buffer.
std::expected<void, std::string> append_regular_file(const std::filesystem::path& path, std::uint64_t limit,
                                                     std::vector<std::uint8_t>& out);

}  // namespace quarvel
