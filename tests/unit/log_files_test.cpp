/*
 * Tests the sidecar's daily log files: parsing and listing day names, redacting user paths,
 * pruning old files, reading log entries, and the tail and export handlers end to end. Each
 * fixture test gets a fresh temporary user-data folder, and its logs subfolder holds files named
 * sidecar-YYYY-MM-DD.jsonl, written with write_file before the code under test runs. Handlers are
 * driven through the same payload decoders the dispatcher uses. Where the code accepts a value for
 * today, the test passes one in, so results do not follow the clock. Export results are checked by
 * reopening the written zip archive with libzip.
 */
#include "handler_responses.h"
#include "logfiles/daily_files.h"
#include "logfiles/redaction.h"
#include "logfiles/tail.h"
#include "sidecar/handlers/logs.h"

#include "ipc/log_entry.h"
#include "support/utc_time.h"
#include "temp_folder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quarvel::logfiles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counts days from 1970-01-01 with the same days_from_civil the code uses, so expected day numbers
// need no hand arithmetic.
std::int64_t day_number(std::int64_t y, std::int64_t m, std::int64_t d) {
  return days_from_civil(y, m, d);
}

using handlers::decode_system_export_logs_zip_payload;
using handlers::decode_system_tail_logs_payload;
using handlers::export_logs_zip;
using handlers::ExportLogsPayload;
using handlers::Reply;
using handlers::tail_logs;
using testing_support::decoded;
using testing_support::err;
using testing_support::ok_result;

// Creates missing parent folders first, so a name with a separator makes a subfolder. Binary mode
// keeps "\r\n" and non-UTF-8 bytes exactly as given, and an existing file is truncated.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh user-data folder per test.
class LogFilesTest : public ::testing::Test {
 protected:
  // The folder the log code reads and prunes; it does not exist until a test writes into it.
  fs::path logs() const { return dir_ / "logs"; }
  // Declared before dir_ so it is constructed first: members initialize in declaration order, and
  // dir_ copies its path.
  testing_support::TempFolder folder_{"log-files"};
  const fs::path dir_ = folder_.path();
};

// ---- Day names ------------------------------------------------------------------------------

TEST(LogFilesDays, ParseDay) {
  // parse_day splits the text at each '-', drops pieces that are not whole numbers (a leading '+'
  // is allowed), and reads the first three remaining pieces as year, month and day; with fewer
  // than three it returns 0. So "+-2024-03-01" drops "+" and still gives March 1, while
  // "2024-0x3-01" keeps only two pieces and gives 0.
  struct Case {
    const char* text;
    std::int64_t expected;
  } cases[] = {
      {"1970-01-01", 0},
      {"2024-03-01", day_number(2024, 3, 1)},
      {"2024-02-30", day_number(2024, 3, 1)},  // not range-checked
      {"+2024-+03-+01", day_number(2024, 3, 1)},
      {"x-2024--03-01", day_number(2024, 3, 1)},  // pieces that are not numbers are dropped
      {"2024-03-01-05", day_number(2024, 3, 1)},
      {"2024-03", 0},
      {"", 0},
      {"abc", 0},
      {"2024-0x3-01", 0},
      {"+-2024-03-01", day_number(2024, 3, 1)},
      {"99999999999999999999-03-01", 0},  // an overflowing piece is dropped
      {"0000-01-01", day_number(0, 1, 1)},
      // Absurd years wrap around in 64 bits instead of overflowing.
      {"9223372036854775807-12-31", -6986704317918212204},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_day(c.text), c.expected) << c.text;
  // Today's name parses back to the day number of the current Unix time.
  EXPECT_EQ(parse_day(today_utc()), unix_now_seconds() / 86400);
}

TEST(LogFilesDays, WindowEndsWithTodayOldestFirst) {
  // window_day_names gives the n names ending on the given day, oldest first, with zero-padded
  // four-digit years. The 2024 window crosses the leap day, the 2025 one the year end, and n = 0
  // gives none.
  EXPECT_EQ(window_day_names(parse_day("2024-03-01"), 2),
            (std::vector<std::string>{"2024-02-29", "2024-03-01"}));
  EXPECT_EQ(window_day_names(parse_day("2025-01-01"), 3),
            (std::vector<std::string>{"2024-12-30", "2024-12-31", "2025-01-01"}));
  EXPECT_EQ(window_day_names(parse_day("0999-01-01"), 1), (std::vector<std::string>{"0999-01-01"}));
  EXPECT_TRUE(window_day_names(0, 0).empty());
}

// ---- Redaction ------------------------------------------------------------------------------

