// The manifest time stamp, from the clock or from SOURCE_DATE_EPOCH.
#include "bake/clock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "common/text.hpp"

namespace pak {

namespace {
// Gregorian rule: 1900 is not a leap year, 2000 and 2024 are.
bool is_leap(std::uint64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
}  // namespace

// Walks whole years forward from 1970, one at a time, so the cost grows with the year. The
// remaining days are then split into months, and the time of day comes straight from `s`. Example:
// s = 31536000 (365 days) gives days = 365, which equals 1970's length, so year becomes 1971 with
// days = 0, giving "1971-01-01T00:00:00Z".
std::string iso_8601_from_seconds(std::uint64_t s) {
  std::uint64_t days = s / 86400;
  std::uint64_t year = 1970;
  for (;;) {
    const std::uint64_t len = is_leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  const std::uint64_t month_len[12] = {
      31, is_leap(year) ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  while (month < 11 && days >= month_len[month]) days -= month_len[month++];
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1,
                     (s / 3600) % 24, (s / 60) % 60, s % 60);
}

std::string iso_8601_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch is clamped to second 0.
  return iso_8601_from_seconds(secs < 0 ? 0 : static_cast<std::uint64_t>(secs));
}

Result<std::uint64_t, std::string> parse_source_date_epoch(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("{}={} is not a count of seconds since 1970: {}",
                                       kSourceDateEpochVar, quote(text), why));
  };
  if (text.empty()) return fail("empty");
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return fail("only the digits 0-9 may appear");
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // The bound is checked after every digit, so `value` stays near 2.5e11 at most and `value * 10
    // + 9` cannot overflow 64 bits however long the text is.
    if (value > kLastFourDigitYearSecond)
      return fail(fmt::format("later than {} (9999-12-31T23:59:59Z)", kLastFourDigitYearSecond));
  }
  return value;
}

Result<std::optional<std::uint64_t>, std::string> source_date_epoch_from_env() {
  const char* value = std::getenv(kSourceDateEpochVar);
  // An unset variable means no fixed clock and is not an error. A set but empty value reaches
  // parse_source_date_epoch and fails as "empty".
  if (value == nullptr) return std::nullopt;
  auto parsed = parse_source_date_epoch(value);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return *parsed;
}

std::string bake_timestamp(const std::optional<std::uint64_t>& fixed_clock) {
  return fixed_clock ? iso_8601_from_seconds(*fixed_clock) : iso_8601_now();
}

}  // namespace pak
