// The backend-independent pieces of the primitives.
#include "platform/os/os.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarvel::platform::os {

// Joins the system message and the number, e.g. code 5 with "Access is denied." gives "Access is
// denied. (os error 5)".
std::string OsError::text() const {
  return fmt::format("{} (os error {})", message, code);
}

// Compares names exactly and case-sensitively, so the first property of that name wins; the
// pointer stays valid only while the row is unchanged.
const CimValue* find_property(const CimRow& row, std::string_view name) {
  auto found = std::find_if(row.begin(), row.end(), [&](const CimProperty& p) { return p.name == name; });
  return found == row.end() ? nullptr : &found->value;
}

}  // namespace quarvel::platform::os
