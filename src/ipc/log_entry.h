// One log record as the host sees it: the payload of "log" events and the line format of the
// daily log files.
#pragma once

#include "support/json_reader.h"
#include "support/log.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::ipc {

using LogLevel = log::Level;

struct LogEntry {
  std::string timestamp;
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
  std::optional<nlohmann::json> fields;  // an object; absent when there are none
};

// The entry's compact JSON text (sorted keys; "fields" only when present), appended to `out`.
// Fails (leaving `out` as it was) only on a text that is not UTF-8.
std::expected<void, std::string> write_log_entry(const LogEntry& entry, std::string& out);

// Exact upper-case names only.
std::expected<LogLevel, std::string> parse_level(std::string_view text);

// A level read back from a log file: a level text (exact names) or a one-member object whose key is
// a level text and whose value is null.
std::expected<LogLevel, std::string> deserialize_log_level(const quarvel::json::Value& value);

// One line of a daily log file: exactly one JSON value, then only white space. Either an object
// with the texts "timestamp", "level", "target" and "message" (all required, none repeated) and an
// optional "fields" of any kind (null is none), other keys ignored; or an array of exactly those
// five values in that order. Texts are kept as read; the timestamp's form is not checked.
std::expected<LogEntry, std::string> deserialize_log_entry(std::string_view line);

// The entry for one record, stamped with the current time.
LogEntry log_entry_from_record(const log::Record& record);

}  // namespace quarvel::ipc
