// I/O errors as values and their display texts.
#include "common/io_error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/text.hpp"

namespace pak {

// The errno stays in code_ and strerror's text becomes the message; to_string later joins the two.
IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // Building message_ copies the text, so it stays valid after buf goes out of scope on return.
  return IoError(Kind::Os, code, text);
}

IoError IoError::unexpected_eof() {
  // Errors of kinds other than Os carry code 0, and their display is the message alone.
  return IoError(Kind::UnexpectedEof, 0, "failed to fill whole buffer");
}

IoError IoError::unexpected_eof(std::string message) {
  return IoError(Kind::UnexpectedEof, 0, std::move(message));
}

IoError IoError::write_zero() {
  return IoError(Kind::WriteZero, 0, "failed to write whole buffer");
}

IoError IoError::other(std::string message) {
  return IoError(Kind::Other, 0, std::move(message));
}

std::string IoError::to_string() const {
  if (kind_ == Kind::Os) return fmt::format("{} (os error {})", message_, code_);
  return message_;
}

std::string IoError::debug() const {
  // Other ends the switch without a return, so it, and any value outside the enum, reaches the
  // final Other rendering.
  switch (kind_) {
    case Kind::Os:
      // The doubled braces are fmt's escape for literal braces, and the message is quoted.
      return fmt::format("Os {{ code: {}, message: {} }}", code_, quote(message_));
    case Kind::UnexpectedEof:
      return fmt::format("Custom {{ kind: UnexpectedEof, error: {} }}", quote(message_));
    case Kind::WriteZero:
      return fmt::format("Custom {{ kind: WriteZero, error: {} }}", quote(message_));
    case Kind::Other:
      break;
  }
  return fmt::format("Custom {{ kind: Other, error: {} }}", quote(message_));
}

}  // namespace pak
