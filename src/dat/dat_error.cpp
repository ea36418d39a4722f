// DatError's display texts.
#include "dat/dat_error.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace pak {

// Each kind maps to a fixed text, and only the fields that kind sets are read, so the other
// fields' defaults never show. File ids print as eight uppercase hex digits: id 0x1234 gives "File
// ID 00001234 not found in provider".
std::string DatError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("IO error: {}", io_.to_string());
    case Kind::BinRead:
      return fmt::format("Binary read error: {}", rec_.report());
    case Kind::NotFound:
      return fmt::format("File ID {:08X} not found in provider", id_);
    case Kind::DuplicateId:
      return fmt::format("Duplicate File ID {:08X} detected", id_);
    case Kind::DuplicateNamespacedId:
      return fmt::format("Duplicate namespaced file {}:{:08X} detected", text_, id_);
    case Kind::InvalidMagic:
      return fmt::format("Invalid magic for format: {}", text_);
    case Kind::UnsupportedVersion:
      // Unlike the file ids above, the version goes into id_ but prints in decimal.
      return fmt::format("Unsupported version: {}", id_);
    case Kind::InvalidNamespace:
      return fmt::format("Invalid namespace: {}", text_);
    case Kind::Corruption:
      return fmt::format("Corruption detected: {}", text_);
    case Kind::DecompressionFailed:
      return fmt::format("Failed to recover compressed file {:08X}", id_);
    case Kind::PathError:
      // PathError shows both the path given to open and the I/O error underneath it.
      return fmt::format("Failed to open file at {}: {}", display_path(path_), io_.to_string());
    case Kind::Other:
      return fmt::format("Other error: {}", text_);
  }
  // Reached only when kind_ holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

// Unlike to_string, ids print in decimal, and strings and paths go through quote and quote_path.
std::string DatError::debug() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", io_.debug());
    case Kind::BinRead:
      return fmt::format("BinRead({})", quote(rec_.report()));
    case Kind::NotFound:
      return fmt::format("NotFound({})", id_);
    case Kind::DuplicateId:
      return fmt::format("DuplicateId({})", id_);
    case Kind::DuplicateNamespacedId:
      // The braces are doubled because fmt reads single braces as replacement fields, so the
      // output is DuplicateNamespacedId { namespace: ..., file_id: 7 }.
      return fmt::format("DuplicateNamespacedId {{ namespace: {}, file_id: {} }}", quote(text_),
                         id_);
    case Kind::InvalidMagic:
      return fmt::format("InvalidMagic({})", quote(text_));
    case Kind::UnsupportedVersion:
      return fmt::format("UnsupportedVersion({})", id_);
    case Kind::InvalidNamespace:
      return fmt::format("InvalidNamespace({})", quote(text_));
    case Kind::Corruption:
      return fmt::format("Corruption({})", quote(text_));
    case Kind::DecompressionFailed:
      return fmt::format("DecompressionFailed({})", id_);
    case Kind::PathError:
      return fmt::format("PathError {{ path: {}, source: {} }}", quote_path(path_), io_.debug());
    case Kind::Other:
      return fmt::format("Other({})", quote(text_));
  }
  // The same fallback as to_string: an empty string for a kind outside the enumerators.
  return {};
}

}  // namespace pak
