// Errors of the record reader and writer, with the field path they occurred in.
#include "common/record_error.hpp"

#include <fmt/format.h>

namespace pak {

RecordError& RecordError::add_field_context(std::string_view field, std::string_view record,
                                            const std::source_location& loc) {
  // Each call appends, so callers adding from the failing field outward keep contexts_ innermost
  // first.
  contexts_.push_back(RecordContext{fmt::format("While parsing field '{}' in {}", field, record),
                                    loc.file_name(), static_cast<std::uint32_t>(loc.line())});
  // Returning *this lets the calls chain.
  return *this;
}

std::string RecordError::cause_text() const {
  if (const auto* p = std::get_if<Positioned>(&cause_))
    return fmt::format("{} at {:#x}", p->message, p->position);
  return std::get<IoError>(cause_).to_string();
}

std::string RecordError::report() const {
  if (contexts_.empty()) return cause_text();
  std::string out = "\n ---------------------------- Backtrace -----------------------------\n";
  // The cause is numbered 0 and contexts from 1; two contexts give entries 0, 1 and 2.
  out += fmt::format(" 0: {}\n", cause_text());
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    const auto& c = contexts_[i];
    out += fmt::format(" {}: {}\n     at {}:{}\n", i + 1, c.message, c.file, c.line);
  }
  out += " --------------------------------------------------------------------\n";
  return out;
}

}  // namespace pak
