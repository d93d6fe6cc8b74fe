/*
 * Filters records by level and target, renders each record that passes as one JSON diagnostic
 * line, and then hands it to an installed layer. init_filter parses the directive text once into a
 * process-wide Filter, and enabled checks that Filter for every event. event runs the check first,
 * then writes the diagnostic line, then calls the layer, so both outputs receive the same records
 * in the same order. The writer and the layer are held as atomic function pointers, so they can be
 * swapped while other threads log.
 */
#include "support/log.h"

#include "support/ascii_case.h"
#include "support/float_text.h"
#include "support/stdio.h"
#include "support/utc_time.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <optional>

namespace quarvel::log {

namespace {

// Level 5 = off.
struct Directive {
  // A prefix that is matched against the start of a record's target, not a whole name.
  std::string target;
  int level;
};

// Directives are kept sorted longest first so that enabled can stop at the first prefix that
// matches.
struct Filter {
  int default_level = static_cast<int>(Level::Info);
  std::vector<Directive> targets;  // longest target first
};

// A function-local static, so it is built on first use whatever order the translation units
// initialize in.
Filter& filter() {
  static Filter f;
  return f;
}

std::atomic<Layer> g_layer{nullptr};
std::atomic<DiagnosticWriter> g_diagnostic_writer{nullptr};

// The words are compared in lower case, so "WARN" and "Warn" both give 3; any other word gives
// nothing.
std::optional<int> parse_level_word(std::string_view word) {
  const std::string lower = ascii_lower(word);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Example: "warn, net=debug, net::io=off" gives default 3 and the targets net::io (5) and net (1).
// A single malformed part rejects the whole text, empty parts between commas are skipped, and a
// text made only of commas or spaces is rejected.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level_word(part);
        if (level) {
          f.default_level = *level;
        } else {
          // A bare word that is no level names a target at every level.
          if (part.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
          // Level 0 lets every level of this target through, whatever the default is.
          f.targets.push_back({std::string(part), 0});
        }
      } else {
        std::string_view target = trim(part.substr(0, eq));
        auto level = parse_level_word(trim(part.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        f.targets.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // A stable sort, so targets of equal length keep their written order, and the earlier one wins
  // in enabled.
  std::stable_sort(f.targets.begin(), f.targets.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// JSON has no number for NaN or infinity, so those become strings such as "NaN"; every other value
// keeps its JSON kind.
nlohmann::json field_json(const Field::Value& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          if (!std::isfinite(v)) return debug_float(v);
          return v;
        } else {
          return v;
        }
      },
      value);
}

// Invalid UTF-8 in a string is replaced instead of making dump throw.
constexpr auto kDump = nlohmann::json::error_handler_t::replace;

// The line is assembled by hand because an nlohmann object would not keep this member order.
void write_diagnostic(const Record& record) {
  // Members in this order: timestamp, level, fields (message first, then the fields as
  // declared), target.
  std::string line = R"({"timestamp":")";
  line += now_utc_micros();
  line += R"(","level":")";
  line += level_name(record.level);
  line += R"(","fields":{"message":)";
  line += nlohmann::json(std::string(record.message)).dump(-1, ' ', false, kDump);
  for (const Field& field : record.fields) {
    line += ',';
    line += nlohmann::json(std::string(field.name)).dump(-1, ' ', false, kDump);
    line += ':';
    line += field_json(field.value).dump(-1, ' ', false, kDump);
  }
  line += R"(},"target":)";
  line += nlohmann::json(std::string(record.target)).dump(-1, ' ', false, kDump);
  line += '}';
  // The writer is loaded once, so a writer swapped on another thread mid-call is either used whole
  // or not used at all.
  if (DiagnosticWriter writer = g_diagnostic_writer.load()) {
    writer(line);
  } else {
    stdio::write_stderr_line(line);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

void init_filter(const char* directives) {
  // The filter is reset first, so a null or unparsable text leaves the "info" default rather than
  // an older filter.
  filter() = Filter{};
  if (directives == nullptr) return;
  if (auto parsed = parse_filter(directives)) filter() = std::move(*parsed);
}

bool enabled(Level level, std::string_view target) {
  const Filter& f = filter();
  for (const Directive& d : f.targets) {
    // Example: with net::io=off, Error (4) on "net::io::tcp" fails 4 >= 5, so off silences even
    // errors.
    if (target.starts_with(d.target)) return static_cast<int>(level) >= d.level;
  }
  return static_cast<int>(level) >= f.default_level;
}

void set_layer(Layer layer) {
  g_layer.store(layer);
}

void set_diagnostic_writer(DiagnosticWriter writer) {
  g_diagnostic_writer.store(writer);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  Record record{level, target, message, std::span<const Field>(fields.begin(), fields.size())};
  // The diagnostic line is always written before the layer sees the record.
  write_diagnostic(record);
  if (Layer layer = g_layer.load()) layer(record);
}

// NaN and the infinities are handled here, before the shortest-text formatting is reached.
std::string debug_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text;
  append_shortest_float(text, value, {-4, ExponentSign::Bare});
  return text;
}

}  // namespace quarvel::log
