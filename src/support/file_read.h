// Reading a whole file that a request names. The path comes from outside, so the reader refuses
// what is not a regular file (a FIFO would block the open or the read for ever, a device would
// never end) and stops at a size limit instead of growing without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quarvel {

// The whole content, or the failure's text: the operating system's wording of its error, or
// "not a regular file" / "file is larger than {limit} bytes".
std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t limit);

}  // namespace quarvel
