#include "ipc/log_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel::ipc {
namespace {

// The exact text of each refusal of a log file line: a fault of the text first, with its place;
// then the record's first fault, without one.
TEST(LogEntryLine, RefusalsAreWordedExactly) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m"} x)",
       "trailing characters at line 1 column 61"},
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m")",
       "EOF while parsing an object at line 1 column 58"},
      // A fault of the text wins over an earlier fault of the record.
      {R"({"message":7,"timestamp":"t" x)", "expected `,` or `}` at line 1 column 30"},
      {R"("t")", "invalid type: string \"t\", expected struct LogEntry"},
      {"5", "invalid type: integer `5`, expected struct LogEntry"},
      // Object form: members in text order, then the first absent field in declared order.
      {R"({"timestamp":"t","level":"INFO","target":"g"})", "missing field `message`"},
      {R"({"message":"m","target":"g"})", "missing field `timestamp`"},
      {R"({"timestamp":"t","message":"m","target":"g"})", "missing field `level`"},
      {R"({"timestamp":"t","level":"INFO","message":"m"})", "missing field `target`"},
      {R"({"target":"g","level":"INFO","message":7})", "invalid type: integer `7`, expected a string"},
      {R"({"timestamp":1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"message":null,"level":"x"})", "invalid type: null, expected a string"},
      {R"({"timestamp":"t","timestamp":"u","level":"INFO","target":"g","message":"m"})",
       "duplicate field `timestamp`"},
      {R"({"timestamp":"t","timestamp":5})", "duplicate field `timestamp`"},
      {R"({"level":"INFO","level":"WARN"})", "duplicate field `level`"},
      {R"({"fields":1,"fields":2,"level":"INFO"})", "duplicate field `fields`"},
      {R"({"fields":null,"fields":null})", "duplicate field `fields`"},
      {R"({"level":"WARNING"})",
       "unknown variant `WARNING`, expected one of `TRACE`, `DEBUG`, `INFO`, `WARN`, `ERROR`"},
      {R"({"level":"warn"})",
       "unknown variant `warn`, expected one of `TRACE`, `DEBUG`, `INFO`, `WARN`, `ERROR`"},
      {R"({"level":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"level":[]})", "invalid type: sequence, expected string or map"},
      {R"({"level":{"WARN":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"level":{"LOUD":1}})",
       "unknown variant `LOUD`, expected one of `TRACE`, `DEBUG`, `INFO`, `WARN`, `ERROR`"},
      {R"({"level":{}})", "invalid value: map, expected map with a single key"},
      {R"({"level":{"WARN":null,"INFO":null}})", "invalid value: map, expected map with a single key"},
      // Array form: too short is judged by its length before any value.
      {"[]", "invalid length 0, expected struct LogEntry with 5 elements"},
      {R"([5,5])", "invalid length 2, expected struct LogEntry with 5 elements"},
      {R"(["t","INFO","g","m"])", "invalid length 4, expected struct LogEntry with 5 elements"},
      {R"(["t","LOUD","g","m",null])",
       "unknown variant `LOUD`, expected one of `TRACE`, `DEBUG`, `INFO`, `WARN`, `ERROR`"},
      {R"(["t","INFO","g",false,null])", "invalid type: boolean `false`, expected a string"},
      {R"(["t","INFO","g","m",null,1])", "invalid length 6, expected fewer elements in array"},
      {R"(["t","INFO",5,"m",null,1])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto entry = deserialize_log_entry(c.line);
    ASSERT_FALSE(entry.has_value()) << c.line;
    EXPECT_EQ(entry.error(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace quarvel::ipc
