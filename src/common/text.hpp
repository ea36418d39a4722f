// Text helpers: UTF-8 validation with precise error positions, the quoted form used inside
// messages, and the plain (lossy) display of file-system paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pak {

// Where UTF-8 validation stopped. `error_len` is the length of the invalid sequence (maximal
// subpart rule), or nullopt when the input ends inside a sequence that could still be valid.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or
  // "incomplete utf-8 byte sequence from index {}".
  std::string to_string() const;
};

// Validates UTF-8; returns the first error or nullopt when the bytes are valid.
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// The quoted form of a text: between double quotes, with \" \\ \n \r \t \0 escapes and \u{...}
// for characters that are not printable (see is_printable). Bytes that are not valid UTF-8 are
// written as \xNN.
std::string quote(std::string_view text);

// The quoted form of a path (its bytes as the system holds them).
std::string quote_path(const std::filesystem::path& path);

// The plain display of bytes that should be text: invalid UTF-8 sequences show as U+FFFD so the
// result is always valid UTF-8.
std::string lossy_utf8(std::string_view bytes);

// The plain display of a path, as lossy_utf8 of its bytes.
std::string display_path(const std::filesystem::path& path);

// Printable here means: not a control character (C0, DEL, C1), not the line or paragraph
// separator, not an invisible format character (zero-width and directional marks and overrides,
// word joiners, the byte-order mark, interlinear annotation marks) and not a noncharacter.
// Everything else, including ordinary non-ASCII text such as "—", is printable.
bool is_printable(char32_t c);

}  // namespace pak
