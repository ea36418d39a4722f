// The namespace catalog read back: checks trailer, CRC-32 and header, then decodes every record.
// Its counterpart is the writer in catalog.hpp; the layout is described there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "manifest/catalog.hpp"

namespace pak {

// Why a catalog could not be read. `crc` is set when the checksum did not match (every other
// check passed up to there); the message says what was wrong and, for a record, at which offset.
struct CatalogReadError {
  enum class Kind {
    Damaged,  // too short, wrong trailer, magic, version or flags, a record cut short or overlong
    BadCrc,   // the stored CRC-32 is not the CRC-32 of the bytes before it
  };
  Kind kind = Kind::Damaged;
  std::string message;
};

// The decoded form of one catalog file.
struct DecodedCatalog {
  std::uint8_t flags = 0;
  std::vector<CatalogEntry> entries;  // in file order (ascending file id)
};

// Decodes a whole catalog file. Every length and count read from the file is checked against
// the bytes that are there before anything is reserved, so a damaged file costs at most its own
// size. The records must end exactly where the checksum begins, and the running file id must
// stay within 32 bits. A repeated id (a delta of 0 after the first record) is valid in the format
// and returned as it is; bakes never write one. Nor do they write a size of 4 GiB or more, which
// the format allows (see kMaxStoredFileSize): the folder's checks refuse that.
Result<DecodedCatalog, CatalogReadError> decode_catalog(std::span<const std::uint8_t> file);

// The decoder's error when the last 4 bytes of a catalog file are not its trailer.
std::optional<CatalogReadError> check_catalog_trailer(std::span<const std::uint8_t> last4);
// Whether a catalog file of `file_size` bytes whose header announces `count` records has room for
// them at the shortest record form; the decoder's error when it has not. Lets a reader judge the
// count from the header and the file's size before it reads or reserves anything.
std::optional<CatalogReadError> check_catalog_room(std::uint64_t file_size, std::uint32_t count);

// Reads one unsigned LEB128 number of at most `max_bits` significant bits from `in` at `*pos`,
// advancing `*pos`. Returns false when the bytes end inside the number or the number does not fit
// in `max_bits` (at most 64).
bool read_leb128(std::span<const std::uint8_t> in, std::size_t* pos, unsigned max_bits,
                 std::uint64_t* value);

}  // namespace pak
