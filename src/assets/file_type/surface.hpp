// Surfaces: either a link to a surface texture and a palette, or a plain colour.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_cursor.hpp"

namespace pak {

// 8 bytes: the surface texture to draw with and its palette (0 when none).
struct TextureRefs {
  std::uint32_t orig_texture_id = 0;
  std::uint32_t orig_palette_id = 0;

  static RecordResult<TextureRefs> read(ByteCursor& c);
  friend bool operator==(const TextureRefs&, const TextureRefs&) = default;
};

struct Surface {
  // Bits of surface_type that make a surface textured; with neither set it carries a colour.
  static constexpr std::uint32_t kTexturedMask = 0x6;

  std::uint32_t surface_type = 0;
  // Exactly one of these is present, chosen by surface_type & kTexturedMask.
  std::optional<TextureRefs> texture_refs;
  std::optional<std::uint32_t> color_value;
  std::uint32_t translucency = 0;
  std::uint32_t luminosity = 0;
  std::uint32_t diffuse = 0;

  static RecordResult<Surface> read(ByteCursor& c);
  // Decodes a whole surface file from its first byte; bytes after the record are ignored.
  static RecordResult<Surface> unpack(std::span<const std::uint8_t> bytes);
  friend bool operator==(const Surface&, const Surface&) = default;
};

}  // namespace pak