TEST(LogFilesRedaction, UserPaths) {
  // A user path starts at "/home/", "/root/" or "/Users/" in exactly that case, or at C: with
  // Users or users between backslashes, single or doubled as JSON writes them. It runs up to
  // whitespace, a quote or the end of the line, and Unicode spaces such as U+00A0 and U+3000 also
  // end it. The prefix needs its trailing separator, so "/home and /root" stays. Other drive
  // letters and the spelling USERS are left alone, as is a prefix with a doubled backslash before
  // Users and a single one after it.
  struct Case {
    std::string line;
    std::string expected;
  } cases[] = {
      {"open /home/alice/a.txt failed", "open <USER_PATH> failed"},
      {"/root/a and /root/b", "<USER_PATH> and <USER_PATH>"},
      {R"({"path":"/Users/bob/My Files"})", R"({"path":"<USER_PATH> Files"})"},
      {R"(it's '/home/a/b' here)", R"(it's '<USER_PATH>' here)"},
      {"C:\\Users\\bob\\x.bin y", "<USER_PATH> y"},
      {"C:\\users\\bob", "<USER_PATH>"},
      // As JSON text writes them, with doubled backslashes; the quote still ends the path.
      {R"({"path":"C:\\Users\\bob\\x.txt","n":1})", R"({"path":"<USER_PATH>","n":1})"},
      {R"(C:\\users\\bob a)", "<USER_PATH> a"},
      {R"(C:\\Users\bob C:\\\\Users\\\\b)", R"(C:\\Users\bob C:\\\\Users\\\\b)"},
      {R"(C:\Users\\bob)", "<USER_PATH>"},
      {"D:\\Users\\bob C:\\USERS\\bob /HOME/x", "D:\\Users\\bob C:\\USERS\\bob /HOME/x"},
      {"/home/a\tb", "<USER_PATH>\tb"},
      {"/home/zo\xC3\xAB/a\xC2\xA0next", "<USER_PATH>\xC2\xA0next"},  // no-break space ends it
      {"/home/a\xE3\x80\x80next", "<USER_PATH>\xE3\x80\x80next"},     // ideographic space
      // Overlong forms of a quote and a space are not characters and do not end the path.
      {"/home/a\xC0\xA2"
       "b\xC0\xA0"
       "c d",
       "<USER_PATH> d"},
      {"/home/a\xE0\x80\xA0"
       "b d",
       "<USER_PATH> d"},
      {"/home/x/Users/y", "<USER_PATH>"},  // "/Users/" first, then "/home/" takes the rest
      // "/Users/" is replaced first and takes the "/" that "/home/" would have needed.
      {"/home/Users/x /root/home/y /Users/root/z", "/home<USER_PATH> /root<USER_PATH> <USER_PATH>"},
      {"a/home/b\"/home/c'd", "a<USER_PATH>\"<USER_PATH>'d"},
      {"in /usr/home/x", "in /usr<USER_PATH>"},
      {"/home and /root", "/home and /root"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_user_paths(c.line), c.expected) << c.line;
}

TEST(LogFilesRedaction, Lines) {
  using Lines = std::vector<std::string>;
  // redact_lines splits at "\n", drops a "\r" only when it comes just before a "\n", adds no empty
  // line after a final break, and redacts each line; empty input gives no lines at all.
  EXPECT_EQ(redact_lines("a /root/x\r\nb\n"), (Lines{"a <USER_PATH>", "b"}));
  EXPECT_EQ(redact_lines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(redact_lines("x\r"), (Lines{"x\r"}));  // a last line keeps its "\r"
  EXPECT_EQ(redact_lines("\n"), (Lines{""}));
  EXPECT_EQ(redact_lines(""), Lines{});
}

// ---- Prune ----------------------------------------------------------------------------------

TEST_F(LogFilesTest, PruneDeletesOnlyDailyFilesOlderThanTheLimit) {
  // With today 2025-03-31, a daily file dated 30 days back is kept, one 31 days back is deleted,
  // and future days are kept. Only names of the form sidecar-<day>.jsonl count as daily files, so
  // other prefixes and suffixes are untouched.
  const std::vector<std::string> kept = {
      "sidecar-2025-03-01.jsonl",  // 30 days back
      "sidecar-2025-03-31.jsonl",  // today
      "sidecar-2025-04-01.jsonl",  // future
      "sidecar-2025-02-28.log",   "xsidecar-2020-01-01.jsonl", "sidecar-2020-01-01.jsonl.bak", "notes.txt",
  };
  // A daily name whose day does not parse reads as day 0, 1970-01-01, as parse_day's cases show,
  // and so lies far past the age limit.
  const std::vector<std::string> deleted = {
      "sidecar-2025-02-28.jsonl",  // 31 days back
      "sidecar-.jsonl",           "sidecar-abc.jsonl", "sidecar-2025-03.jsonl",
#ifndef _WIN32
      "sidecar-\xff.jsonl",  // a name that is not UTF-8 has no readable day
#endif
  };
  for (const auto& name : kept) write_file(logs() / name, "x\n");
  for (const auto& name : deleted) write_file(logs() / name, "x\n");
  // A folder that carries a daily name is left in place: only files are pruned.
  fs::create_directories(logs() / "sidecar-2001-01-01.jsonl");

  // Today is passed in, so which files fall outside the age limit does not follow the clock.
  prune_old_logs(dir_, kLogAgeLimitDays, parse_day("2025-03-31"));

  for (const auto& name : kept) EXPECT_TRUE(fs::exists(logs() / name)) << name;
  for (const auto& name : deleted) EXPECT_FALSE(fs::exists(logs() / name)) << name;
  EXPECT_TRUE(fs::is_directory(logs() / "sidecar-2001-01-01.jsonl"));
}

TEST_F(LogFilesTest, PruneWithoutLogsFolderDoesNothing) {
  // Pruning a user folder that has no logs subfolder must neither fail nor create one.
  prune_old_logs(dir_, kLogAgeLimitDays);
  EXPECT_TRUE(fs::is_empty(dir_));
}

// ---- Reading entries ------------------------------------------------------------------------

TEST(LogFilesEntry, Deserialize) {
  // Accepted forms: an object with members in any order, where unknown members are ignored even
  // when repeated; "fields" absent or null reads as none, and any other value is kept as is. The
  // level may be a name or a one-key map to null. A five-element array is also accepted. A
  // repeated known member, "fields" included, is refused. Expected values default to INFO and no
  // fields.
  struct Case {
    std::string line;
    bool ok;
    log::Level level = log::Level::Info;
    const char* fields = nullptr;  // expected "fields" as JSON text, null for none
  } cases[] = {
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m"})", true},
      {R"({"message":"m","fields":{"a":1},"target":"g","level":"WARN","timestamp":"t","x":[1,{}]})", true,
       log::Level::Warn, R"({"a":1})"},
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m","fields":null})", true},
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m","fields":5})", true, log::Level::Info,
       "5"},
      {R"({"timestamp":"t","level":{"ERROR":null},"target":"g","message":"m"})", true, log::Level::Error},
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m","x":1,"x":2})", true},
      {" \t[\"t\",\"TRACE\",\"g\",\"m\",{\"b\":true}]  \r\n", true, log::Level::Trace, R"({"b":true})"},
      {R"(["t","DEBUG","g","m",null])", true, log::Level::Debug},
      // Refused.
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m"} x)", false},
      {R"({"timestamp":"t","level":"INFO","target":"g"})", false},
      {R"({"timestamp":"t","level":"INFO","message":"m"})", false},
      {R"({"timestamp":"t","level":"INFO","target":"g","message":7})", false},
      {R"({"timestamp":"t","timestamp":"u","level":"INFO","target":"g","message":"m"})", false},
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m","fields":1,"fields":2})", false},
      {R"({"timestamp":"t","level":"WARNING","target":"g","message":"m"})", false},
      {R"({"timestamp":"t","level":"warn","target":"g","message":"m"})", false},
      {R"({"timestamp":"t","level":3,"target":"g","message":"m"})", false},
      {R"({"timestamp":"t","level":{"WARN":1},"target":"g","message":"m"})", false},
      {R"({"timestamp":"t","level":{},"target":"g","message":"m"})", false},
      {R"({"timestamp":"t","level":{"WARN":null,"INFO":null},"target":"g","message":"m"})", false},
      {R"(["t","INFO","g","m"])", false},
      {R"(["t","INFO","g","m",null,1])", false},
      {R"("t")", false},
      {R"({"timestamp":"t","level":"INFO","target":"g","message":"m")", false},
  };
  for (const auto& c : cases) {
    auto entry = ipc::deserialize_log_entry(c.line);
    // ASSERT ends the whole test at the first wrong acceptance, so the member checks below never
    // read an entry that is not there.
    ASSERT_EQ(entry.has_value(), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(entry->timestamp, "t");
    EXPECT_EQ(entry->target, "g");
    EXPECT_EQ(entry->message, "m");
    EXPECT_EQ(entry->level, c.level) << c.line;
    if (c.fields) {
      ASSERT_TRUE(entry->fields.has_value()) << c.line;
      EXPECT_EQ(*entry->fields, json::parse(c.fields)) << c.line;
    } else {
      EXPECT_FALSE(entry->fields.has_value()) << c.line;
    }
  }
  // A refusal carries its reason as text, here the first absent field.
  EXPECT_EQ(ipc::deserialize_log_entry(R"({"timestamp":"t","level":"INFO","target":"g"})").error(),
            "missing field `message`");
}

