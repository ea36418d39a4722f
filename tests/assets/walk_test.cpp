// The model dependency walk: surface chains, palettes, depth, recursion and the keep set.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "asset_test_support.hpp"
#include "assets/walk.hpp"
#include "encode/asset_encoders.hpp"

namespace pak {
namespace {

using Ids = std::set<std::uint32_t>;

// Portal files held in memory; every fetch is recorded.
class MemorySource : public ResourceSource {
 public:
  std::map<std::uint32_t, Bytes> files;
  // Mutable so that the const fetch can record each request.
  mutable std::vector<std::pair<std::string, std::uint32_t>> fetches;

  // Every request is recorded before it is answered, including those for another namespace or a
  // missing id. Only "eor/portal" ids present in `files` return bytes.
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    fetches.emplace_back(std::string(key.ns), key.file_id);
    if (key.ns != "eor/portal") return std::unexpected(DatError::other("wrong namespace"));
    auto it = files.find(key.file_id);
    if (it == files.end()) return std::unexpected(DatError::not_found(key.file_id));
    return it->second;
  }

  // The setup model holds only its id and parts, every other field left at its default.
  void setup(std::uint32_t id, std::vector<std::uint32_t> parts) {
    SetupModel m;
    m.id = id;
    m.parts = std::move(parts);
    files[id] = encode_setup_model(m);
  }
  // No width is given, so the count takes the automatic form.
  void gfx(std::uint32_t id, std::vector<std::uint32_t> surfaces) {
    files[id] = encode_gfx_obj_surfaces(surfaces);
  }
  // Type 0x2 gives the textured form and 0x1 the coloured form, as the surface tests show.
  void textured(std::uint32_t id, std::uint32_t surface_texture, std::uint32_t palette) {
    files[id] = encode_surface(Surface{0x2, TextureRefs{surface_texture, palette}, {}, 0, 0, 0});
  }
  void coloured(std::uint32_t id) {
    files[id] = encode_surface(Surface{0x1, {}, 0xFF00FF00, 0, 0, 0});
  }
  void surface_texture(std::uint32_t id, std::vector<std::uint32_t> textures) {
    files[id] = encode_surface_texture(SurfaceTexture{id, 0, 0, std::move(textures)});
  }
  void texture(std::uint32_t id, std::uint32_t format, std::uint32_t palette) {
    files[id] = encode_texture(Texture{id, 0, 1, 1, format, {0xAB}, palette});
  }
  // A multiset keeps repeated fetches of one id countable.
  std::multiset<std::uint32_t> fetched_ids() const {
    std::multiset<std::uint32_t> out;
    for (const auto& f : fetches) out.insert(f.second);
    return out;
  }
};

// Fails the test for any kept entry outside the portal namespace.
Ids portal_ids(const KeepSet& keep) {
  Ids out;
  for (const auto& [ns, id] : keep.entries()) {
    EXPECT_EQ(ns, "eor/portal");
    out.insert(id);
  }
  return out;
}

// insert returns true only for a pair not yet held. The same id under another namespace is a
// separate entry.
TEST(KeepSetTest, MembershipIsPerNamespace) {
  KeepSet keep;
  EXPECT_TRUE(keep.insert("eor/portal", 5));
  EXPECT_FALSE(keep.insert("eor/portal", 5));
  EXPECT_TRUE(keep.insert("eor/cell", 5));
  EXPECT_TRUE(keep.contains("eor/cell", 5));
  EXPECT_FALSE(keep.contains("eor/cell", 6));
  EXPECT_FALSE(keep.contains("eor/local", 5));
  EXPECT_EQ(keep.size(), 2u);
}

TEST(WalkModel, FollowsSurfaceChainsTakingTheLastTexture) {
  MemorySource src;
  src.gfx(0x01000001, {0x08000001, 0x08000002});
  src.textured(0x08000001, 0x05000001, 0x04000001);
  src.surface_texture(0x05000001, {0x06000001, 0x06000002});
  src.texture(0x06000001, 41, 0x04000099);
  src.texture(0x06000002, 41, 0x04000002);
  src.coloured(0x08000002);
  KeepSet keep;
  // Of the surface texture's two textures, only the last, 0x06000002, is kept and fetched;
  // 0x06000001 is never touched. The surface palette 0x04000001 and the texture's palette
  // 0x04000002 are kept, and the coloured surface adds only itself.
  walk_model(src, 0x01000001, keep, 0);
  EXPECT_EQ(portal_ids(keep), (Ids{0x01000001, 0x08000001, 0x04000001, 0x05000001, 0x06000002,
                                   0x04000002, 0x08000002}));
  // Palettes are kept but never fetched; every fetch is in the portal namespace.
  EXPECT_EQ(src.fetched_ids(), (std::multiset<std::uint32_t>{0x01000001, 0x08000001, 0x05000001,
                                                             0x06000002, 0x08000002}));
  for (const auto& f : src.fetches) EXPECT_EQ(f.first, "eor/portal");
}

TEST(WalkModel, PaletteZeroRules) {
  MemorySource src;
  src.gfx(0x01000001, {0x08000001});
  src.textured(0x08000001, 0x05000001, 0);  // no surface palette
  src.surface_texture(0x05000001, {0x06000001});
  src.texture(0x06000001, 101, 0);  // a present default palette id of 0 is kept
  KeepSet keep;
  walk_model(src, 0x01000001, keep, 0);
  // The kept id 0 comes from the texture's default palette; the surface palette word of 0 adds
  // nothing.
  EXPECT_EQ(portal_ids(keep), (Ids{0x01000001, 0x08000001, 0x05000001, 0x06000001, 0}));

  MemorySource unpaletted;
  unpaletted.gfx(0x01000001, {0x08000001});
  unpaletted.textured(0x08000001, 0x05000001, 0);
  unpaletted.surface_texture(0x05000001, {0x06000001});
  // Format 20 carries no palette id once decoded, so no 0 is kept here although the texture was
  // built with one.
  unpaletted.texture(0x06000001, 20, 0);
  KeepSet keep2;
  walk_model(unpaletted, 0x01000001, keep2, 0);
  EXPECT_EQ(portal_ids(keep2), (Ids{0x01000001, 0x08000001, 0x05000001, 0x06000001}));
}

TEST(WalkModel, DepthLimitAndVisitedMark) {
  MemorySource src;
  src.gfx(0x01000001, {});
  KeepSet keep;
  // Starting at depth 5 neither keeps nor fetches the id.
  walk_model(src, 0x01000001, keep, 5);
  EXPECT_TRUE(keep.empty());
  EXPECT_TRUE(src.fetches.empty());

  keep.insert("eor/portal", 0x01000001);  // put in by the caller beforehand
  // An id already in the keep set counts as visited: it is not fetched again and nothing is added.
  walk_model(src, 0x01000001, keep, 0);
  EXPECT_TRUE(src.fetches.empty());
  EXPECT_EQ(keep.size(), 1u);

  // Missing files and other kinds are kept and end their branch.
  walk_model(src, 0x02000404, keep, 4);
  walk_model(src, 0x06000001, keep, 0);
  EXPECT_EQ(portal_ids(keep), (Ids{0x01000001, 0x02000404, 0x06000001}));
}

TEST(WalkModel, SetupPartsRecurseAndSelfReferenceIsHarmless) {
  MemorySource src;
  src.setup(0x02000001, {0x02000001, 0x01000001, 0x01000001, 0x02000002});
  src.setup(0x02000002, {0x01000002});
  src.gfx(0x01000001, {0x08000001});
  src.gfx(0x01000002, {0x08000001});  // shares the surface
  src.coloured(0x08000001);
  KeepSet keep;
  // The setup lists itself, 0x01000001 twice and a nested setup. Ids already kept are not walked
  // again, so the self-reference ends at once and the shared surface is fetched only for the first
  // model that meets it.
  walk_model(src, 0x02000001, keep, 0);
  EXPECT_EQ(portal_ids(keep), (Ids{0x02000001, 0x02000002, 0x01000001, 0x01000002, 0x08000001}));
  // Each file is fetched once, however often it is met.
  const auto fetched = src.fetched_ids();
  for (auto id : fetched) EXPECT_EQ(fetched.count(id), 1u) << std::hex << id;
}

// A setup first met at depth 4 keeps its parts out, even when met again later nearer the top.
TEST(WalkModel, FirstMeetingDecidesDepth) {
  MemorySource src;
  // Chain A0 -> A1 -> A2 -> A3 -> S, where S (at depth 4) has part G (depth 5).
  src.setup(0x02000010, {0x02000011});
  src.setup(0x02000011, {0x02000012});
  src.setup(0x02000012, {0x02000013});
  src.setup(0x02000013, {0x020000FF});
  src.setup(0x020000FF, {0x01000001});
  src.setup(0x02000020, {0x020000FF});  // S again, at depth 1
  src.gfx(0x01000001, {});

  KeepSet deep_first;
  // This walk meets S at depth 4 and keeps it but not its part. The second walk meets S again at
  // depth 1, finds it already kept, and does not revisit it, so G stays out.
  walk_model(src, 0x02000010, deep_first, 0);
  walk_model(src, 0x02000020, deep_first, 0);
  EXPECT_TRUE(deep_first.contains("eor/portal", 0x020000FF));
  EXPECT_FALSE(deep_first.contains("eor/portal", 0x01000001));

  KeepSet shallow_first;
  // Meeting S first at depth 1 puts its part at depth 2, well within the limit.
  walk_model(src, 0x02000020, shallow_first, 0);
  walk_model(src, 0x02000010, shallow_first, 0);
  EXPECT_TRUE(shallow_first.contains("eor/portal", 0x01000001));
}

TEST(WalkModel, BrokenFilesEndOnlyTheirBranch) {
  MemorySource src;
  src.gfx(0x01000001, {0x08000001, 0x08000002, 0x08000003});
  src.files[0x08000001] = {1, 2, 3};  // undecodable surface
  src.textured(0x08000002, 0x05000001, 0x04000001);
  src.files[0x05000001] = test::u32s({0x05000001, 0, 0xFFFFFF00});  // negative count
  src.textured(0x08000003, 0x05000002, 0);
  src.surface_texture(0x05000002, {});  // empty list
  src.setup(0x02000001, {0x01000001, 0x01000009});
  src.files[0x01000009] = {0, 0, 0, 0, 0, 0, 0, 0, 0x05};  // surface list cut short
  KeepSet keep;
  // Each file that cannot be decoded is still kept but ends only its own branch. The surface
  // palette 0x04000001 is kept beside its broken surface texture, the empty list adds nothing, and
  // the surface palette of 0 is not kept.
  walk_model(src, 0x02000001, keep, 0);
  EXPECT_EQ(portal_ids(keep), (Ids{0x02000001, 0x01000001, 0x08000001, 0x08000002, 0x04000001,
                                   0x05000001, 0x08000003, 0x05000002, 0x01000009}));
}

}  // namespace
}  // namespace pak
