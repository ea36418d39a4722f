// The manifest time stamp, and the fixed clock a reproducible bake takes from SOURCE_DATE_EPOCH.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace pak {

// The variable that fixes the bake's clock (decimal seconds since 1970-01-01T00:00:00 UTC).
inline constexpr const char* kSourceDateEpochVar = "SOURCE_DATE_EPOCH";
// 9999-12-31T23:59:59Z, the last second the four-digit year of the time stamp can show.
inline constexpr std::uint64_t kLastFourDigitYearSecond = 253402300799;

// "YYYY-MM-DDTHH:MM:SSZ" for a number of seconds since 1970-01-01T00:00:00 UTC. Its cost grows
// with the year: values from outside are bounded first (see parse_source_date_epoch).
std::string iso_8601_from_seconds(std::uint64_t seconds);

// The current UTC time in that form; a clock before 1970 gives "1970-01-01T00:00:00Z".
std::string iso_8601_now();

// The value of SOURCE_DATE_EPOCH: ASCII decimal digits only (no sign, no space, not empty), at
// most kLastFourDigitYearSecond (a four-digit year). On failure a message naming the variable and
// its value.
Result<std::uint64_t, std::string> parse_source_date_epoch(std::string_view text);

// The bake's fixed clock from the environment: nothing when the variable is unset, its value
// when it is well-formed, the parse message otherwise.
Result<std::optional<std::uint64_t>, std::string> source_date_epoch_from_env();

// The time stamp of a bake: the fixed clock when there is one, the current time otherwise.
std::string bake_timestamp(const std::optional<std::uint64_t>& fixed_clock);

}  // namespace pak
