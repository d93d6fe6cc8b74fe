/*
 * Converts between day numbers counted from 1970-01-01 and proleptic Gregorian dates, and formats
 * the system clock as UTC text. Dates are split into 400-year eras of years that begin in March,
 * so a leap day falls at the end of its year. Floor division keeps negative days and seconds on
 * the right side of a boundary. Timestamps reuse the day name, and the microsecond text reuses the
 * timestamp.
 */
#include "support/utc_time.h"

#include <fmt/format.h>

#include <chrono>

namespace quarvel {

namespace {
// Rounds toward negative infinity, unlike C++ division: floor_div(-1, 400) is -1, where -1 / 400
// is 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
}  // namespace

// In wrapping 64-bit arithmetic: a day text read from a file name may carry any numbers, and an
// absurd year must give some day number rather than overflow.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  auto add = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  auto mul = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
  };
  // January and February count as months 10 and 11 of the year before, so the leap day ends the
  // shifted year. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 584388 + 135080 - 719468 = 0.
  y = add(y, m <= 2 ? -1 : 0);
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = add(y, mul(era, -400));
  std::int64_t doy = add(add(mul(153, m > 2 ? m - 3 : m + 9), 2) / 5, add(d, -1));
  // yoe is always 0..399 here, so these plain products cannot overflow.
  std::int64_t doe = add(yoe * 365 + yoe / 4 - yoe / 100, doy);
  return add(add(mul(era, 146097), doe), -719468);
}

CivilDate civil_from_days(std::int64_t days) {
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  // The inverse trace for day 0: z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10. That
  // gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t unix_now_seconds() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t unix_now_days() {
  return floor_div(unix_now_seconds(), 86400);
}

std::string format_day_name(std::int64_t days) {
  CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::string format_utc_timestamp(std::int64_t seconds) {
  // Flooring keeps the time of day in 0..86399: second -1 is day -1 at 23:59:59, which is
  // 1969-12-31.
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t secs = seconds - days * 86400;
  return fmt::format("{}T{:02}:{:02}:{:02}Z", format_day_name(days), secs / 3600, (secs % 3600) / 60,
                     secs % 60);
}

std::string now_utc_micros() {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (micros < 0) micros = 0;
  std::string whole = format_utc_timestamp(micros / 1'000'000);
  whole.pop_back();  // the 'Z'
  // Example: 1,500,000 microseconds give 1970-01-01T00:00:01.500000Z.
  return fmt::format("{}.{:06}Z", whole, micros % 1'000'000);
}

}  // namespace quarvel
