/*
 * Tests the log filter, the holding of diagnostic lines for each test, and how a log record
 * becomes an entry and its JSON line. The filter test re-initialises the shared filter for each
 * case and resets it to unset at the end, so later tests see the default. The entry tests build
 * records from field arrays, then pass them through ipc::log_entry_from_record and
 * ipc::write_log_entry.
 */
#include "support/log.h"
#include "ipc/log_entry.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace {

using log::Level;

TEST(LogFilter, DirectivesAndFallback) {
  // A null directive string means the filter is unset; per the first two cases that default
  // enables Info and disables Debug.
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {nullptr, Level::Info, "quarvel_sidecar", true},
      {nullptr, Level::Debug, "quarvel_sidecar", false},
      {"debug", Level::Debug, "quarvel_net", true},
      {"debug", Level::Trace, "quarvel_net", false},
      {"WARN", Level::Info, "x", false},
      {"quarvel_net=debug,info", Level::Debug, "quarvel_net::downloader", true},
      {"quarvel_net=debug,info", Level::Debug, "quarvel_sidecar", false},
      {"quarvel_net=debug,info", Level::Info, "quarvel_sidecar", true},
      {"quarvel=error,quarvel_net=trace", Level::Trace, "quarvel_net::x", true},
      {"quarvel=error,quarvel_net=trace", Level::Warn, "quarvel_sidecar", false},
      {"off", Level::Error, "x", false},
      {"a=notalevel", Level::Debug, "a", false},  // unparsable: the whole filter is "info"
      {"a=notalevel", Level::Info, "a", true},
      {"", Level::Info, "a", true},
  };
  for (const auto& c : cases) {
    // Per the cases, a directive such as quarvel_net=debug also covers targets below it, such as
    // quarvel_net::downloader, while a bare level like info applies to other targets.
    log::init_filter(c.directives);
    EXPECT_EQ(log::enabled(c.level, c.target), c.enabled)
        << (c.directives ? c.directives : "(unset)") << " " << log::level_name(c.level) << " " << c.target;
  }
  // Leaves the filter unset so tests run after this one are not filtered by the last case.
  log::init_filter(nullptr);
}

// The unit tests' main holds each test's diagnostic lines for it instead of letting them reach
// standard error, where every run would print them.
TEST(LogCapture, DiagnosticLinesAreHeldForTheTestInsteadOfPrinted) {
  testing::internal::CaptureStderr();
  log::event(Level::Warn, "quarvel_test", "held for the test", {{"n", 7}});
  std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");
  std::string held = test::captured_log();
  EXPECT_NE(
      held.find(R"("level":"WARN","fields":{"message":"held for the test","n":7},"target":"quarvel_test"})"),
      std::string::npos)
      << held;
  EXPECT_TRUE(held.ends_with("}\n")) << held;
}

// The record's entry as the log files and the "log" events carry it.
std::string entry_line(const log::Record& record) {
  std::string line;
  // A write failure is reported through EXPECT, and the test goes on with whatever line holds.
  auto written = ipc::write_log_entry(ipc::log_entry_from_record(record), line);
  EXPECT_TRUE(written.has_value()) << written.error();
  return line;
}

TEST(LogEntry, FieldsFollowTheirKinds) {
  // The second "b" overrides the first, and per the expected JSON the double 0.5 is written as the
  // text "0.5" while integers stay numbers.
  log::Field fields[] = {{"b", true}, {"n", -3}, {"u", 7u}, {"f", 0.5}, {"s", "text"}, {"b", "later wins"}};
  const std::string line = entry_line({Level::Warn, "t", "hello", fields});
  auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["level"], "WARN");
  EXPECT_EQ(json["message"], "hello");
  EXPECT_EQ(json["fields"],
            (nlohmann::json{{"b", "later wins"}, {"f", "0.5"}, {"n", -3}, {"s", "text"}, {"u", 7}}));
  // A parsed object's equality ignores key order, so the line's start is checked to show that
  // "fields" is written first.
  EXPECT_EQ(line.substr(0, 10), R"({"fields":)");
}

TEST(LogEntry, MessageFieldRules) {
  // A text "message" field becomes the message; an integer or boolean one stays a field.
  log::Field int_message[] = {{"message", 5}};
  auto a = ipc::log_entry_from_record({Level::Info, "t", "", int_message});
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(*a.fields, (nlohmann::json{{"message", 5}}));

  log::Field text_message[] = {{"message", "from field"}};
  auto b = ipc::log_entry_from_record({Level::Info, "t", "", text_message});
  EXPECT_EQ(b.message, "from field");
  EXPECT_FALSE(b.fields.has_value());

  // With no fields the line starts with level and then message, so no "fields" key comes before
  // them.
  EXPECT_EQ(entry_line({Level::Info, "t", "m", {}}).substr(0, 27), R"({"level":"INFO","message":")");
}

TEST(LogEntry, DebugFloatForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.5, "0.5"},
               {1.0, "1.0"},
               {1e20, "1e20"},
               {1e16, "1e16"},
               {9999999999999998.0, "9999999999999998.0"},
               {1e-5, "1e-5"},
               {0.0001, "0.0001"},
               {1.5e-7, "1.5e-7"},
               {-2.5, "-2.5"},
               {0.0, "0.0"}};
  // Per the cases, whole values gain ".0", and values from 1e16 up or below 0.0001 take exponent
  // form with no plus sign or padding.
  for (const auto& c : cases) EXPECT_EQ(log::debug_float(c.value), c.text) << c.value;
}

TEST(LogEntry, ParseLevelIsExact) {
  // Matching is exact and case-sensitive, so "warn" and "WARNING" both fail.
  EXPECT_EQ(ipc::parse_level("WARN"), Level::Warn);
  EXPECT_EQ(ipc::parse_level("WARNING").error(),
            "unknown variant `WARNING`, expected one of `TRACE`, `DEBUG`, `INFO`, `WARN`, `ERROR`");
  EXPECT_FALSE(ipc::parse_level("warn").has_value());
}

}  // namespace
}  // namespace quarvel
