// The texts of DatError: display and debug renderings of each kind.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/io_error.hpp"
#include "dat/dat_error.hpp"

namespace pak {
namespace {

// Display texts give ids as eight uppercase hex digits, while debug texts give them in decimal:
// 0x2B shows as 0000002B and 43 as NotFound(43). The invalid byte 0xFF in the path is shown as the
// UTF-8 replacement character, bytes EF BF BD.
TEST(DatError, DisplayAndDebugTexts) {
  EXPECT_EQ(DatError::not_found(0x2B).to_string(), "File ID 0000002B not found in provider");
  EXPECT_EQ(DatError::not_found(0xFFFFFFFF).to_string(), "File ID FFFFFFFF not found in provider");
  EXPECT_EQ(DatError::duplicate_namespaced_id("eor/cell", 0x0E000002).to_string(),
            "Duplicate namespaced file eor/cell:0E000002 detected");
  EXPECT_EQ(DatError::unsupported_version(7).to_string(), "Unsupported version: 7");
  EXPECT_EQ(DatError::decompression_failed(0x01000A2B).to_string(),
            "Failed to recover compressed file 01000A2B");
  EXPECT_EQ(DatError(IoError::unexpected_eof()).to_string(),
            "IO error: failed to fill whole buffer");
  EXPECT_EQ(
      DatError::path_error("/nope/\xFF.dat", IoError::from_errno(ENOENT)).to_string(),
      "Failed to open file at /nope/\xEF\xBF\xBD.dat: No such file or directory (os error 2)");
  EXPECT_EQ(DatError::not_found(43).debug(), "NotFound(43)");
  EXPECT_EQ(DatError::duplicate_namespaced_id("eor", 5).debug(),
            "DuplicateNamespacedId { namespace: \"eor\", file_id: 5 }");
  // Debug renderings quote string fields, as in the namespace above and the corruption text here.
  EXPECT_EQ(DatError::corruption("loop").debug(), "Corruption(\"loop\")");
}

}  // namespace
}  // namespace pak
