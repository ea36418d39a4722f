// Textures decoded: the raw image bytes and, for paletted formats, the default palette id.
#include "assets/file_type/texture.hpp"

#include <fmt/format.h>

#include "common/try.hpp"

namespace pak {
namespace {

// The image bytes: checked against the remaining data before anything is allocated.
RecordResult<std::vector<std::uint8_t>> read_source_data(ByteCursor& c, std::int32_t length) {
  // read passes only non-negative lengths, so the cast keeps the value; a length beyond the
  // remaining bytes fails here, and read then attaches the source_data field context to the error.
  if (static_cast<std::uint64_t>(length) > c.remaining())
    return std::unexpected(RecordError(IoError::unexpected_eof("not enough bytes in reader")));
  const auto bytes = PAK_TRY(c.take(static_cast<std::uint64_t>(length)));
  // Copies the taken bytes into the texture's own vector.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace

RecordResult<Texture> Texture::read(ByteCursor& c) {
  Texture t;
  PAK_CHECK(rec::field(c, t.id, "id", "Texture"));
  PAK_CHECK(rec::field(c, t._unknown, "_unknown", "Texture"));
  PAK_CHECK(rec::field(c, t.width, "width", "Texture"));
  PAK_CHECK(rec::field(c, t.height, "height", "Texture"));
  PAK_CHECK(rec::field(c, t.format_raw, "format_raw", "Texture"));
  // The length is read into a local because source_data's size carries it afterwards.
  std::int32_t length = 0;
  PAK_CHECK(rec::field(c, length, "length", "Texture"));
  // Checked before any cast: -1 cast to u64 would become 2^64-1. The error position is the offset
  // just after the six leading u32 fields.
  if (length < 0) {
    return std::unexpected(RecordError::at(
        fmt::format("texture length {} is out of range for a byte count", length), c.position()));
  }
  t.source_data = PAK_TRY(rec::in_field(read_source_data(c, length), "source_data", "Texture"));
  // Formats 41 and 101 add four trailing bytes; for any other format the record ends after the
  // image data and default_palette_id stays empty.
  if (format_has_palette(t.format_raw))
    PAK_CHECK(rec::field(c, t.default_palette_id.emplace(), "default_palette_id", "Texture"));
  return t;
}

RecordResult<Texture> Texture::unpack(std::span<const std::uint8_t> bytes) {
  ByteCursor c(bytes);
  return read(c);
}

}  // namespace pak
