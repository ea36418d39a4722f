// The JSON writer's numbers, separators and indentation in manifest.json's layout.
#include "manifest/json_writer.hpp"

#include <charconv>

namespace pak {

void JsonWriter::value(std::uint64_t n) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 20 digits always suffice for a 64-bit value
  out_.append(buf, end);
}

void JsonWriter::member_start() {
  if (has_members_.back()) out_.push_back(',');
  has_members_.back() = true;
  out_.push_back('\n');
  out_.append(2 * has_members_.size(), ' ');
}

void JsonWriter::close(char c) {
  const bool had_members = has_members_.back();
  has_members_.pop_back();
  if (had_members) {
    out_.push_back('\n');
    out_.append(2 * has_members_.size(), ' ');
  }
  out_.push_back(c);
}

}  // namespace pak
