/*
 * Converts log records to and from the JSON line form used by the log files and log events.
 * Writing goes through a sorted-key record spec, with the level written as its name. Reading
 * parses one line and fills a LogEntry through a record spec whose five fields accept either
 * object or array form. log_entry_from_record is where records from the logging layer come in: it
 * stamps the current time and gathers extra fields into one JSON object.
 */
#include "ipc/log_entry.h"

#include "support/json_errors.h"
#include "support/json_records.h"
#include "support/json_writer.h"
#include "support/utc_time.h"

namespace quarvel::ipc {

namespace {

// The level goes out as its name text, the same text parse_level matches when reading back.
json::Written write_level(std::string& out, const LogLevel& level) {
  return json::write_string(out, log::level_name(level));
}

// Keys in sorted order.
constexpr auto kWriteLogEntry = json::sorted_record<LogEntry>(
    json::present_member<&LogEntry::fields>("fields"), json::member<&LogEntry::level, write_level>("level"),
    json::member<&LogEntry::message>("message"), json::member<&LogEntry::target>("target"),
    json::member<&LogEntry::timestamp>("timestamp"));

}  // namespace

std::expected<void, std::string> write_log_entry(const LogEntry& entry, std::string& out) {
  return json::write_record(out, entry, kWriteLogEntry);
}

// Compares each level's name with the text in turn, so a case difference such as "warn" fails; the
// error lists the five accepted names.
std::expected<LogLevel, std::string> parse_level(std::string_view text) {
  static constexpr LogLevel kLevels[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                                         LogLevel::Error};
  for (LogLevel level : kLevels)
    if (log::level_name(level) == text) return level;
  return std::unexpected(json_errors::unknown_variant(
      text, json_errors::expected_names({"TRACE", "DEBUG", "INFO", "WARN", "ERROR"})));
}

LogEntry log_entry_from_record(const log::Record& record) {
  LogEntry entry;
  // The time comes from the clock at conversion, not from the record.
  entry.timestamp = format_utc_timestamp(unix_now_seconds());
  entry.level = record.level;
  entry.target = std::string(record.target);
  entry.message = std::string(record.message);
  nlohmann::json map = nlohmann::json::object();
  for (const log::Field& field : record.fields) {
    std::string name(field.name);
    // A field named "message" replaces the record's message when it holds a string or a double;
    // with several such fields, the last one wins.
    bool is_message = name == "message";
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            if (is_message)
              entry.message = v;
            else
              map[name] = v;
          } else if constexpr (std::is_same_v<V, double>) {
            // Doubles become their debug text in both places, so a fields entry holds a string,
            // not a number.
            if (is_message)
              entry.message = log::debug_float(v);
            else
              map[name] = log::debug_float(v);
          } else {
            map[name] = v;  // integers and booleans keep their kind, "message" included
          }
        },
        field.value);
  }
  // Left unset when no field went into the map, so the writer's present_member omits "fields"
  // entirely.
  if (!map.empty()) entry.fields = std::move(map);
  return entry;
}

namespace {

json::Decoded<LogLevel> entry_level(json::Value& value) {
  return deserialize_log_level(value);
}

// "fields" takes any value; null is the same as absent.
json::Decoded<std::optional<nlohmann::json>> entry_fields(json::Value& value) {
  // Null and absent both leave fields unset, so writing the entry back omits the key.
  if (value.kind == json::Kind::Null) return std::nullopt;
  return json::to_json(std::move(value));
}

constexpr auto kLogEntryRecord = json::record<LogEntry>(
    "struct LogEntry", json::required_field<&LogEntry::timestamp, json::take_string>("timestamp"),
    json::required_field<&LogEntry::level, entry_level>("level"),
    json::required_field<&LogEntry::target, json::take_string>("target"),
    json::required_field<&LogEntry::message, json::take_string>("message"),
    json::optional_field<&LogEntry::fields, entry_fields>("fields"));

}  // namespace

std::expected<LogLevel, std::string> deserialize_log_level(const json::Value& value) {
  if (value.kind == json::Kind::String) return parse_level(value.string);
  if (value.kind == json::Kind::Object) {
    // Example: {"WARN":null} gives Warn; an empty object, or one with two keys, fails here before
    // any key is read.
    if (value.object.size() != 1)
      return std::unexpected(json_errors::invalid_value("map", "map with a single key"));
    const json::Member& only = value.object.front();
    auto level = parse_level(only.key);
    // The key's name is checked before its value, so {"LOUD":1} reports the unknown level, not the
    // value.
    if (!level) return level;
    if (only.value.kind != json::Kind::Null)
      return std::unexpected(json_errors::invalid_type(json::describe(only.value), "unit"));
    return level;
  }
  return std::unexpected(json_errors::invalid_type(json::describe(value), "string or map"));
}

std::expected<LogEntry, std::string> deserialize_log_entry(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(parsed.error().display());
  json::Value& value = *parsed;
  // A short array form is refused by its length before any of its values is looked at.
  constexpr std::size_t kFieldCount = kLogEntryRecord.fields.size();
  // kFieldCount is the record's five fields, so a three-element array fails with a length error
  // naming five elements.
  if (value.kind == json::Kind::Array && value.array.size() < kFieldCount)
    return std::unexpected(json_errors::invalid_length(
        value.array.size(), json_errors::with_elements(kLogEntryRecord.name, kFieldCount)));
  LogEntry entry;
  if (auto read = json::read_record<json::Value&>(value, entry, kLogEntryRecord); !read)
    return std::unexpected(std::move(read.error()));
  return entry;
}

}  // namespace quarvel::ipc
