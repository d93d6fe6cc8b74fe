/*
 * Checks UTC formatting of second counts, including negative times, leap days and years 1 and
 * 9999. It also checks the day-count conversions both ways and the shape of the microsecond
 * timestamp.
 */
#include "support/utc_time.h"

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(UtcTime, FormatsTimestamps) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.seconds), c.text) << c.seconds;
}

TEST(UtcTime, CivilConversionsRoundTrip) {
  // Steps of 997 days sample about ±2190 years, and each day count must survive a trip through a
  // civil date.
  for (std::int64_t days = -800000; days <= 800000; days += 997) {
    CivilDate d = civil_from_days(days);
    EXPECT_EQ(days_from_civil(d.year, d.month, d.day), days);
  }
  // Month and day are not range-checked: 2024-02-30 is 2024-03-01.
  EXPECT_EQ(days_from_civil(2024, 2, 30), days_from_civil(2024, 3, 1));
  EXPECT_EQ(format_day_name(days_from_civil(2024, 3, 1) - 1), "2024-02-29");
  // Numbers past the calendar's range wrap around rather than overflow.
  EXPECT_EQ(days_from_civil(9223372036854775807, 12, 31), -6986704317918212204);
}

TEST(UtcTime, MicrosecondTextHasSixFractionDigits) {
  std::string text = now_utc_micros();
  // 27 characters: 19 for date and time, a dot, six fraction digits and Z.
  ASSERT_EQ(text.size(), 27u) << text;
  EXPECT_EQ(text[19], '.');
  EXPECT_EQ(text.back(), 'Z');
}

}  // namespace
}  // namespace quarvel
