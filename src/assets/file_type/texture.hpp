// Textures: image data kept as raw bytes, and for two formats the id of a default palette.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/byte_cursor.hpp"

namespace pak {

struct Texture {
  // Format codes whose files end with a default palette id.
  static constexpr std::uint32_t kFormatPaletted8 = 41;
  static constexpr std::uint32_t kFormatPaletted16 = 101;
  static bool format_has_palette(std::uint32_t format_raw) {
    return format_raw == kFormatPaletted8 || format_raw == kFormatPaletted16;
  }

  std::uint32_t id = 0;
  std::uint32_t _unknown = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format_raw = 0;
  std::vector<std::uint8_t> source_data;            // its length is the stored signed `length`
  std::optional<std::uint32_t> default_palette_id;  // read only for the two paletted formats

  static RecordResult<Texture> read(ByteCursor& c);
  // Decodes a whole texture file. A negative length fails at position 24 without field
  // context; a length beyond the data fails with "not enough bytes in reader".
  static RecordResult<Texture> unpack(std::span<const std::uint8_t> bytes);
  friend bool operator==(const Texture&, const Texture&) = default;
};

}  // namespace pak
