#include "ipc/log_entry.h"

#include "support/json_errors.h"
#include "support/json_writer.h"
#include "support/utc_time.h"

#include <fmt/format.h>

#include <vector>

namespace quarvel::ipc {

nlohmann::json serialize_log_entry(const LogEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["timestamp"] = entry.timestamp;
  out["level"] = std::string(log::level_name(entry.level));
  out["target"] = entry.target;
  out["message"] = entry.message;
  if (entry.fields) out["fields"] = *entry.fields;
  return out;
}

namespace {

json::Written write_level(std::string& out, const LogLevel& level) {
  return json::write_string(out, log::level_name(level));
}

// Keys in sorted order, as the value form has them.
constexpr auto kWriteLogEntry = json::sorted_record<LogEntry>(
    json::present_member<&LogEntry::fields>("fields"), json::member<&LogEntry::level, write_level>("level"),
    json::member<&LogEntry::message>("message"), json::member<&LogEntry::target>("target"),
    json::member<&LogEntry::timestamp>("timestamp"));

}  // namespace

std::expected<void, std::string> write_log_entry(const LogEntry& entry, std::string& out) {
  return json::write_record(out, entry, kWriteLogEntry);
}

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
  entry.timestamp = format_utc_timestamp(unix_now_seconds());
  entry.level = record.level;
  entry.target = std::string(record.target);
  entry.message = std::string(record.message);
  nlohmann::json map = nlohmann::json::object();
  for (const log::Field& field : record.fields) {
    std::string name(field.name);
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
  if (!map.empty()) entry.fields = std::move(map);
  return entry;
}

namespace {

constexpr std::string_view kLogEntryExpecting = "struct LogEntry";

std::expected<std::string, std::string> entry_text(json::Value& value) {
  if (value.kind != json::Kind::String)
    return std::unexpected(json_errors::invalid_type(json::describe(value), "a string"));
  return std::move(value.string);
}

// "fields" takes any value; null is the same as absent.
std::optional<nlohmann::json> entry_fields(json::Value&& value) {
  if (value.kind == json::Kind::Null) return std::nullopt;
  return json::to_json(std::move(value));
}

std::expected<LogEntry, std::string> log_entry_from_object(std::vector<json::Member>& members) {
  std::optional<std::string> timestamp, target, message;
  std::optional<LogLevel> level;
  std::optional<nlohmann::json> fields;
  bool fields_seen = false;

  auto read_text = [](std::optional<std::string>& slot, std::string_view key,
                      json::Value& value) -> std::expected<void, std::string> {
    if (slot) return std::unexpected(json_errors::duplicate_field(key));
    auto text = entry_text(value);
    if (!text) return std::unexpected(std::move(text.error()));
    slot = std::move(*text);
    return {};
  };

  for (json::Member& member : members) {
    std::expected<void, std::string> read;
    if (member.key == "timestamp") {
      read = read_text(timestamp, member.key, member.value);
    } else if (member.key == "target") {
      read = read_text(target, member.key, member.value);
    } else if (member.key == "message") {
      read = read_text(message, member.key, member.value);
    } else if (member.key == "level") {
      if (level) return std::unexpected(json_errors::duplicate_field("level"));
      auto parsed = deserialize_log_level(member.value);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      level = *parsed;
    } else if (member.key == "fields") {
      if (fields_seen) return std::unexpected(json_errors::duplicate_field("fields"));
      fields_seen = true;
      fields = entry_fields(std::move(member.value));
    }
    if (!read) return std::unexpected(std::move(read.error()));
  }
  if (!timestamp) return std::unexpected(json_errors::missing_field("timestamp"));
  if (!level) return std::unexpected(json_errors::missing_field("level"));
  if (!target) return std::unexpected(json_errors::missing_field("target"));
  if (!message) return std::unexpected(json_errors::missing_field("message"));
  return LogEntry{std::move(*timestamp), *level, std::move(*target), std::move(*message), std::move(fields)};
}

std::expected<LogEntry, std::string> log_entry_from_array(std::vector<json::Value>& elements) {
  constexpr std::size_t kFieldCount = 5;
  std::string expecting = fmt::format("{} with {} elements", kLogEntryExpecting, kFieldCount);
  if (elements.size() < kFieldCount)
    return std::unexpected(json_errors::invalid_length(elements.size(), expecting));
  auto timestamp = entry_text(elements[0]);
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  auto level = deserialize_log_level(elements[1]);
  if (!level) return std::unexpected(std::move(level.error()));
  auto target = entry_text(elements[2]);
  if (!target) return std::unexpected(std::move(target.error()));
  auto message = entry_text(elements[3]);
  if (!message) return std::unexpected(std::move(message.error()));
  if (elements.size() > kFieldCount)
    return std::unexpected(json_errors::invalid_length(elements.size(), "fewer elements in array"));
  return LogEntry{std::move(*timestamp), *level, std::move(*target), std::move(*message),
                  entry_fields(std::move(elements[4]))};
}

}  // namespace

std::expected<LogLevel, std::string> deserialize_log_level(const json::Value& value) {
  if (value.kind == json::Kind::String) return parse_level(value.string);
  if (value.kind == json::Kind::Object) {
    if (value.object.size() != 1)
      return std::unexpected(json_errors::invalid_value("map", "map with a single key"));
    const json::Member& only = value.object.front();
    auto level = parse_level(only.key);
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
  if (value.kind == json::Kind::Object) return log_entry_from_object(value.object);
  if (value.kind == json::Kind::Array) return log_entry_from_array(value.array);
  return std::unexpected(json_errors::invalid_type(json::describe(value), kLogEntryExpecting));
}

}  // namespace quarvel::ipc
