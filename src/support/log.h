// Structured logging: level, target (a module path), message and named fields. Every record that
// passes the level filter goes to standard error as a diagnostic line and then to the installed
// layer (the host channel's "log" events).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);

// A field value keeps its kind: text, integers, floating point, boolean. Values logged for
// display or debugging are passed as their text.
struct Field {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, int v) : name(n), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view n, long v) : name(n), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view n, long long v) : name(n), value(static_cast<std::int64_t>(v)) {}
  Field(std::string_view n, unsigned v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view n, unsigned long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  Field(std::string_view n, unsigned long long v) : name(n), value(static_cast<std::uint64_t>(v)) {}
  std::string_view name;
  Value value;
};

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// Filter directives, comma separated: a bare level ("debug") sets the level of every target, and
// "target=level" the level of targets that begin with that text (the longest match wins).
// Levels: trace, debug, info, warn, error, off (any case). Unset or unparsable: "info".
void init_filter(const char* directives);
bool enabled(Level level, std::string_view target);

// The second output of every record, installed once at start-up.
using Layer = void (*)(const Record& record);
void set_layer(Layer layer);

// Where the diagnostic lines go instead of standard error (each line without its line feed); the
// unit tests keep them and print them only under a failing test. Null: standard error.
using DiagnosticWriter = void (*)(std::string_view line);
void set_diagnostic_writer(DiagnosticWriter writer);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Shortest round-trip text with at least one fractional digit, exponent form at 1e16 and above
// or below 1e-4 ("0.5", "1.0", "1e20", "1e-5"); "NaN", "inf", "-inf".
std::string debug_float(double value);

}  // namespace quarvel::log