// ---- Tail -----------------------------------------------------------------------------------

constexpr const char* kDay = "2024-05-01";

// Builds one entry line with the test's target. Timestamps differ only in the two-digit seconds,
// so byte order matches time order for the since comparisons. dump() writes members in sorted key
// order.
std::string entry_line(std::string_view level, int second, std::string_view message = "m") {
  return json{{"timestamp", fmt::format("2024-05-01T10:00:{:02}Z", second)},
              {"level", level},
              {"target", "quarvel_test"},
              {"message", message}}
      .dump();
}

// The five levels, one entry each, at seconds 1 to 5.
std::string five_levels() {
  std::string text;
  const char* levels[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  for (int i = 0; i < 5; ++i) text += entry_line(levels[i], i + 1) + "\n";
  return text;
}

// Lists the timestamps of a tail result's entries in the order returned.
std::vector<std::string> timestamps(const json& result) {
  std::vector<std::string> out;
  for (const auto& e : result["entries"]) out.push_back(e["timestamp"]);
  return out;
}

std::vector<std::string> seconds(std::initializer_list<int> list) {
  std::vector<std::string> out;
  for (int s : list) out.push_back(fmt::format("2024-05-01T10:00:{:02}Z", s));
  return out;
}

class LogFilesTailTest : public LogFilesTest {
 protected:
  // Decodes the payload as the dispatcher would, runs the tail handler on this test's folder, and
  // takes the successful result as JSON.
  json tail(json payload) {
    return ok_result(tail_logs(decoded(decode_system_tail_logs_payload(payload)), dir_));
  }
  // Rewrites the day's file from scratch, because the stream truncates, so looped cases never see
  // an earlier case's lines.
  void write_day(std::string_view text, std::string_view day = kDay) {
    write_file(logs() / fmt::format("sidecar-{}.jsonl", day), text);
  }
};

// Without a level, or with an empty or unknown one such as "verbose", the tail returns INFO and
// above. A named level is read without regard to case, "warning" counts as WARN, and every level
// at or above the named one is returned.
TEST_F(LogFilesTailTest, FiltersByLevel) {
  write_day(five_levels());
  struct Case {
    json level;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, seconds({3, 4, 5})},
      {"warning", seconds({4, 5})},
      {"Warn", seconds({4, 5})},
      {"warn\xC4\xB1ng", seconds({4, 5})},  // dotless i upper-cases to I
      {"error", seconds({5})},
      {"debug", seconds({2, 3, 4, 5})},
      {"TRACE", seconds({1, 2, 3, 4, 5})},
      {"verbose", seconds({3, 4, 5})},
      {"", seconds({3, 4, 5})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(timestamps(tail({{"day", kDay}, {"level", c.level}})), c.expected) << c.level;
}

TEST_F(LogFilesTailTest, LimitSinceAndCursor) {
  write_day(five_levels());
  json all = tail({{"day", kDay}, {"level", "trace"}});
  // The cursor is the timestamp of the last entry returned.
  EXPECT_EQ(all["cursor"], "2024-05-01T10:00:05Z");
  ASSERT_EQ(all["entries"].size(), 5u);
  // Entries are written back as read, keys sorted.
  EXPECT_EQ(all["entries"][0].dump(),
            R"({"level":"TRACE","message":"m","target":"quarvel_test","timestamp":"2024-05-01T10:00:01Z"})");

  json two = tail({{"day", kDay}, {"level", "trace"}, {"limit", 2}});
  EXPECT_EQ(timestamps(two), seconds({1, 2}));
  EXPECT_EQ(two["cursor"], "2024-05-01T10:00:02Z");

  // A limit of 0 still returns the first matching entry.
  EXPECT_EQ(timestamps(tail({{"day", kDay}, {"limit", 0}})), seconds({3}));

  // The cursor as "since" continues after it; "since" is compared as bytes.
  EXPECT_EQ(timestamps(tail({{"day", kDay}, {"level", "trace"}, {"since", two["cursor"]}})),
            seconds({3, 4, 5}));
  // Without the Z, this since sorts before entry 3's timestamp, so entry 3 is included. A since
  // equal to a timestamp excludes that entry, as the next call shows with second 5.
  EXPECT_EQ(timestamps(tail({{"day", kDay}, {"level", "trace"}, {"since", "2024-05-01T10:00:03"}})),
            seconds({3, 4, 5}));
  EXPECT_EQ(timestamps(tail({{"day", kDay}, {"level", "trace"}, {"since", "2024-05-01T10:00:05Z"}})),
            std::vector<std::string>{});
  // "9" sorts after every timestamp, so nothing is left and the cursor is null.
  EXPECT_EQ(tail({{"day", kDay}, {"since", "9"}}), json::parse(R"({"cursor":null,"entries":[]})"));
}

// The answer's result as sent, byte for byte (the dispatcher wraps it in the response line):
// entries written back in the form and order the host reads, the cursor, and an empty page.
TEST_F(LogFilesTailTest, AnswerResultBytes) {
  // The first line is the array form, with escapes and a fields object. The second is the object
  // form, with a map level and an extra member x.
  write_day(
      "[\"2024-05-01T10:00:01Z\",\"WARN\",\"t\",\"a \\\"q\\\" "
      "\\u00e9\\u0001/\",{\"z\":[1,2.5,null],\"a\":{}}]\n"
      R"({"message":"m","level":{"ERROR":null},"target":"g","timestamp":"2024-05-01T10:00:02Z","x":1})"
      "\n");
  // Takes the handler's result text as sent rather than parsing it, so differences in escaping and
  // key order are caught.
  auto text = [&](json payload) {
    Reply reply = tail_logs(decoded(decode_system_tail_logs_payload(payload)), dir_);
    EXPECT_TRUE(reply.has_value());
    auto* result = reply ? std::get_if<handlers::ResultText>(&*reply) : nullptr;
    return result ? result->whole() : std::string();
  };
  // Both entries come out as sorted-key objects: x is dropped, fields appear only where present, é
  // is written as UTF-8, and U+0001 stays escaped.
  EXPECT_EQ(text({{"day", kDay}}),
            R"({"cursor":"2024-05-01T10:00:02Z","entries":[)"
            R"({"fields":{"a":{},"z":[1,2.5,null]},"level":"WARN","message":"a \"q\" é\u0001/","target":"t",)"
            R"("timestamp":"2024-05-01T10:00:01Z"},)"
            R"({"level":"ERROR","message":"m","target":"g","timestamp":"2024-05-01T10:00:02Z"}]})");
  // A day with no file gives a null cursor and an empty page.
  EXPECT_EQ(text({{"day", "2024-05-02"}}), R"({"cursor":null,"entries":[]})");
}

TEST_F(LogFilesTailTest, DefaultLimitIs500) {
  std::string text;
  // 600 INFO entries: without a limit the page stops at kDefaultTailLimit, and a larger explicit
  // limit such as 550 is honored.
  for (int i = 0; i < 600; ++i) text += entry_line("INFO", i % 60) + "\n";
  write_day(text);
  EXPECT_EQ(tail({{"day", kDay}})["entries"].size(), kDefaultTailLimit);
  EXPECT_EQ(tail({{"day", kDay}, {"limit", 550}})["entries"].size(), 550u);
}

// Each bad third line is skipped without ending the read: an unknown level, a missing target,
// trailing text, text that is not JSON, and a repeated level. Blank and space-only lines are
// skipped too. A "\r\n" ending, leading spaces and a last line without a break are still read.
TEST_F(LogFilesTailTest, SkipsLinesThatAreNoEntry) {
  const std::string bad_third_lines[] = {
      R"({"timestamp":"2024-05-01T10:00:03Z","level":"NOTICE","target":"g","message":"m"})",
      R"({"timestamp":"2024-05-01T10:00:03Z","level":"INFO","message":"m"})",
      R"({"timestamp":"2024-05-01T10:00:03Z","level":"INFO","target":"g","message":"m"} {})",
      "not json",
      R"({"timestamp":"2024-05-01T10:00:03Z","level":"INFO","level":"INFO","target":"g","message":"m"})",
  };
  for (const auto& bad : bad_third_lines) {
    write_day(entry_line("INFO", 1) + "\n" + entry_line("INFO", 2) + "\r\n" + bad + "\n   \n\n" +
              entry_line("INFO", 4) + "\n  " + entry_line("INFO", 5));  // the last line has no "\n"
    EXPECT_EQ(timestamps(tail({{"day", kDay}})), seconds({1, 2, 4, 5})) << bad;
  }
}

// Lines whose level and timestamp are written in unusual ways, or whose other members hold
// look-alikes of them: the filter judges each by the entry's own members, as a full read does.
TEST_F(LogFilesTailTest, FiltersOnTheEntrysOwnMembers) {
  struct Case {
    std::string line;
    bool kept;
  } cases[] = {
      {R"({"fields":{"level":"ERROR","timestamp":"9"},"level":"DEBUG","timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})",
       false},
      {R"({"fields":{"level":"DEBUG"},"level":"ERROR","timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})",
       true},
      {R"({"fields":{"x":1,"level":"DEBUG"},"level":"ERROR","timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})",
       true},
      {R"({"message":"x \"level\":\"DEBUG\"","level":"ERROR","timestamp":"2024-05-01T10:00:01Z","target":"t"})",
       true},
      {R"({"message":"a\\","level":"ERROR","timestamp":"2024-05-01T10:00:01Z","target":"t"})", true},
      {R"({"fields":{"a":["]}",{"b":"{"}],"n":-1.5e3,"t":true},"level":"WARN","timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})",
       true},
      {R"({"lev\u0065l":"ERROR","timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})", true},
      {R"({"level":"ERR\u004fR","timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})", true},
      {R"({"level":{"ERROR":null},"timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})", true},
      {R"(["2024-05-01T10:00:01Z","ERROR","t","m",null])", true},
      {R"(["2024-05-01T10:00:01Z","INFO","t","m",null])", false},
      {" { \"level\" :\t\"ERROR\" , \"timestamp\" : \"2024-05-01T10:00:01Z\" , "
       "\"target\":\"t\",\"message\":\"m\" } ",
       true},
      {R"({"level":"ERROR","timestamp":"2024-05-01T10:00:0\u0030Z","target":"t","message":"m"})", false},
      {R"({"level":"ERROR","timestamp":"2024-05-01T10:00:0\u0031Z","target":"t","message":"m"})", true},
      {R"({"timestamp":"2024-05-01T10:00:00Z","level":"ERROR","target":"t","message":"m"})", false},
      {R"({"level":"ERROR","level":"ERROR","timestamp":"2024-05-01T10:00:01Z","target":"t","message":"m"})",
       false},
      {R"({"level":"ERROR","timestamp":"2024-05-01T10:00:01Z","target":"t"})", false},
  };
  for (const auto& c : cases) {
    write_day(c.line + "\n");
    json result = tail({{"day", kDay}, {"level", "warn"}, {"since", "2024-05-01T10:00:00Z"}});
    EXPECT_EQ(result["entries"].size(), c.kept ? 1u : 0u) << c.line;
  }
}

