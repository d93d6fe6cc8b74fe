// Texts for values that do not fit what a reader expected. The host matches on these texts, so
// every decoder in the process (IPC envelope, payload records, manifests, log files) words its
// failures through this one file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace quarvel::json_errors {

// "floating point" description form: shortest round-trip digits; plain decimal with at least one
// fractional digit for decimal exponents -5..15, else d.ddde+X / d.ddde-X.
std::string describe_float(double value);

// The text between double quotes with backslash escapes for quote, backslash, tab, CR, LF, NUL
// and \u{..} for characters that do not print: the form in which messages cite a text.
std::string quoted_form(std::string_view text);

// `string "..."`: "string " and the quoted form.
std::string describe_string(std::string_view text);

// Description of a value found: "null", "boolean `true`", "integer `-5`", "floating point `1.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const nlohmann::json& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);
std::string expected_names(std::initializer_list<std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t count, std::string_view expected);
// "{name} with 1 element" / "{name} with N elements": what a too short array form expected.
std::string with_elements(std::string_view name, std::size_t count);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_variant(std::string_view name, std::string_view expected);

}  // namespace quarvel::json_errors
