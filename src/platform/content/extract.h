// Extraction of a content archive (zip) onto a mounted volume, entry by entry. Files and folders
// are made through the platform's volume primitives (platform/os), so the simulated machine's
// volume folders receive them in the Linux tests. The archive is outside input: entry names that
// could leave the volume, name a device or an alternate stream, or alias another name are
// skipped, judged both by the bytes stored and as decoded; links are never made; no entry writes
// more than it declares.
#pragma once

#include "support/cancel_token.h"
#include "support/runtime.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::platform {

// A line for the job's log, and the bytes written into completed files against the total the
// archive declares.
struct ExtractMessage {
  std::string text;
  bool operator==(const ExtractMessage&) const = default;
};
struct ExtractProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ExtractProgress&) const = default;
};
using ExtractUpdate = std::variant<ExtractMessage, ExtractProgress>;

enum class ExtractErrorKind : std::uint8_t { Zip, Cancelled, Io };

// What an I/O failure means to the host, read from the platform's own error number.
enum class IoCause : std::uint8_t { NoSpace, PermissionDenied, Other };

struct ExtractError {
  ExtractErrorKind kind = ExtractErrorKind::Io;
  IoCause cause = IoCause::Other;  // Io only
  // Zip: the reader's display text ("invalid Zip archive: ..."); Io: the error's display text.
  std::string text;

  static ExtractError zip(std::string text) {
    return {ExtractErrorKind::Zip, IoCause::Other, std::move(text)};
  }
  static ExtractError cancelled() { return {ExtractErrorKind::Cancelled, IoCause::Other, {}}; }
  static ExtractError io(IoCause cause, std::string text) {
    return {ExtractErrorKind::Io, cause, std::move(text)};
  }
  bool operator==(const ExtractError&) const = default;
};

// The cause behind a Windows error number, as the volume primitives report them on every build:
// ERROR_HANDLE_DISK_FULL and ERROR_DISK_FULL are a full volume, ERROR_ACCESS_DENIED a refusal.
IoCause io_cause_of_win32(std::uint32_t code);

// The code and message the host sees for an extraction failure.
struct CopyErrorCode {
  std::string code;
  std::string message;
  bool operator==(const CopyErrorCode&) const = default;
};
CopyErrorCode copy_error_code(const ExtractError& error);

// Bounds on what an archive may hold; past them it is refused before its directory is read.
inline constexpr std::uint64_t kMaxArchiveEntries = std::uint64_t{1} << 18;
// Longer entry names are skipped like unsafe ones.
inline constexpr std::size_t kMaxEntryNameBytes = 1024;

// The components of an entry name that may be written below a volume root, or none: "/" and "\"
// both separate; "." and empty components are dropped; a name is refused when it is empty, too
// long, holds a NUL or control character (0x00-0x1F, 0x7F), starts with a separator (absolute,
// UNC or device path), or has a component that is "..", holds ":" (a drive or an alternate
// stream) or one of <>"|?*, ends in a dot or a space (Windows would drop them and write another
// name), or is a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension).
std::optional<std::vector<std::string>> safe_entry_components(std::string_view name);

// Unpacks the archive at `source` (a local path text) into the volume folder `target` (a Windows
// path text such as "E:\"). Sends the summary, one Progress per written file and, when entries
// were skipped, how many; a closed channel drops the updates. Reads `cancel` before each entry
// and then deletes the files it wrote. Blocks; returns when done.
std::expected<void, ExtractError> extract_zip_with_progress(std::string_view source, std::string_view target,
                                                            Sender<ExtractUpdate> updates,
                                                            const CancelToken& cancel);

}  // namespace quarvel::platform