TEST_F(LogFilesTailTest, StopsAtALineThatIsNotUtf8) {
  // The fourth line holds an invalid UTF-8 sequence. Unlike a line that is merely no entry, it
  // ends the tail, so the valid fifth line is never returned and the cursor stays at second 3.
  write_day(entry_line("INFO", 1) + "\n" + entry_line("INFO", 2) + "\n" + entry_line("INFO", 3) + "\n" +
            "{\"timestamp\":\"2024-05-01T10:00:04Z\",\"level\":\"INFO\",\"target\":\"t\",\"message\":"
            "\"\xC3\x28\"}" +
            "\n" + entry_line("INFO", 5) + "\n");
  json result = tail({{"day", kDay}});
  EXPECT_EQ(timestamps(result), seconds({1, 2, 3}));
  EXPECT_EQ(result["cursor"], "2024-05-01T10:00:03Z");
}

TEST_F(LogFilesTailTest, ReadsLinesLongerThanTheBuffer) {
  // A 20000-byte message ending in a three-byte character, so both the line and the character
  // cross read-buffer bounds.
  std::string long_message(20000, 'x');
  long_message += "\xE2\x82\xAC";  // a multi-byte character across buffer boundaries
  // A long line whose bad byte lies in an earlier buffer than its end still stops the tail.
  std::string bad_long_line =
      "{\"timestamp\":\"2024-05-01T10:00:03Z\",\"level\":\"INFO\",\"target\":\"t\","
      "\"message\":\"\xFF" +
      std::string(20000, 'y') + "\"}";
  write_day(entry_line("INFO", 1, long_message) + "\n" + entry_line("INFO", 2) + "\n" + bad_long_line + "\n" +
            entry_line("INFO", 4) + "\n");
  json result = tail({{"day", kDay}});
  // The first entry must come back whole, byte for byte, and the bad long line stops the read
  // before entry 4.
  ASSERT_EQ(timestamps(result), seconds({1, 2}));
  EXPECT_EQ(result["entries"][0]["message"], long_message);
}

