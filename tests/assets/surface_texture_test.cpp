// Surfaces, surface textures, textures and model surface lists: forms and cut records.
#include <gtest/gtest.h>

#include "asset_test_support.hpp"
#include "assets/file_type/surface.hpp"
#include "assets/file_type/surface_texture.hpp"
#include "assets/file_type/texture.hpp"
#include "assets/walk.hpp"
#include "encode/asset_encoders.hpp"

namespace pak {
namespace {

using test::concat;
using test::contexts_of;
using test::u32s;
using Ctx = std::vector<std::string>;

// In these cases the 0x2 and 0x4 bits pick the textured form (0x6 has both), while 0x0, 0x1 and
// 0x8 give the coloured one. The textured form stores two reference words after the type and the
// coloured form one colour word. Both then end in three words, the last being diffuse. So of the
// six words below, diffuse is the sixth (9) when textured and the fifth (8) when coloured, which
// also makes the read stop at byte 24 or 20.
TEST(Surface, TypeMaskChoosesTexturedOrColoured) {
  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {0x2, true}, {0x4, true}, {0x6, true}, {0x0, false}, {0x1, false}, {0x8, false}};
  for (const auto& [type, textured] : cases) {
    SCOPED_TRACE(type);
    // Enough bytes for either form, so the decoded length shows which one was read.
    const auto bytes = u32s({type, 0x08000010, 0x04000020, 7, 8, 9});
    ByteCursor c(bytes);
    auto r = Surface::read(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->surface_type, type);
    EXPECT_EQ(c.position(), textured ? 24u : 20u);
    EXPECT_EQ(r->texture_refs.has_value(), textured);
    EXPECT_EQ(r->color_value.has_value(), !textured);
    if (textured) {
      EXPECT_EQ(*r->texture_refs, (TextureRefs{0x08000010, 0x04000020}));
      EXPECT_EQ(r->diffuse, 9u);
    } else {
      EXPECT_EQ(*r->color_value, 0x08000010u);
      EXPECT_EQ(r->diffuse, 8u);
    }
    // Encoding the decoded surface must give back exactly the bytes the read consumed, so the
    // unread sixth word of the coloured form is left out of the comparison.
    EXPECT_EQ(encode_surface(*r),
              std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + c.position()));
  }
}

TEST(Surface, TruncationContexts) {
  const auto textured = u32s({0x2, 1, 2, 3, 4, 5});
  const auto coloured = u32s({0x0, 1, 3, 4, 5});
  // Each cut length falls inside, or exactly at the start of, one field. Byte 10 lies in the
  // textured form's second reference word (bytes 8 to 12), so the TextureRefs context comes first
  // and the Surface field holding it second. A cut at a field boundary, such as 8 in the coloured
  // form, is blamed on the field that could not start.
  const std::vector<std::tuple<std::vector<std::uint8_t>, std::size_t, Ctx>> cases = {
      {textured, 2, {"While parsing field 'surface_type' in Surface"}},
      {textured,
       6,
       {"While parsing field 'orig_texture_id' in TextureRefs",
        "While parsing field 'texture_refs' in Surface"}},
      {textured,
       10,
       {"While parsing field 'orig_palette_id' in TextureRefs",
        "While parsing field 'texture_refs' in Surface"}},
      {textured, 23, {"While parsing field 'diffuse' in Surface"}},
      {coloured, 6, {"While parsing field 'color_value' in Surface"}},
      {coloured, 8, {"While parsing field 'translucency' in Surface"}},
      {coloured, 12, {"While parsing field 'luminosity' in Surface"}},
  };
  for (const auto& [bytes, length, contexts] : cases) {
    SCOPED_TRACE(length);
    // Unpacking a prefix of the bytes makes every case an end-of-data failure with the same cause,
    // so only the chain of contexts differs from case to case.
    auto r = Surface::unpack(std::span(bytes).first(length));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().cause_text(), "failed to fill whole buffer");
    EXPECT_EQ(contexts_of(r.error()), contexts);
  }
}

