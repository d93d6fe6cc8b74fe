// A daily-file line read as a tail reads it: the quick glance may drop a line only where the full
// read drops it too, for every filter, and a kept entry passes the filter and writes back as an
// entry that reads the same.
#include "ipc/log_entry.h"
#include "logfiles/tail.h"
#include "support/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
using quarvel::logfiles::Glance;
using quarvel::logfiles::TailFilter;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the level and whether a "since" text follows, up to the first line break.
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  TailFilter filter{static_cast<quarvel::log::Level>(data[0] % 5), std::nullopt, 500};
  if (data[0] & 0x80) {
    std::size_t nl = rest.find('\n');
    filter.since = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string_view line = rest;
  if (quarvel::is_valid_utf8(line)) line = quarvel::trim_unicode_whitespace(line);

  Glance glance = quarvel::logfiles::glance_line(line, filter);
  auto entry = quarvel::logfiles::read_tail_entry(line, filter);
  if (glance == Glance::Drop && entry) std::abort();
  if (!entry) return 0;
  if (entry->level < filter.min_level) std::abort();
  if (filter.since && !(entry->timestamp > *filter.since)) std::abort();
  // Written back by the writer of the log files and the "log" events; a text read as UTF-8 always
  // writes.
  std::string written;
  if (!quarvel::ipc::write_log_entry(*entry, written)) std::abort();
  auto again = quarvel::ipc::deserialize_log_entry(written);
  if (!again || again->timestamp != entry->timestamp || again->level != entry->level ||
      again->target != entry->target || again->message != entry->message)
    std::abort();
  return 0;
}
