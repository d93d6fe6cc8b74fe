// Unicode lower-casing of UTF-8 text, for comparisons that ignore case (file-name tokens,
// duplicate names). Full mappings, without the language- and context-dependent ones.
#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// Every code point replaced by its lowercase form; a malformed sequence is copied as U+FFFD.
std::string to_lower_unicode(std::string_view text);

}  // namespace quarvel