TEST(SurfaceTexture, CountAndListShareTheTexturesContext) {
  // The head is two words and a single byte, 9 bytes in all, so the texture count starts at the
  // unaligned offset 9 and a zero count makes the 13-byte record checked next.
  const auto head = concat({u32s({0x05000001, 0x11}), std::vector<std::uint8_t>{0x22}});
  const auto empty = concat({head, u32s({0})});
  ASSERT_EQ(empty.size(), 13u);
  auto r = SurfaceTexture::unpack(empty);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->unknown_byte, 0x22);
  EXPECT_TRUE(r->textures.empty());

  // A record with two texture ids survives an encode and unpack round trip unchanged.
  SurfaceTexture two{0x05000001, 0x11, 0x22, {0x06000001, 0x06000002}};
  EXPECT_EQ(SurfaceTexture::unpack(encode_surface_texture(two)), two);

  const std::vector<std::vector<std::uint8_t>> failing = {
      std::vector<std::uint8_t>(empty.begin(), empty.end() - 1),  // count cut
      concat({head, u32s({2, 0x06000001})}),                      // list cut (20 bytes)
      concat({head, u32s({0xFFFFFFFF})}),                         // negative count
      concat({head, u32s({0x7FFFFFFF, 1})}),                      // huge count
  };
  // All four failures carry the single 'textures' context: a cut count, a short list, a negative
  // count and a count too large for the data. So the count and its list are reported as one field.
  for (std::size_t i = 0; i < failing.size(); ++i) {
    SCOPED_TRACE(i);
    auto f = SurfaceTexture::unpack(failing[i]);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(contexts_of(f.error()), Ctx{"While parsing field 'textures' in SurfaceTexture"});
  }
  // The negative count is told apart from the cuts: it is no end-of-data error, and its cause
  // names -1, the value of 0xFFFFFFFF read as a signed count.
  auto negative = SurfaceTexture::unpack(failing[2]);
  EXPECT_FALSE(negative.error().is_eof());
  EXPECT_NE(negative.error().cause_text().find("-1"), std::string::npos);
}

// Builds a texture record with a 24-byte header of six words, the last two being the format and
// the signed data length. `rest` follows as given, carrying the source data and, where the format
// has one, the palette id after it.
Bytes texture_bytes(std::uint32_t format, std::int32_t length, std::vector<std::uint8_t> rest) {
  ByteWriter w;
  w.put(std::uint32_t{0x06000001}).put(std::uint32_t{0}).put(std::uint32_t{4});
  w.put(std::uint32_t{2}).put(format).put(length).bytes(rest);
  return w.take();
}