// Days that contain a separator or a dot read nothing, even though a file or folder with the
// joined name exists; on POSIX the backslash name is an ordinary file name.
TEST_F(LogFilesTailTest, DayThatCouldNameAnotherFileReadsNothing) {
  const json empty = json::parse(R"({"cursor":null,"entries":[]})");
  write_file(logs() / "sidecar-2024" / "05.jsonl", five_levels());
  write_file(logs() / "sidecar-2024.05.jsonl", five_levels());
  write_file(logs() / "sidecar-2024\\05.jsonl", five_levels());
  EXPECT_EQ(tail({{"day", "2024/05"}}), empty);
  EXPECT_EQ(tail({{"day", "2024.05"}}), empty);
  EXPECT_EQ(tail({{"day", "2024\\05"}}), empty);
  EXPECT_EQ(tail({{"day", "2024-05-02"}}), empty);  // no such file
  EXPECT_EQ(tail({{"day", ""}}), empty);
}

// ---- Export ---------------------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string content;
  std::uint16_t method;
};

// Opens the archive read-only with libzip's extra consistency checks and reads every entry, in
// stored order, into memory by its stated size. It records each entry's compression method and
// closes without writing. A failure to open is reported and gives an empty list.
std::vector<ZipEntry> read_zip(const fs::path& path) {
  std::vector<ZipEntry> out;
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    ADD_FAILURE() << "cannot open " << path << ": " << error;
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    if (file) {
      EXPECT_EQ(zip_fread(file, content.data(), content.size()), static_cast<zip_int64_t>(content.size()));
      zip_fclose(file);
    }
    out.push_back({st.name, content, st.comp_method});
  }
  zip_discard(archive);
  return out;
}

