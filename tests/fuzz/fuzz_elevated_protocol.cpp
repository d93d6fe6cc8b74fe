// Reads arbitrary bytes as a job line, as an event line and as a stream of lines: nothing may
// crash, hang or leak; a failure always has a text; and whatever reads as a record is written
// again as a line that reads back as the same record and is written the same way.
#include "platform/elevated/protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quarvel::platform;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class Record, class Parse, class Serialize>
void round_trip(std::string_view text, Parse parse, Serialize serialize) {
  auto record = parse(text);
  if (!record) {
    check(!record.error().empty());
    return;
  }
  const std::string line = serialize(*record);
  check(line.find('\n') == std::string::npos);
  auto again = parse(line);
  check(again.has_value());
  check(*again == *record);
  check(serialize(*again) == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<ElevatedPrepareJob>(text, parse_elevated_job, serialize_elevated_job);
  round_trip<ElevatedEvent>(text, parse_elevated_event, serialize_elevated_event);
  (void)describe(ElevatedEvent{ElevatedEvent::Phase{std::string(text)}});

  // The same bytes as a stream, handed out in pieces whose size the first byte picks.
  const std::size_t chunk = size == 0 ? 1 : std::size_t{data[0]} % 17 + 1;
  std::size_t at = 0;
  ElevatedLineReader reader(
      [&](char* buffer, std::size_t room) -> std::expected<std::size_t, std::error_code> {
        const std::size_t n = std::min({room, chunk, size - at});
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return n;
      });
  for (;;) {
    auto line = reader.next(BlankLines::Skip);
    if (!line) {
      check(!line.error().empty());
      break;
    }
    check(!line->empty());
    (void)parse_elevated_event(*line);
  }
  return 0;
}
