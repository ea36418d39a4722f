// The journal's text. Each record is a tag, then length-prefixed fields (`{len}:{bytes}`, each
// after a space), then a newline; labels may hold any byte, so nothing is escaped.
//   T {temp}                    a temporary file about to be created outside a set
//   P {final} {temp} {backup}   one file of a set (backup empty: no previous file)
//   C {count} {crc32}           the set is complete: its entry count and the CRC-32 (8 hex digits)
//                               of its P records' bytes
//   R                           undoing the set has begun
// Every path is relative to the folder's root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace pak {

struct JournalEntry {
  std::string final_path, temp, backup;  // backup empty: no previous file
};

// What a journal records.
struct JournalContents {
  std::vector<std::string> temps;  // temporary files outside the set
  std::vector<JournalEntry> set;
  bool complete = false;      // the set's C record was read and matched its entries
  bool rolling_back = false;  // an R record followed it
};

// The records, newline included.
std::string journal_temp_record(std::string_view path);
std::string journal_set_records(const std::vector<JournalEntry>& entries);
std::string journal_roll_back_record();

// Parses a journal. What a kill or a power loss can leave is read as never acted on, not as
// damage: a record cut short at the end, a set whose C record is cut short or does not match
// (its renames start only once that record is on the disk), and everything from the first NUL
// byte on (the zeros a file system shows of a tail it had not written). Anything else that is
// not a journal this tool writes is an error naming what is wrong: an unknown record, a field
// that is not `{len}:{bytes}` or longer than 4096 bytes, a path that is absolute or leaves the
// root, a temporary or backup that is not a leftover name beside its final path, a set ended
// twice or empty, an entry after its end, an R record without a complete set.
Result<JournalContents, std::string> parse_journal(std::string_view text);

// The folder part of a relative path, its slash included ("" at the root), and its last part.
std::string_view folder_of(std::string_view path);
std::string_view base_of(std::string_view path);
// A path below the root: relative, no empty, "." or ".." component.
bool is_clean_relative(std::string_view path);
// A temporary or backup file beside `final_path`.
bool is_side_file_of(std::string_view side, std::string_view final_path);

}  // namespace pak