std::vector<std::string> names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  // The names are sorted, since directory iteration order is unspecified.
  for (const auto& item : fs::directory_iterator(dir)) out.push_back(item.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What "metadata.json" reports for this build.
#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kBuiltArch = "x86_64";
#else
// Any target that is not x86-64 is expected to report aarch64.
constexpr const char* kBuiltArch = "aarch64";
#endif
#ifdef _WIN32
constexpr const char* kBuiltOs = "windows";
#else
constexpr const char* kBuiltOs = "linux";
#endif

class LogFilesExportTest : public LogFilesTest {
 protected:
  // Passes the days as raw JSON through the payload decoder, and fixes today at 2025-03-02 so the
  // archive name and day window are known.
  Reply run(json days, std::string_view today = "2025-03-02") {
    return export_logs_zip(decoded(decode_system_export_logs_zip_payload({{"days", std::move(days)}})), dir_,
                           parse_day(today));
  }
};

// Three days ending 2025-03-02 are 02-28, 03-01 and 03-02. 03-01 has no file, so it is listed in
// daysIncluded but has no entry, and 02-27 lies outside. Each day is stored redacted, with its
// lines joined by "\n" and no final break, and metadata.json comes last with sorted keys.
TEST_F(LogFilesExportTest, WritesTheWindowRedactedThenMetadata) {
  write_file(logs() / "sidecar-2025-02-28.jsonl", "open /home/ann/x.rom\r\nsecond\n");
  write_file(logs() / "sidecar-2025-03-02.jsonl", "{\"p\":\"C:\\Users\\ann\\y\"}\nlast without break");
  write_file(logs() / "sidecar-2025-02-27.jsonl", "outside the window\n");

  json result = ok_result(run(3));
  // The archive is named for today and placed in the user-data folder, and its path is the whole
  // result.
  const fs::path archive = dir_ / "logs-export-2025-03-02.zip";
  EXPECT_EQ(result, json({{"outputPath", archive.string()}}));
  auto entries = read_zip(archive);
  ASSERT_EQ(names(entries), (std::vector<std::string>{"sidecar-2025-02-28.jsonl", "sidecar-2025-03-02.jsonl",
                                                      "metadata.json"}));
  EXPECT_EQ(entries[0].content, "open <USER_PATH>\nsecond");
  EXPECT_EQ(entries[1].content, "{\"p\":\"<USER_PATH>\"}\nlast without break");
  EXPECT_EQ(entries[2].content,
            fmt::format(R"({{"arch":"{}","daysIncluded":["2025-02-28","2025-03-01","2025-03-02"],)"
                        R"("daysRequested":3,"exportedAt":"2025-03-02","os":"{}","sidecarVersion":"0.1.0"}})",
                        kBuiltArch, kBuiltOs));
  // Every entry, metadata included, is deflated.
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  // Nothing but the archive (and the logs) is left in the folder.
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{"logs", "logs-export-2025-03-02.zip"}));
}

