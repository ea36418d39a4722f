// The publication journal's text: its records written and parsed back, and the checks of the
// paths it names.
#include "store/journal_format.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdint>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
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

namespace {

// How reading a field ended: read, cut off by the journal's end (torn), or not a field (bad).
enum class Field { Ok, Torn, Bad };

// Reads a journal record by record: a tag, its fields (" {len}:{bytes}" each), a newline. Each
// kind of record adds to the contents what it says, or fails with what is wrong with it.
class JournalParser {
 public:
  explicit JournalParser(std::string_view text) : text_(text) {}

  // Reads the next record up to its newline: Ok, Torn (nothing after it counts) or Bad (not a
  // record at all), or the error of a record that says something impossible.
  Result<Field, std::string> record() {
    const std::size_t record_start = pos_;
    switch (text_[pos_++]) {
      case kSetComplete:
        return set_complete();
      case kRollBack:
        if (!out_.complete) return std::unexpected("undoing a set that was not recorded");
        out_.rolling_back = true;
        return Field::Ok;
      case kTempRecord:
        return temp_record();
      case kSetRecord:
        return set_record(record_start);
      default:
        return std::unexpected(fmt::format("unknown record at byte {}", pos_ - 1));
    }
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Consumes the newline ending a record; false when something else stands there.
  bool newline() { return text_[pos_++] == '\n'; }
  std::size_t pos() const { return pos_; }
  JournalContents take() { return std::move(out_); }

 private:
  Field field(std::string& value) {
    if (pos_ >= text_.size()) return Field::Torn;
    if (text_[pos_++] != ' ') return Field::Bad;
    std::size_t len = 0;
    std::size_t digits = 0;
    for (;; ++pos_, ++digits) {
      if (pos_ >= text_.size()) return Field::Torn;
      const char c = text_[pos_];
      if (c == ':') break;
      if (c < '0' || c > '9' || digits == 4) return Field::Bad;
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    ++pos_;
    if (digits == 0 || len > kMaxFieldLength) return Field::Bad;
    if (text_.size() - pos_ < len) return Field::Torn;
    value.assign(text_.substr(pos_, len));
    pos_ += len;
    return Field::Ok;
  }

  // C: the set's end, with the count and CRC-32 of its entries.
  Result<Field, std::string> set_complete() {
    if (out_.set.empty() || out_.complete) return std::unexpected("a set ends twice or empty");
    // Journals of earlier versions end a set with a bare "C".
    if (pos_ < text_.size() && text_[pos_] == '\n') {
      out_.complete = true;
      return Field::Ok;
    }
    std::string count, crc;
    Field f = field(count);
    if (f == Field::Ok) f = field(crc);
    // A torn set is one that had not started to publish: everything after it is ignored.
    if (f == Field::Ok && (count != std::to_string(out_.set.size()) ||
                           crc != set_checksum(text_.substr(set_begin_, set_end_ - set_begin_))))
      f = Field::Torn;
    if (f == Field::Ok) out_.complete = true;
    return f;
  }

  // T: a temporary file about to be created.
  Result<Field, std::string> temp_record() {
    std::string path;
    const Field f = field(path);
    if (f != Field::Ok) return f;
    if (!(is_clean_relative(path) && is_leftover_name(base_of(path))))
      return std::unexpected(quote(path) + " is not a temporary file name");
    out_.temps.push_back(std::move(path));
    return f;
  }

  // P: one file of the set, its temporary and its backup.
  Result<Field, std::string> set_record(std::size_t record_start) {
    if (out_.complete) return std::unexpected("a set entry after its end");
    JournalEntry e;
    Field f = field(e.final_path);
    if (f == Field::Ok) f = field(e.temp);
    if (f == Field::Ok) f = field(e.backup);
    if (f != Field::Ok) return f;
    if (!(is_clean_relative(e.final_path) && is_side_file_of(e.temp, e.final_path) &&
          (e.backup.empty() || is_side_file_of(e.backup, e.final_path))))
      return std::unexpected("a set entry for " + quote(e.final_path) + " names other files");
    if (out_.set.empty()) set_begin_ = record_start;
    out_.set.push_back(std::move(e));
    set_end_ = pos_ + 1;  // its newline included
    return f;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // The bytes of the set's P records, which its C record's CRC-32 covers.
  std::size_t set_begin_ = 0, set_end_ = 0;
  JournalContents out_;
};

}  // namespace

Result<JournalContents, std::string> parse_journal(std::string_view text) {
  // What a power loss leaves of a journal not yet flushed: its tail may read as zeros. A set is
  // flushed before its renames begin, so nothing after the first zero byte was acted on.
  JournalParser parser(text.substr(0, text.find('\0')));
  while (!parser.at_end()) {
    const Field f = PAK_TRY(parser.record());
    if (f == Field::Torn) break;
    if (f == Field::Bad)
      return std::unexpected(fmt::format("malformed record at byte {}", parser.pos()));
    if (parser.at_end()) break;  // a record cut before its newline
    if (!parser.newline())
      return std::unexpected(fmt::format("malformed record at byte {}", parser.pos()));
  }
  return parser.take();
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
