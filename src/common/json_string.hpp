// JSON strings: the one escaping of text written into JSON, by manifest.json and by the JSON
// reports of the commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pak {

// Appends `s` as a JSON string: quotes, \" and \\, the short escapes \b \t \n \f \r, \u00xx for
// the other bytes below 0x20; every other byte (0x7F and non-ASCII included) unchanged.
void append_json_string(std::string& out, std::string_view s);
// The number of bytes append_json_string adds for `s`.
std::size_t json_string_size(std::string_view s);

}  // namespace pak
