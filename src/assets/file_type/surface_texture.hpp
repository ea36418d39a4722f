// Surface textures: the list of textures a textured surface can draw with.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_cursor.hpp"

namespace pak {

// 13 bytes, then 4 per texture id. The signed texture count sits at the unaligned offset 9.
struct SurfaceTexture {
  std::uint32_t id = 0;
  std::uint32_t unknown_int = 0;
  std::uint8_t unknown_byte = 0;
  std::vector<std::uint32_t> textures;

  static RecordResult<SurfaceTexture> read(ByteCursor& c);
  // Decodes a whole surface texture file; a negative count fails in the `textures` field.
  static RecordResult<SurfaceTexture> unpack(std::span<const std::uint8_t> bytes);
  friend bool operator==(const SurfaceTexture&, const SurfaceTexture&) = default;
};

}  // namespace pak
