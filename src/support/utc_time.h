// UTC texts from the system clock, by the proleptic Gregorian calendar (no time-zone database).
#pragma once

#include <cstdint>
#include <string>

namespace quarvel {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Month and day are not range-checked (2024-02-30 is 2024-03-01); numbers past the calendar's
// range wrap around in 64 bits.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
CivilDate civil_from_days(std::int64_t days);

// Whole seconds since 1970-01-01T00:00:00Z; a clock set before then reads 0.
std::int64_t unix_now_seconds();
// Whole days since 1970-01-01 (UTC), the day number of today's date.
std::int64_t unix_now_days();

// YYYY-MM-DDTHH:MM:SSZ (year at least four digits).
std::string format_utc_timestamp(std::int64_t seconds);
// YYYY-MM-DD.
std::string format_day_name(std::int64_t days);
// YYYY-MM-DDTHH:MM:SS.ffffffZ of the current time, for diagnostic lines.
std::string now_utc_micros();

}  // namespace quarvel
