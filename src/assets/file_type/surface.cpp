// Surfaces decoded: a textured surface's texture and palette, or a colour.
#include "assets/file_type/surface.hpp"

#include "common/try.hpp"

namespace pak {

// Reads the two ids in file order; a short read fails with an error that names the field and
// TextureRefs.
RecordResult<TextureRefs> TextureRefs::read(ByteCursor& c) {
  TextureRefs t;
  PAK_CHECK(rec::field(c, t.orig_texture_id, "orig_texture_id", "TextureRefs"));
  PAK_CHECK(rec::field(c, t.orig_palette_id, "orig_palette_id", "TextureRefs"));
  return t;
}

RecordResult<Surface> Surface::read(ByteCursor& c) {
  Surface s;
  PAK_CHECK(rec::field(c, s.surface_type, "surface_type", "Surface"));
  // Either mask bit picks the textured branch: a surface_type of 0x4 reads 8 bytes of texture
  // refs, while 0x1 reads a 4-byte colour, so the three trailing fields start 4 bytes later in a
  // textured surface.
  if (s.surface_type & kTexturedMask) {
    PAK_CHECK(rec::field(c, s.texture_refs.emplace(), "texture_refs", "Surface"));
  } else {
    PAK_CHECK(rec::field(c, s.color_value.emplace(), "color_value", "Surface"));
  }
  PAK_CHECK(rec::field(c, s.translucency, "translucency", "Surface"));
  PAK_CHECK(rec::field(c, s.luminosity, "luminosity", "Surface"));
  PAK_CHECK(rec::field(c, s.diffuse, "diffuse", "Surface"));
  return s;
}

RecordResult<Surface> Surface::unpack(std::span<const std::uint8_t> bytes) {
  ByteCursor c(bytes);
  return read(c);
}

}  // namespace pak
