#include "store/journal_format.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

// A set is complete only when its C record's count and CRC-32 match its entries, so a journal
// cut short or torn on the disk is read as a set that had not started to publish (its renames
// start only once the record is on the disk), never as a complete one.
constexpr char kTempRecord = 'T';
constexpr char kSetRecord = 'P';
constexpr char kSetComplete = 'C';
constexpr char kRollBack = 'R';
// No path this tool writes comes near it; a longer field is damage, not a name.
constexpr std::size_t kMaxFieldLength = 4096;

void put_field(std::string& out, std::string_view field) {
  out += ' ';
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

std::string set_checksum(std::string_view records) {
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(records.data()), records.size()));
  return fmt::format("{:08x}", crc);
}

}  // namespace

std::string journal_temp_record(std::string_view path) {
  std::string record(1, kTempRecord);
  put_field(record, path);
  record += '\n';
  return record;
}

std::string journal_set_records(const std::vector<JournalEntry>& entries) {
  std::string records;
  for (const auto& e : entries) {
    records += kSetRecord;
    put_field(records, e.final_path);
    put_field(records, e.temp);
    put_field(records, e.backup);
    records += '\n';
  }
  const auto checksum = set_checksum(records);
  records += kSetComplete;
  put_field(records, std::to_string(entries.size()));
  put_field(records, checksum);
  records += '\n';
  return records;
}

std::string journal_roll_back_record() {
  return std::string(1, kRollBack) + "\n";
}

Result<JournalContents, std::string> parse_journal(std::string_view text) {
  JournalContents out;
  std::size_t pos = 0;
  std::size_t set_begin = 0, set_end = 0;
  enum class Field { Ok, Torn, Bad };
  auto field = [&](std::string& value) {
    if (pos >= text.size()) return Field::Torn;
    if (text[pos++] != ' ') return Field::Bad;
    std::size_t len = 0;
    std::size_t digits = 0;
    for (;; ++pos, ++digits) {
      if (pos >= text.size()) return Field::Torn;
      const char c = text[pos];
      if (c == ':') break;
      if (c < '0' || c > '9' || digits == 4) return Field::Bad;
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    ++pos;
    if (digits == 0 || len > kMaxFieldLength) return Field::Bad;
    if (text.size() - pos < len) return Field::Torn;
    value.assign(text.substr(pos, len));
    pos += len;
    return Field::Ok;
  };
  // What a power loss leaves of a journal not yet flushed: its tail may read as zeros. A set is
  // flushed before its renames begin, so nothing after the first zero byte was acted on.
  text = text.substr(0, text.find('\0'));
  while (pos < text.size()) {
    const std::size_t record_start = pos;
    const char tag = text[pos++];
    Field f = Field::Ok;
    if (tag == kSetComplete) {
      if (out.set.empty() || out.complete) return std::unexpected("a set ends twice or empty");
      // Journals of earlier versions end a set with a bare "C".
      if (pos < text.size() && text[pos] == '\n') {
        out.complete = true;
      } else {
        std::string count, crc;
        f = field(count);
        if (f == Field::Ok) f = field(crc);
        // A torn set is one that had not started to publish: everything after it is ignored.
        if (f == Field::Ok && (count != std::to_string(out.set.size()) ||
                               crc != set_checksum(text.substr(set_begin, set_end - set_begin))))
          f = Field::Torn;
        if (f == Field::Ok) out.complete = true;
      }
    } else if (tag == kRollBack) {
      if (!out.complete) return std::unexpected("undoing a set that was not recorded");
      out.rolling_back = true;
    } else if (tag == kTempRecord) {
      std::string path;
      f = field(path);
      if (f == Field::Ok && !(is_clean_relative(path) && is_leftover_name(base_of(path))))
        return std::unexpected(quote(path) + " is not a temporary file name");
      if (f == Field::Ok) out.temps.push_back(std::move(path));
    } else if (tag == kSetRecord) {
      if (out.complete) return std::unexpected("a set entry after its end");
      JournalEntry e;
      f = field(e.final_path);
      if (f == Field::Ok) f = field(e.temp);
      if (f == Field::Ok) f = field(e.backup);
      if (f == Field::Ok &&
          !(is_clean_relative(e.final_path) && is_side_file_of(e.temp, e.final_path) &&
            (e.backup.empty() || is_side_file_of(e.backup, e.final_path))))
        return std::unexpected("a set entry for " + quote(e.final_path) + " names other files");
      if (f == Field::Ok) {
        if (out.set.empty()) set_begin = record_start;
        out.set.push_back(std::move(e));
        set_end = pos + 1;  // its newline included
      }
    } else {
      return std::unexpected(fmt::format("unknown record at byte {}", pos - 1));
    }
    if (f == Field::Torn) break;
    if (f == Field::Bad) return std::unexpected(fmt::format("malformed record at byte {}", pos));
    if (pos >= text.size()) break;  // a record cut before its newline
    if (text[pos++] != '\n')
      return std::unexpected(fmt::format("malformed record at byte {}", pos));
  }
  return out;
}

std::string_view folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

std::string_view base_of(std::string_view path) {
  return path.substr(folder_of(path).size());
}

bool is_clean_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (;;) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool is_side_file_of(std::string_view side, std::string_view final_path) {
  return is_clean_relative(side) && is_leftover_name(base_of(side)) &&
         folder_of(side) == folder_of(final_path);
}

}  // namespace pak
