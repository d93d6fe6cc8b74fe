// The records that cross the elevated helper's pipe: one job line from the client, event lines
// back from the helper, each a compact JSON object ended by one line feed.
//
// Writers put the keys in the declared order of the fields (not sorted). Readers are strict about
// what they know and lenient about the rest: members in any order, unknown keys read over, a key
// given twice or a required key left out refused, every value of its own JSON type (unsigned
// integers without sign, fraction or exponent, within their range), and each record also accepted
// as an array of its values in declared order. Every reader message ends with the place of the
// fault: "{message} at line {line} column {column}".
#pragma once

#include "support/shared_file.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::platform {

// One partition of a job.
struct ElevatedSpec {
  std::string fs;                           // "fat16" or "fat32"
  std::optional<std::uint64_t> size_bytes;  // none: the rest of the disk (written as null)
  std::uint32_t cluster_bytes = 0;
  std::string label;  // empty when the plan has none

  bool operator==(const ElevatedSpec&) const = default;
};

// One preparation order, client to helper.
struct ElevatedPrepareJob {
  std::string disk_id;  // "\\.\PhysicalDrive<n>"
  std::uint64_t disk_size_bytes = 0;
  std::string expected_identity_hash;
  std::vector<ElevatedSpec> specs;
  std::uint32_t volume_id_base = 0;
  std::vector<std::string> volume_letters;

  bool operator==(const ElevatedPrepareJob&) const = default;
};

// One event, helper to client; "kind" names the variant.
struct ElevatedEvent {
  struct Phase {
    std::string phase;
    bool operator==(const Phase&) const = default;
  };
  struct Progress {
    double ratio = 0.0;  // 0 to 1
    bool operator==(const Progress&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string code;  // a PlatformError code
    std::string message;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Phase, Progress, Done, Failed> value;

  bool operator==(const ElevatedEvent&) const = default;
};

// The text form for logs: `Phase { phase: "locking" }`, `Progress { ratio: 0.5 }`, `Done`,
// `Failed { code: "DISK.PREPARE_FAILED", message: "..." }`.
std::string describe(const ElevatedEvent& event);

// Compact JSON without a line feed. Text that is not UTF-8 (which no reader here produces) is
// written with U+FFFD in place of each bad byte, so the line stays readable; a ratio that is not
// finite is written as null.
std::string serialize_elevated_event(const ElevatedEvent& event);
std::string serialize_elevated_job(const ElevatedPrepareJob& job);

// Exactly one record, then only white space. The error is the reader's message with its place.
std::expected<ElevatedPrepareJob, std::string> parse_elevated_job(std::string_view text);
std::expected<ElevatedEvent, std::string> parse_elevated_event(std::string_view text);

// ---- Lines --------------------------------------------------------------------------------------

inline constexpr std::size_t kElevatedReadBuffer = 8192;
// No real job or event comes near this; the peer is another process, so a line without end must
// not grow without bound.
inline constexpr std::size_t kMaxElevatedLine = 64 * 1024;

enum class BlankLines : std::uint8_t { Skip, Keep };

// Reads lines from the pipe through an 8,192-byte buffer. `Source` fills a buffer with up to the
// given number of bytes and answers how many it read, 0 at the end of the stream, or the
// operating system's error; over a Win32 pipe handle it is one ReadFile, over a socket one recv.
//
// A line ends at a line feed; it must be UTF-8 and comes back without the Unicode white space
// around it. Every failure is a text for "read event: {}" / "read job: {}":
//   - the source's error: the system's message and " (os error N)";
//   - "stream did not contain valid UTF-8";
//   - "line longer than 65536 bytes" (kMaxElevatedLine);
//   - "stream ended before a line feed": the end of the stream, whether or not part of a line
//     had come, since a peer that stops mid-conversation never counts as an answer.
// After a failure the reader is spent and answers the same failure again.
class ElevatedLineReader {
 public:
  using Source = BoundedLineReader::Source;

  explicit ElevatedLineReader(Source source);

  // The next line; with BlankLines::Skip, lines that are empty after trimming are passed over.
  std::expected<std::string, std::string> next(BlankLines blanks);

 private:
  std::expected<std::string, std::string> next_line(BlankLines blanks);

  BoundedLineReader lines_;
  std::optional<std::string> failure_;
};

}  // namespace quarvel::platform
