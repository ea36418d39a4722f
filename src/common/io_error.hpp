// Operating-system I/O errors as values, displayed as "{description} (os error {number})".
#pragma once

#include <string>

#include "common/result.hpp"

namespace pak {

class IoError {
 public:
  enum class Kind {
    Os,             // an errno from a system call
    UnexpectedEof,  // a read ended before the buffer was full
    WriteZero,      // a write accepted no bytes
    Other,          // any other failure, with its own message
  };

  // The error for an errno value; its display is strerror's text and the number.
  static IoError from_errno(int code);
  // "failed to fill whole buffer".
  static IoError unexpected_eof();
  // An end-of-data error with its own message: the texture decoder's "not enough bytes in
  // reader", a text callers see.
  static IoError unexpected_eof(std::string message);
  // "failed to write whole buffer".
  static IoError write_zero();
  static IoError other(std::string message);

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  bool is_eof() const { return kind_ == Kind::UnexpectedEof; }

  // The display text, e.g. "No such file or directory (os error 2)".
  std::string to_string() const;
  // The structural form used in debug renderings.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  Kind kind_;
  int code_;
  std::string message_;
};

template <class T>
using IoResult = Result<T, IoError>;

// The errno of a failed system call as the error of an IoResult.
inline std::unexpected<IoError> os_error(int code) {
  return std::unexpected(IoError::from_errno(code));
}

}  // namespace pak