// The day is read and redacted a line at a time: lines cut by the read buffer, "\r\n" ends and a
// last line without a break come out as the whole text redacted would.
TEST_F(LogFilesExportTest, ADayLargerThanTheReadBufferComesOutWhole) {
  // Builds over 3 MiB of lines, every third ending in "\r\n", with a 70000-byte line added every
  // thousand lines, then a final line without a break.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) {
    text += fmt::format("{{\"n\":{},\"p\":\"/home/u{}/f\",\"w\":\"C:\\\\Users\\\\v\"}}", i, i);
    text += i % 3 == 0 ? "\r\n" : "\n";
    if (i % 1000 == 0) text += std::string(70000, 'x') + " /root/y\n";  // longer than a buffer
  }
  text += "last /Users/z";
  write_file(logs() / "sidecar-2025-03-02.jsonl", text);

  ok_result(run(1));
  auto entries = read_zip(dir_ / "logs-export-2025-03-02.zip");
  ASSERT_EQ(names(entries), (std::vector<std::string>{"sidecar-2025-03-02.jsonl", "metadata.json"}));
  std::string expected;
  // The expected text is the whole text redacted in one go, its lines joined by "\n".
  for (const auto& line : redact_lines(text)) expected += (expected.empty() ? "" : "\n") + line;
  // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes rather than
  // megabytes of text.
  EXPECT_TRUE(entries[0].content == expected)
      << "sizes " << entries[0].content.size() << " " << expected.size();
  EXPECT_EQ(entries[0].content.find("/home/"), std::string::npos);
}

