// The manifest time stamp.
#pragma once

#include <cstdint>
#include <string>

namespace pak {

// "YYYY-MM-DDTHH:MM:SSZ" for a number of seconds since 1970-01-01T00:00:00 UTC.
std::string iso_8601_from_seconds(std::uint64_t seconds);

// The current UTC time in that form; a clock before 1970 gives "1970-01-01T00:00:00Z".
std::string iso_8601_now();

}  // namespace pak
