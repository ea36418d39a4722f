// Small valid files of every format read, the seeds of the fuzz corpora and damage tests.
#include "encode/sample_records.hpp"

#include <numeric>

#include "common/try.hpp"
#include "encode/asset_encoders.hpp"
#include "encode/dat_writer.hpp"
#include "encode/lrs_encoder.hpp"
#include "encode/qfa_image.hpp"

namespace pak {
namespace {

// Every sample frame has the same orientation, so frames differ only by their origin.
Frame frame_at(float x, float y, float z) {
  Frame f;
  f.origin = {x, y, z};
  f.orientation = {1, 0, 0, 0};
  return f;
}

// Bytes with repeats, so that compressed forms use back-references.
Bytes patterned(std::size_t n, std::uint32_t seed) {
  // Every seventh byte is the low byte of seed + i, and the others change only every 13 positions.
  // With seed 5, bytes 1..6 are all 5 and byte 7 is 12, so the output has runs for compressors to
  // match. Equal n and seed always give equal bytes.
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>((i % 7 == 0) ? seed + i : (i / 13) ^ seed);
  return out;
}

// Both flag bits are set so that the part indices and part vectors are encoded. The location
// tables, placement, spheres, light and optional ids are filled so that each optional section of
// the encoder appears in the output.
SetupModel rich_setup_model() {
  SetupModel m;
  m.id = kSamplePortalRoot;
  m.flags = SetupModel::kHasPartIndices | SetupModel::kHasPartVectors;
  m.parts = {0x01000001, 0x01000002};
  m.part_indices = {0, 1};
  m.part_vectors = {{1, 1, 1}, {2, 2, 2}};
  m.location_table_1[3] = LocationType{0, frame_at(1, 2, 3)};
  m.location_table_2[5] = LocationType{1, frame_at(4, 5, 6)};
  AnimationFrame af;
  af.frames = {frame_at(0, 0, 0), frame_at(1, 0, 0)};
  const std::uint8_t four[4] = {1, 2, 3, 4};
  const std::uint8_t sound[3] = {7, 0x01, 0x80};  // top bit set: a second u16 follows
  const std::uint8_t sound_tail[5] = {7, 0x01, 0x80, 9, 9};
  // The three hooks carry payloads of 4, 5 and 0 bytes.
  af.hooks.push_back(make_animation_hook(1, 0, four));
  af.hooks.push_back(make_animation_hook(5, 1, sound_tail));
  af.hooks.push_back(make_animation_hook(17, 2, {}));
  (void)sound;
  m.placements[0] = PlacementType{af};
  m.cyl_spheres = {CylSphere{{0, 0, 0}, 1.5f, 2.0f}};
  m.spheres = {Sphere{{1, 2, 3}, 4}};
  m.scalar_1 = 1;
  m.scalar_4 = 4;
  m.sphere_1 = Sphere{{0, 0, 1}, 2};
  LightInfo light;
  light.viewer_space_location = frame_at(0, 1, 0);
  light.color = 0xFFFFFFFF;
  m.lights[2] = light;
  m.optional_id_1 = 0x33000001;
  m.optional_id_5 = 0x34000002;
  return m;
}

// Passing palette id 0 makes the textured_no_palette sample; translucency is set so that field is
// non-zero in the output.
Surface textured_surface(std::uint32_t texture_id, std::uint32_t palette_id) {
  Surface s;
  s.surface_type = 0x2;
  s.texture_refs = TextureRefs{texture_id, palette_id};
  s.translucency = 1;
  return s;
}

Surface coloured_surface() {
  Surface s;
  s.surface_type = 0x1;
  s.color_value = 0xFF00FF00;
  s.luminosity = 3;
  return s;
}

// Width is fixed at 4 and height is data_len / 4, so 16 bytes give 4 x 4, 32 give 4 x 8 and 0
// gives height 0. Only palette formats get a default palette id.
Texture texture(std::uint32_t id, std::uint32_t format, std::size_t data_len) {
  Texture t;
  t.id = id;
  t.width = 4;
  t.height = static_cast<std::uint32_t>(data_len / 4);
  t.format_raw = format;
  t.source_data = patterned(data_len, id);
  if (Texture::format_has_palette(format)) t.default_palette_id = 0x04000001;
  return t;
}

}  // namespace

// The three models cover every optional section, a single part, and no parts at all.
std::vector<Sample> sample_setup_models() {
  SetupModel plain;
  plain.id = 0x02000002;
  plain.parts = {0x01000003};
  SetupModel empty;
  empty.id = 0x02000003;
  return {{"rich", encode_setup_model(rich_setup_model())},
          {"one_part", encode_setup_model(plain)},
          {"empty", encode_setup_model(empty)}};
}

std::vector<Sample> sample_surfaces() {
  return {{"textured", encode_surface(textured_surface(0x05000001, 0x04000002))},
          {"textured_no_palette", encode_surface(textured_surface(0x05000002, 0))},
          {"coloured", encode_surface(coloured_surface())}};
}

// The samples hold one, three and zero texture references, with differing values in the two middle
// fields.
std::vector<Sample> sample_surface_textures() {
  SurfaceTexture one{0x05000001, 0, 2, {0x06000001}};
  SurfaceTexture many{0x05000002, 7, 0, {0x06000002, 0x06000003, 0x06000004}};
  SurfaceTexture none{0x05000003, 0, 0, {}};
  return {{"one", encode_surface_texture(one)},
          {"many", encode_surface_texture(many)},
          {"none", encode_surface_texture(none)}};
}

// Data lengths 16, 32, 64 and 0 give heights 4, 8, 16 and 0 through texture().
std::vector<Sample> sample_textures() {
  return {{"paletted8", encode_texture(texture(0x06000001, Texture::kFormatPaletted8, 16))},
          {"paletted16", encode_texture(texture(0x06000002, Texture::kFormatPaletted16, 32))},
          {"plain", encode_texture(texture(0x06000003, 21, 64))},
          {"empty", encode_texture(texture(0x06000004, 21, 0))}};
}

// The first three samples list the same three surfaces with each count width, and only the
// one-byte sample adds the eight trailing bytes. "many" lists 200 consecutive ids from 0x08000100
// using the encoder's default width.
std::vector<Sample> sample_gfx_objs() {
  const std::uint32_t ids[] = {0x08000001, 0x08000002, 0x08000003};
  std::vector<std::uint32_t> many(200);
  std::iota(many.begin(), many.end(), 0x08000100u);
  const std::uint8_t tail[] = {1, 2, 3, 4, 5, 6, 7, 8};
  return {{"one_byte_count", encode_gfx_obj_surfaces(ids, GfxCountWidth::kOne, tail)},
          {"two_byte_count", encode_gfx_obj_surfaces(ids, GfxCountWidth::kTwo)},
          {"four_byte_count", encode_gfx_obj_surfaces(ids, GfxCountWidth::kFour)},
          {"many", encode_gfx_obj_surfaces(many)}};
}

// The full sample fills objects, one building with a portal that lists three values and one that
// lists none, and a restriction table enabled by its pack_mask bit. The bare sample sets only the
// id.
std::vector<Sample> sample_landblock_infos() {
  LandblockInfo info;
  info.id = 0xA9B4FFFE;
  info.num_cells = 3;
  info.objects = {landblock::Stab{0x02000001, {{1, 2, 3}, {1, 0, 0, 0}}},
                  landblock::Stab{0x01000009, {{4, 5, 6}, {0, 1, 0, 0}}}};
  landblock::BuildInfo b;
  b.model_id = 0x01000010;
  b.frame = {{7, 8, 9}, {1, 0, 0, 0}};
  b.num_leaves = 2;
  b.portals = {landblock::PortalInternal{1, 0x100, 2, {1, 2, 3}},
               landblock::PortalInternal{0, 0x101, 0, {}}};
  info.buildings = {b};
  info.pack_mask = LandblockInfo::kHasRestrictionTable;
  info.restriction_tables = landblock::RestrictionTable{{{1, 2}, {3, 4}}};

  LandblockInfo bare;
  bare.id = 0x0101FFFE;
  return {{"full", encode_landblock_info(info)}, {"bare", encode_landblock_info(bare)}};
}

// The phrase repeats, so "text" gets back-references. In "runs", 300 equal bytes are longer than
// the 17-byte match limit and need several references. "empty" holds only the length field.
std::vector<Sample> sample_lrs_streams() {
  const std::string text = "the portal opens; the portal closes; the portal opens again";
  const Bytes words(text.begin(), text.end());
  const Bytes runs(300, 0xAB);
  return {{"text", compress_lrs(words)},
          {"runs", compress_lrs(runs)},
          {"patterned", compress_lrs(patterned(2000, 5))},
          {"empty", compress_lrs({})}};
}

// The root takes the rich model, adds the child setup model 0x02000002 as a third part, and drops
// its placements. Part 0x01000002 is shared by root and child, and surface 0x08000002 by two gfx
// objs, so a dependency walk meets repeats.
std::vector<std::pair<std::uint32_t, Bytes>> sample_portal_files() {
  std::vector<std::pair<std::uint32_t, Bytes>> files;
  SetupModel root = rich_setup_model();
  root.parts = {0x01000001, 0x01000002, 0x02000002};
  root.part_indices = {0, 1, 2};
  root.part_vectors = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
  root.placements.clear();
  files.emplace_back(root.id, encode_setup_model(root));
  SetupModel child;
  child.id = 0x02000002;
  child.parts = {0x01000002, 0x01000003};
  files.emplace_back(child.id, encode_setup_model(child));

  const std::uint32_t surfaces_1[] = {0x08000001, 0x08000002};
  const std::uint32_t surfaces_2[] = {0x08000002, 0x08000003};
  files.emplace_back(0x01000001, encode_gfx_obj_surfaces(surfaces_1));
  files.emplace_back(0x01000002, encode_gfx_obj_surfaces(surfaces_2));
  // Gfx obj 0x01000003 lists no surfaces, so the walk stops at that part.
  files.emplace_back(0x01000003, encode_gfx_obj_surfaces({}));

  files.emplace_back(0x08000001, encode_surface(textured_surface(0x05000001, 0x04000002)));
  files.emplace_back(0x08000002, encode_surface(textured_surface(0x05000002, 0)));
  files.emplace_back(0x08000003, encode_surface(coloured_surface()));
  files.emplace_back(0x05000001, encode_surface_texture({0x05000001, 0, 0, {0x06000001}}));
  files.emplace_back(0x05000002,
                     encode_surface_texture({0x05000002, 0, 0, {0x06000009, 0x06000002}}));
  files.emplace_back(0x06000001, encode_texture(texture(0x06000001, Texture::kFormatPaletted8, 8)));
  files.emplace_back(0x06000002, encode_texture(texture(0x06000002, 21, 8)));
  return files;
}

// "mixed" puts five files in three namespaces, compressed and stored, including a zero-length file
// and one flagged kQfaFlagSkipWholeLoad. It is sorted, so build() derives one namespace record per
// namespace.
std::vector<Sample> sample_archives() {
  std::vector<Sample> out;
  {
    QfaImage img;
    img.add_file("eor/portal", 0x01000001, patterned(100, 1), true);
    img.add_file("eor/portal", 0x02000001, patterned(40, 2), false);
    img.add_file("eor/cell", 0xA9B4FFFE, patterned(300, 3), true);
    img.add_file("eor/cell", 0xA9B40001, patterned(10, 4), false, kQfaFlagSkipWholeLoad);
    img.add_file("eor/local", 7, {}, false);
    img.sort_index();
    out.push_back({"mixed", img.build()});
  }
  {
    QfaImage img;
    // Ids 1..20 get 3..60 bytes, and even ids are compressed, so stored and compressed records
    // alternate in one namespace.
    for (std::uint32_t id = 1; id <= 20; ++id)
      img.add_file("eor/portal", id, patterned(id * 3, id), id % 2 == 0);
    img.sort_index();
    out.push_back({"one_namespace", img.build()});
  }
  {
    QfaImage img;
    // With no files, the archive is a header followed by a metadata block that holds only a zero
    // namespace count.
    out.push_back({"empty", img.build()});
  }
  return out;
}

// PAK_TRY and PAK_CHECK return the first error at once, so a failed add leaves the file
// unfinished. The second file takes block_size * 3 + 5 bytes, so it spans more than three blocks.
DatResult<void> write_sample_dat(const std::filesystem::path& path, std::uint32_t block_size) {
  DatWriterOptions options;
  options.block_size = block_size;
  options.header.magic = 0x00005442;
  auto writer = PAK_TRY(DatWriter::create(path, options));
  PAK_CHECK(writer.add_file(0x01000001, patterned(10, 1), false));
  PAK_CHECK(writer.add_file(0x01000002, patterned(block_size * 3 + 5, 2), false));
  PAK_CHECK(writer.add_file(0x02000001, patterned(700, 3), true));
  PAK_CHECK(writer.add_file(0x06000001, {}, false));
  for (std::uint32_t id = 0x08000001; id < 0x08000001 + 70; ++id)  // more than one node
    PAK_CHECK(writer.add_file(id, patterned(id % 50, id), id % 3 == 0));
  return writer.finish();
}

}  // namespace pak