// 03-01 holds invalid UTF-8 and the 02-20 name is a folder, so both are left out, while the empty
// 03-02 file is still stored as an empty entry. A request for 1000 days is capped at 30, and
// daysRequested reports the capped 30, covering 02-01 through 03-02.
TEST_F(LogFilesExportTest, SkipsUnreadableDaysAndCapsTheWindow) {
  write_file(logs() / "sidecar-2025-03-01.jsonl", "ok \xC3\x28 not utf-8\n");
  write_file(logs() / "sidecar-2025-03-02.jsonl", "");
  fs::create_directories(logs() / "sidecar-2025-02-20.jsonl");  // a folder is no readable file

  ok_result(run(1000));
  auto entries = read_zip(dir_ / "logs-export-2025-03-02.zip");
  ASSERT_EQ(names(entries), (std::vector<std::string>{"sidecar-2025-03-02.jsonl", "metadata.json"}));
  EXPECT_EQ(entries[0].content, "");
  json meta = json::parse(entries[1].content);
  EXPECT_EQ(meta["daysRequested"], 30);
  ASSERT_EQ(meta["daysIncluded"].size(), 30u);
  EXPECT_EQ(meta["daysIncluded"].front(), "2025-02-01");
  EXPECT_EQ(meta["daysIncluded"].back(), "2025-03-02");

  // Days 0: the metadata alone; the second export of the day replaces the first.
  ok_result(run(0));
  entries = read_zip(dir_ / "logs-export-2025-03-02.zip");
  ASSERT_EQ(names(entries), (std::vector<std::string>{"metadata.json"}));
  meta = json::parse(entries[0].content);
  EXPECT_EQ(meta["daysIncluded"], json::array());
  EXPECT_EQ(meta["daysRequested"], 0);
  // No second archive or leftover temporary file remains.
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{"logs", "logs-export-2025-03-02.zip"}));
}

TEST_F(LogFilesExportTest, Failures) {
  // The archive cannot be created: the operating system's text and number.
  ipc::ErrorPayload e = err(export_logs_zip(ExportLogsPayload{1}, dir_ / "missing", parse_day("2025-03-02")));
  EXPECT_EQ(e.code, "SYSTEM.INTERNAL");
  // The system's own number and message: ENOENT on POSIX; Windows says "path not found" (3).
  std::error_code missing_parent(
#ifdef _WIN32
      3,
#else
      ENOENT,
#endif
      std::system_category());
  EXPECT_EQ(e.message,
            missing_parent.message() + " (os error " + std::to_string(missing_parent.value()) + ")");

  // The archive cannot take its name: the error is reported and no partial file is left behind.
  write_file(dir_ / "logs-export-2025-03-02.zip" / "keep", "x");
  e = err(run(1));
  EXPECT_EQ(e.code, "SYSTEM.INTERNAL");
  EXPECT_TRUE(e.message.ends_with(")")) << e.message;
  // Only the blocking folder remains: no logs folder was created and no temporary archive is left.
  EXPECT_EQ(folder_names(dir_), (std::vector<std::string>{"logs-export-2025-03-02.zip"}));
  // The blocking folder and its file are left untouched.
  EXPECT_TRUE(fs::exists(dir_ / "logs-export-2025-03-02.zip" / "keep"));
}

}  // namespace
}  // namespace quarvel::logfiles
