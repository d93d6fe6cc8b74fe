// Volume probes and the image copy, each run on a thread of its own that the caller waits for
// at most a time limit. A board's boot volume can hang or vanish in the middle of a call; the
// caller then returns TimedOut at once and the thread finishes on its own. A thread the caller
// stopped waiting for touches the volume no more: the drive letter may by then name another
// board's volume. A thread the system refuses fails the call with the refusal's text.
#pragma once

#include "platform/os/os.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace quarvel::platform {

enum class ProbeOutcome : std::uint8_t { No = 0, Yes = 1, TimedOut = 2 };

struct Copied {
  std::uint64_t bytes = 0;
};
struct CopyFailed {
  os::OsError error;
};
struct CopyTimedOut {};
using CopyOutcome = std::variant<Copied, CopyFailed, CopyTimedOut>;

// Does the volume root answer an attribute query?
std::expected<ProbeOutcome, std::string> probe_volume_present(std::string path,
                                                              std::chrono::milliseconds limit);
// Can `path` be created and written through (the file is deleted again)?
std::expected<ProbeOutcome, std::string> probe_volume_writable(std::string path,
                                                               std::chrono::milliseconds limit);
// Writes the image's bytes to `destination` and writes them through; the volume vanishing after
// the copy itself succeeded is the board taking the image, so it counts as success.
std::expected<CopyOutcome, std::string> copy_image_with_timeout(std::vector<std::byte> image,
                                                                std::string destination,
                                                                std::chrono::milliseconds limit);

// The error numbers that mean the volume went away.
bool is_volume_gone_error(const os::OsError& error);

}  // namespace quarvel::platform
