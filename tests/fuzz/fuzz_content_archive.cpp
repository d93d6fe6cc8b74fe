// Content archives as they arrive from outside: whatever the bytes, the extraction onto a
// simulated card's volume ends, nothing is written outside the volume's folder, and no name
// written holds a control byte. The bytes are also read as one entry name, whose safe components
// must stay below the root.
#include "platform/content/extract.h"

#include "../unit/temp_folder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The simulated machine, removed as the fuzzer exits at the end of its run.
const fs::path& machine() {
  static const quarvel::testing_support::TempFolder folder("fuzz-archive");
  static const bool described = [] {
    std::ofstream(folder.path() / "machine.json")
        << R"({"disks":[{"number":1,"bus":"SD","partitions":[{"offset":1048576,"size":67108864,)"
        << R"("letter":"F","volume":{"fs":"FAT32","quotaBytes":16777216}}]}]})";
    ::setenv("QUARVEL_SIM_MACHINE", folder.path().c_str(), 1);
    return true;
  }();
  (void)described;
  return folder.path();
}

void check_name(std::string_view name) {
  auto components = quarvel::platform::safe_entry_components(name);
  if (!components) return;
  for (const auto& c : *components)
    if (c.empty() || c == "." || c == ".." || c.find_first_of("/\\:") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  check_name(bytes);

  const auto& folder = machine();
  fs::remove_all(folder / "volumes");
  std::ofstream(folder / "pack.zip", std::ios::binary | std::ios::trunc) << bytes;
  auto [tx, rx] = quarvel::unbounded_channel<quarvel::platform::ExtractUpdate>();
  (void)quarvel::platform::extract_zip_with_progress((folder / "pack.zip").string(), "F:\\", std::move(tx),
                                                     quarvel::CancelToken{});
  while (rx.recv()) {
  }
  const std::set<std::string> allowed = {"machine.json", "machine.lock", "pack.zip", "volumes"};
  for (const auto& entry : fs::directory_iterator(folder))
    if (!allowed.contains(entry.path().filename().string())) std::abort();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder / "volumes", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink()) std::abort();
    // Names are judged by their stored bytes: none written holds a control byte.
    for (unsigned char c : it->path().filename().string())
      if (c < 0x20 || c == 0x7F) std::abort();
  }
  return 0;
}
