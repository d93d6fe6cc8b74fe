// Decodes arbitrary bytes as one input line and writes back whatever decodes: neither may crash,
// hang or leak, and a decoded message must always be writable again unless it holds text that is
// not UTF-8 (which a line that decoded cannot).
#include "ipc/message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto message = quarvel::ipc::parse_ipc_message(line);
  if (!message) {
    if (message.error().empty()) std::abort();
    return 0;
  }
  std::string out;
  auto written = quarvel::ipc::serialize_ipc_message(*message, out);
  if (!written) std::abort();
  // What we write must read back as the same message.
  auto again = quarvel::ipc::parse_ipc_message(out);
  if (!again) std::abort();
  std::string out2;
  if (!quarvel::ipc::serialize_ipc_message(*again, out2) || out2 != out) std::abort();
  return 0;
}
