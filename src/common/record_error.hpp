// Errors of the binary record reader and writer: an underlying failure (an I/O error such as the
// end of the data, or a message at a byte position) plus the fields being read when it happened.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace pak {

// One "While parsing field 'x' in Record" note and where that field is declared.
struct RecordContext {
  std::string message;
  std::string file;
  std::uint32_t line = 0;
};

class RecordError {
 public:
  // A failure with a message and the byte position it concerns ("... at 0x58").
  struct Positioned {
    std::string message;
    std::uint64_t position = 0;
  };

  RecordError(IoError io) : cause_(std::move(io)) {}  // NOLINT: implicit by design
  static RecordError at(std::string message, std::uint64_t position) {
    return RecordError(Positioned{std::move(message), position});
  }

  // Adds the context of an enclosing field (called innermost first).
  RecordError& add_field_context(std::string_view field, std::string_view record,
                                 const std::source_location& loc);

  const std::vector<RecordContext>& contexts() const { return contexts_; }
  // The I/O error underneath, when there is one.
  const IoError* io() const { return std::get_if<IoError>(&cause_); }
  bool is_eof() const { return io() != nullptr && io()->is_eof(); }

  // The underlying failure alone: "failed to fill whole buffer" or "<message> at 0x<pos>".
  std::string cause_text() const;
  // The full report: the cause alone when there is no context; otherwise a "Backtrace" banner,
  // the cause, each context (innermost first) with an "at <file>:<line>" line, and a rule.
  std::string report() const;

  friend bool operator==(const RecordError&, const RecordError&) = default;

 private:
  explicit RecordError(Positioned p) : cause_(std::move(p)) {}
  std::variant<IoError, Positioned> cause_;
  std::vector<RecordContext> contexts_;
};

inline bool operator==(const RecordError::Positioned& a, const RecordError::Positioned& b) {
  return a.message == b.message && a.position == b.position;
}
inline bool operator==(const RecordContext& a, const RecordContext& b) {
  return a.message == b.message && a.file == b.file && a.line == b.line;
}

template <class T>
using RecordResult = Result<T, RecordError>;

}  // namespace pak
