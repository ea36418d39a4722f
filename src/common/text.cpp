// Text helpers: UTF-8 validation, quoted forms for messages, lossy display of paths.
#include "common/text.hpp"

#include <fmt/format.h>

namespace pak {

namespace {

bool is_cont(unsigned char b) {
  // A continuation byte has the form 10xxxxxx, in 0x80–0xBF.
  return (b & 0xC0) == 0x80;
}

// Decodes one UTF-8 sequence at `i`. Returns its length, or the error for it. The accepted
// ranges of the second byte follow the Unicode table of well-formed sequences, which gives the
// maximal-subpart lengths for invalid input.
struct Step {
  // Bytes to consume; 0 when the input ends inside the sequence.
  std::size_t len;
  char32_t cp;
  bool ok;
  // Set only when the data ends before the sequence does.
  bool incomplete;
};

Step decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, b0, true, false};
  std::size_t width = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF)
    width = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF)
    width = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4)
    width = 4;
  // Stray continuation bytes, the overlong leads 0xC0 and 0xC1, and 0xF5 and above are each one
  // invalid byte.
  if (width == 0) return {1, 0, false, false};

  auto byte_at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  int b1 = byte_at(1);
  // With a lead byte at the very end, len 0 plus incomplete makes walk_utf8 take the whole rest.
  if (b1 < 0) return {0, 0, false, true};
  bool second_ok;
  // These narrowed ranges reject overlong forms after E0 and F0, surrogates after ED, and code
  // points above U+10FFFF after F4.
  switch (b0) {
    case 0xE0:
      second_ok = b1 >= 0xA0 && b1 <= 0xBF;
      break;
    case 0xED:
      second_ok = b1 >= 0x80 && b1 <= 0x9F;
      break;
    case 0xF0:
      second_ok = b1 >= 0x90 && b1 <= 0xBF;
      break;
    case 0xF4:
      second_ok = b1 >= 0x80 && b1 <= 0x8F;
      break;
    default:
      second_ok = is_cont(static_cast<unsigned char>(b1));
      break;
  }
  // Only the lead byte is rejected, so the following byte is examined again as a start of its own.
  if (!second_ok) return {1, 0, false, false};
  // For E2 80 94: cp is 2, then 0x80, then (0x80 << 6) | 0x14 = 0x2014.
  char32_t cp = width == 2 ? (b0 & 0x1F) : width == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < width; ++k) {
    int b = byte_at(k);
    if (b < 0) return {0, 0, false, true};
    // The length k covers the bytes valid so far; E2 80 41 gives length 2, and 41 then decodes as
    // 'A'.
    if (!is_cont(static_cast<unsigned char>(b))) return {k, 0, false, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {width, cp, true, false};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Walks `s`, calling on_char(code point, bytes) for each valid character and on_bad(bytes) for
// each invalid sequence (an incomplete tail counts as one invalid sequence).
template <class OnChar, class OnBad>
void walk_utf8(std::string_view s, OnChar on_char, OnBad on_bad) {
  std::size_t i = 0;
  while (i < s.size()) {
    Step st = decode(s, i);
    if (st.ok) {
      on_char(st.cp, s.substr(i, st.len));
      i += st.len;
    } else {
      // An incomplete sequence only arises at the end, so it spans the rest of the input.
      std::size_t len = st.incomplete ? s.size() - i : st.len;
      on_bad(s.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

std::string Utf8Error::to_string() const {
  // With error_len set the bytes are invalid; without it the input is only cut short.
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    Step st = decode(bytes, i);
    if (!st.ok) {
      // valid_up_to is the byte index where the bad sequence starts, so every byte before it is
      // valid.
      if (st.incomplete) return Utf8Error{i, std::nullopt};
      return Utf8Error{i, st.len};
    }
    i += st.len;
  }
  return std::nullopt;
}

bool is_printable(char32_t c) {
  // This covers C0 controls, DEL and C1 controls.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0x00AD) return false;                 // soft hyphen (invisible)
  if (c >= 0x200B && c <= 0x200F) return false;  // zero-width and directional marks
  if (c >= 0x2028 && c <= 0x202E) return false;  // line/paragraph separators, embeddings
  if (c >= 0x2060 && c <= 0x206F) return false;  // word joiners, isolates, deprecated formats
  if (c == 0xFEFF) return false;                 // byte-order mark
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;  // interlinear annotation
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;  // noncharacters
  // The mask matches the last two code points of every plane; 0x1FFFF & 0xFFFE = 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;      // U+xxFFFE and U+xxFFFF
  return true;
}

std::string quote(std::string_view text) {
  std::string out;
  // The reserve is only a lower bound, since escapes make the output longer.
  out.reserve(text.size() + 2);
  out += '"';
  walk_utf8(
      text,
      [&](char32_t c, std::string_view bytes) {
        switch (c) {
          case '"':
            out += "\\\"";
            return;
          case '\\':
            out += "\\\\";
            return;
          case '\n':
            out += "\\n";
            return;
          case '\r':
            out += "\\r";
            return;
          case '\t':
            out += "\\t";
            return;
          case '\0':
            out += "\\0";
            return;
          default:
            break;
        }
        if (is_printable(c))
          out.append(bytes);
        else
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      },
      [&](std::string_view bad) {
        // Each byte of an invalid sequence is escaped on its own in uppercase hex, so byte 0xFF
        // becomes "\xFF".
        for (const char b : bad) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(b));
      });
  out += '"';
  return out;
}

std::string quote_path(const std::filesystem::path& path) {
  return quote(path.native());
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  walk_utf8(
      bytes, [&](char32_t, std::string_view b) { out.append(b); },
      [&](std::string_view) { append_utf8(out, 0xFFFD); });
  return out;
}

std::string display_path(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace pak
