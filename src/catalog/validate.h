// Findings about a list of catalog entries: names the firmware cannot hold, names that differ
// only in case, ROM sizes that are not standard, and a wire image larger than the flash region.
#pragma once

#include "catalog/wire.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::catalog {

enum class IssueSeverity : std::uint8_t { Warning, Error };

struct CatalogIssue {
  std::optional<std::size_t> index;  // absent for the capacity finding
  std::string message;
  std::string_view code;
  IssueSeverity severity;

  friend bool operator==(const CatalogIssue&, const CatalogIssue&) = default;
};

// The findings in the order found, or nothing when there is none.
std::optional<std::vector<CatalogIssue>> validate_catalog(std::span<const RomEntry> entries,
                                                          std::uint64_t capacity_limit);

// [{"code", "message", "severity": "error" | "warning"}, ...]
nlohmann::json catalog_issues_to_json(std::span<const CatalogIssue> issues);

}  // namespace quarvel::catalog
