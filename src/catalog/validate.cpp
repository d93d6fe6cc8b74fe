/*
 * Checks a list of catalog entries for the findings the host reports, entry by entry and then the
 * catalog as a whole, and turns findings into JSON. Names are checked by byte length and, once
 * lower-cased, against every earlier name; ROM sizes against a fixed list; the packed wire size
 * against a limit the caller gives.
 */
#include "catalog/validate.h"

#include "ipc/payload_decoder.h"
#include "support/unicode_case.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quarvel::catalog {

namespace {

// A ROM must have one of these lengths exactly, compared before any wire padding.
constexpr std::array<std::uint64_t, 12> kStandardRomSizes = {
    8192, 16384, 32768, 49152, 65536, 131072, 262144, 393216, 524288, 1048576, 2097152, 4194304,
};

}  // namespace

std::optional<std::vector<CatalogIssue>> validate_catalog(std::span<const RomEntry> entries,
                                                          std::uint64_t capacity_limit) {
  std::vector<CatalogIssue> issues;
  std::vector<std::string> seen;  // lower-cased names of the earlier entries
  seen.reserve(entries.size());
  // Every entry gets all of its checks, so one entry can give up to three findings.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RomEntry& entry = entries[i];
    if (entry.name.empty()) {
      issues.push_back({i, "entry name is empty", "CATALOG.INVALID_NAME", IssueSeverity::Error});
    } else if (entry.name.size() > kWireNameMax) {
      issues.push_back({i, fmt::format("entry name is {} bytes, maximum is 63", entry.name.size()),
                        "CATALOG.INVALID_NAME", IssueSeverity::Error});
    }
    std::string lowered = to_lower_unicode(entry.name);
    // The linear search keeps the first match, so for names "A", "a", "A" both later entries point
    // at index 0; empty names are kept too, so two empty names also warn as duplicates.
    auto earlier = std::find(seen.begin(), seen.end(), lowered);
    if (earlier != seen.end()) {
      issues.push_back({i,
                        fmt::format("entry \"{}\" (index {}) has the same name as entry at index {}",
                                    entry.name, i, earlier - seen.begin()),
                        "CATALOG.DUPLICATE_ENTRY", IssueSeverity::Warning});
    }
    seen.push_back(std::move(lowered));
    if (std::find(kStandardRomSizes.begin(), kStandardRomSizes.end(), entry.rom.size()) ==
        kStandardRomSizes.end()) {
      issues.push_back(
          {i,
           fmt::format("ROM size {} bytes is not a standard MSX ROM size; homebrew/non-standard ROMs "
                       "are allowed but may behave unexpectedly",
                       entry.rom.size()),
           "CATALOG.NONSTANDARD_ROM_SIZE", IssueSeverity::Warning});
    }
  }
  // The limit applies to the whole image, magic and end header included, so even an empty list
  // counts 112 bytes.
  std::uint64_t packed = packed_wire_size(entries);
  if (packed > capacity_limit) {
    issues.push_back(
        {std::nullopt,
         fmt::format("catalog packed size {} bytes exceeds firmware limit {} bytes", packed, capacity_limit),
         "CATALOG.OVER_CAPACITY", IssueSeverity::Error});
  }
  // Warnings alone still give a list; nothing is returned only when there is no finding at all.
  if (issues.empty()) return std::nullopt;
  return issues;
}

nlohmann::json catalog_issues_to_json(std::span<const CatalogIssue> issues) {
  auto out = nlohmann::json::array();
  // The entry index is not written; only code, message and severity reach the JSON.
  for (const auto& issue : issues) {
    out.push_back({{"code", issue.code},
                   {"message", issue.message},
                   {"severity", issue.severity == IssueSeverity::Error ? "error" : "warning"}});
  }
  return out;
}

}  // namespace quarvel::catalog
