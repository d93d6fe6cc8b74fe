// The unit tests' main: GoogleTest's, plus a listener that holds each test's diagnostic log lines
// and prints them only when the test fails, so a passing run prints no log.
#include "log_capture.h"

#include "support/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace quarvel::test {

namespace {

struct CapturedLines {
  std::mutex mutex;
  std::string text;
};

// Job threads may log after their test has ended, even after main returns: never destroyed.
CapturedLines& captured() {
  static auto* lines = new CapturedLines;
  return *lines;
}

void keep_line(std::string_view line) {
  CapturedLines& c = captured();
  std::lock_guard lock(c.mutex);
  c.text.append(line);
  c.text.push_back('\n');
}

std::string take_lines() {
  CapturedLines& c = captured();
  std::lock_guard lock(c.mutex);
  std::string taken;
  taken.swap(c.text);
  return taken;
}

class LogCapture final : public ::testing::EmptyTestEventListener {
  // What threads of earlier tests logged after those tests ended is not this test's.
  void OnTestStart(const ::testing::TestInfo&) override { (void)take_lines(); }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    std::string lines = take_lines();
    if (!info.result()->Failed() || lines.empty()) return;
    std::printf("[ LOG      ] %s.%s logged:\n%s", info.test_suite_name(), info.name(), lines.c_str());
    std::fflush(stdout);
  }
};

}  // namespace

std::string captured_log() {
  CapturedLines& c = captured();
  std::lock_guard lock(c.mutex);
  return c.text;
}

}  // namespace quarvel::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  quarvel::log::set_diagnostic_writer(&quarvel::test::keep_line);
  ::testing::UnitTest::GetInstance()->listeners().Append(new quarvel::test::LogCapture);
  return RUN_ALL_TESTS();
}