TEST(Texture, PaletteIdOnlyForPalettedFormats) {
  // With length 3, the first three bytes are the source data. The next four, read little-endian,
  // give the palette id 0x04000010 when the format has one, and are otherwise left unread.
  const std::vector<std::uint8_t> rest = {1, 2, 3, 0x10, 0x00, 0x00, 0x04};
  const std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> cases = {
      {20, std::nullopt}, {41, 0x04000010}, {101, 0x04000010}, {0x29 + 1, std::nullopt}};
  for (const auto& [format, palette] : cases) {
    SCOPED_TRACE(format);
    auto r = Texture::unpack(texture_bytes(format, 3, rest));
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->source_data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(r->default_palette_id, palette);
    // Re-encoding gives 24 header bytes plus 3 data bytes, 27 in all, and 4 more only when a
    // palette id was read.
    EXPECT_EQ(encode_texture(*r).size(), 27u + (palette ? 4 : 0));
  }
  auto empty = Texture::unpack(texture_bytes(20, 0, {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->source_data.empty());
}

TEST(Texture, BadLengthsAndCuts) {
  // A length of -1 is rejected as a value, not as a cut. It has no field context, and its position
  // 0x18 is byte 24, the end of the six-word header where the length word ends.
  auto negative = Texture::unpack(texture_bytes(20, -1, {1, 2, 3, 4}));
  ASSERT_FALSE(negative.has_value());
  EXPECT_TRUE(negative.error().contexts().empty());
  const auto text = negative.error().report();
  EXPECT_NE(text.find("-1"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" at 0x18")) << text;

  // Lengths beyond the 50 bytes present fail as end of data with the reader's own cause text, not
  // the fill-buffer text, under the 'source_data' context, even for 0x7FFFFFFF.
  for (std::int32_t length : {100, 0x7FFFFFFF}) {
    SCOPED_TRACE(length);
    auto r = Texture::unpack(texture_bytes(20, length, std::vector<std::uint8_t>(50, 0)));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_eof());
    EXPECT_EQ(r.error().cause_text(), "not enough bytes in reader");
    EXPECT_EQ(contexts_of(r.error()), Ctx{"While parsing field 'source_data' in Texture"});
  }

  // Format 101 needs a palette word after its two data bytes; with none left, the error is the
  // fill-buffer cut under 'default_palette_id'.
  auto no_palette = Texture::unpack(texture_bytes(101, 2, {9, 9}));
  ASSERT_FALSE(no_palette.has_value());
  EXPECT_EQ(no_palette.error().cause_text(), "failed to fill whole buffer");
  EXPECT_EQ(contexts_of(no_palette.error()),
            Ctx{"While parsing field 'default_palette_id' in Texture"});

  const auto full = texture_bytes(20, 0, {});
  // 22 of the 24 bytes end inside the length word (bytes 20 to 24), so the cut is reported on
  // 'length'.
  auto cut = Texture::unpack(std::span(full).first(22));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(contexts_of(cut.error()), Ctx{"While parsing field 'length' in Texture"});
}

TEST(GfxObjSurfaces, PackedCountForms) {
  // Each input starts with 8 bytes the reader passes over before the count, filled here with 0xEE.
  auto with = [](std::vector<std::uint8_t> after_header) {
    return concat({std::vector<std::uint8_t>(8, 0xEE), after_header});
  };
  std::vector<std::uint8_t> ids256;
  // Each id is stored little-endian as i, 0, 0, 8, giving 0x080000ii.
  for (int i = 0; i < 256; ++i) ids256.insert(ids256.end(), {std::uint8_t(i), 0, 0, 8});

  EXPECT_EQ(read_gfx_obj_surfaces(with({0x00})), std::vector<std::uint32_t>{});
  EXPECT_EQ(read_gfx_obj_surfaces(with(concat({{0x02}, u32s({0x08000001, 0x08000002})}))),
            (std::vector<std::uint32_t>{0x08000001, 0x08000002}));
  // 0x81 0x00 is the two-byte count form: the first byte's low six bits (1) and then the second
  // byte (0) give 1 * 256 + 0 = 256 ids.
  auto two_byte = read_gfx_obj_surfaces(with(concat({{0x81, 0x00}, ids256})));
  ASSERT_TRUE(two_byte.has_value());
  ASSERT_EQ(two_byte->size(), 256u);
  EXPECT_EQ((*two_byte)[255], 0x080000FFu);

  // Shortfalls give nothing: too short for the count, for its second byte, for the 4-byte form
  // or for the list.
  const std::vector<std::vector<std::uint8_t>> short_inputs = {
      std::vector<std::uint8_t>(8, 0),
      with({0x81}),
      with({0xC0, 0x01, 0x02}),
      with(concat({{0x03}, u32s({1, 2})})),
      with({0xC0, 0x01, 0x02, 0x00}),  // count 65538
      with(concat({{0xFF, 0xFF, 0xFF, 0xFF}, u32s({1})})),
  };
  // Each input falls short at a different step. One is a four-byte count of 65538, its high part
  // 0x0001 followed by the low part 0x0002 read little-endian, with no ids after it. Every one
  // gives an empty optional, never a partial list.
  for (std::size_t i = 0; i < short_inputs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(read_gfx_obj_surfaces(short_inputs[i]).has_value());
  }
}

TEST(GfxObjSurfaces, EncoderWidthsReadBack) {
  std::vector<std::uint32_t> ids(0x4001);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 0x08000000 + static_cast<std::uint32_t>(i);
  struct Case {
    std::size_t count;
    GfxCountWidth width;
    std::size_t list_start;
  };
  // list_start is the 8 leading bytes plus the count's width. kAuto uses 1 byte up to 0x7F, 2 up
  // to 0x3FFF and 4 from 0x4000. kTwo and kFour widen a count of 1, and kOne with 0x4001 ids still
  // gives a 4-byte count, as its list_start of 12 shows.
  const std::vector<Case> cases = {
      {0x7F, GfxCountWidth::kAuto, 9},    {0x80, GfxCountWidth::kAuto, 10},
      {0x3FFF, GfxCountWidth::kAuto, 10}, {0x4000, GfxCountWidth::kAuto, 12},
      {1, GfxCountWidth::kTwo, 10},       {1, GfxCountWidth::kFour, 12},
      {0x4001, GfxCountWidth::kOne, 12},
  };
  const std::vector<std::uint8_t> tail = {1, 2, 3};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.count);
    const auto list = std::span(ids).first(tc.count);
    const auto bytes = encode_gfx_obj_surfaces(list, tc.width, tail);
    // The size is the count form, then 4 bytes per id, then the tail. Reading back ignores the
    // tail bytes after the list.
    EXPECT_EQ(bytes.size(), tc.list_start + 4 * tc.count + tail.size());
    auto back = read_gfx_obj_surfaces(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, std::vector<std::uint32_t>(list.begin(), list.end()));
  }
  // The 4-byte form: high 14 bits most significant first, low 16 bits little-endian.
  std::vector<std::uint32_t> many(0x12345, 0);
  // With no width given, 0x12345 ids need the four-byte form, whose count occupies bytes 8 to 12.
  const auto bytes = encode_gfx_obj_surfaces(many);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12),
            (std::vector<std::uint8_t>{0xC0, 0x01, 0x45, 0x23}));
}

}  // namespace
}  // namespace pak
