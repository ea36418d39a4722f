// A generated world read back through the project's readers: the data files and the archive
// hold exactly the planned files, and the landblocks around the spawn point lead the model walk
// through every kind of asset.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "archive/qfa_reader.hpp"
#include "assets/landblock.hpp"
#include "assets/walk.hpp"
#include "dat/dat_database.hpp"
#include "support/temp_dir.hpp"
#include "worldgen/world_model.hpp"
#include "worldgen/world_writer.hpp"

namespace pak::worldgen {
namespace {

// The demo preset: a few thousand files, written in well under a second.
WorldParams demo(std::uint64_t seed) {
  return preset_params(Preset::Demo, seed);
}

// Portal files served from an open data file, as the tool's bundle would serve them.
class DatSource : public ResourceSource {
 public:
  explicit DatSource(DatDatabase& db) : db_(db) {}
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    if (key.ns != kPortalLabel) return std::unexpected(DatError::not_found(key.file_id));
    return db_.get_file(key.file_id);
  }

 private:
  DatDatabase& db_;
};

DatDatabase open_dat(const std::filesystem::path& dir, DatKind kind) {
  auto db = DatDatabase::open(dir / std::string(dat_file_name(kind)));
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return std::move(*db);
}

TEST(WorldFiles, DataFilesHoldExactlyThePlannedFiles) {
  test::TempDir dir;
  const World world(demo(7));
  auto summary = write_world(world, dir.path(), {});
  ASSERT_TRUE(summary.has_value()) << summary.error().message;

  for (DatKind kind : kAllDats) {
    SCOPED_TRACE(std::string(dat_file_name(kind)));
    DatDatabase db = open_dat(dir.path(), kind);
    const auto& ids = world.file_ids(kind);
    ASSERT_EQ(db.directory().size(), ids.size());
    EXPECT_EQ(summary->dats[static_cast<int>(kind)].files, ids.size());
    EXPECT_EQ(db.header().block_size, kind == DatKind::Cell ? 256u : 1024u);

    std::size_t compressed = 0;
    Bytes expected;
    for (std::uint32_t id : ids) {
      auto got = db.get_file(id);
      ASSERT_TRUE(got.has_value()) << fmt::format("0x{:08X}: {}", id, got.error().to_string());
      world.file_contents(kind, id, expected);
      ASSERT_EQ(*got, expected) << fmt::format("0x{:08X}", id);
      compressed += db.directory().at(id).is_compressed() ? 1 : 0;
    }
    // Some files are stored in the compressed form, most are not.
    EXPECT_GT(compressed, 0u);
    EXPECT_LT(compressed, ids.size() / 4);

    // The directory of a few thousand files needs inner nodes: the root's first branch is set.
    auto root =
        db.read_file_data(db.header().root_offset, static_cast<std::uint32_t>(kDatNodeSize));
    ASSERT_TRUE(root.has_value());
    const std::uint32_t first_branch =
        (*root)[0] | (*root)[1] << 8 | (*root)[2] << 16 | (*root)[3] << 24;
    EXPECT_NE(first_branch, 0u);
  }

  const auto& d = summary->dats;
  const auto avg = [](const DatWriteCounts& c) { return c.content_bytes / c.files; };
  EXPECT_GT(avg(d[0]), avg(d[1])) << "portal files are larger on average than cell files";
  EXPECT_GT(summary->files(), 2000u);
  EXPECT_LT(summary->files(), 10000u);
}

TEST(WorldFiles, ArchiveHoldsTheSameBundle) {
  test::TempDir dir;
  const World world(demo(3));
  auto summary = write_world(world, dir.path(), {.archive = true, .stamp = {}});
  ASSERT_TRUE(summary.has_value()) << summary.error().message;

  auto reader = QfaReader::open(dir / std::string(kArchiveName));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  std::map<std::string, std::size_t> files, bytes;
  auto loaded = reader->load_all(
      [&](const QfaEntry&, const ResourceNamespace& ns, Bytes&& data) -> DatResult<void> {
        ++files[std::string(ns.as_str())];
        bytes[std::string(ns.as_str())] += data.size();
        return {};
      });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  for (DatKind kind : kAllDats) {
    const std::string label(namespace_label(kind));
    EXPECT_EQ(files[label], world.file_ids(kind).size()) << label;
    EXPECT_EQ(bytes[label], summary->dats[static_cast<int>(kind)].content_bytes) << label;
  }

  // Contents by key, for every seventh file of each namespace.
  Bytes expected;
  for (DatKind kind : kAllDats) {
    const auto& ids = world.file_ids(kind);
    for (std::size_t i = 0; i < ids.size(); i += 7) {
      auto got = reader->get_file_in_namespace(namespace_label(kind), ids[i]);
      ASSERT_TRUE(got.has_value()) << fmt::format("0x{:08X}: {}", ids[i], got.error().to_string());
      world.file_contents(kind, ids[i], expected);
      ASSERT_EQ(*got, expected) << fmt::format("0x{:08X}", ids[i]);
    }
  }
}

TEST(WorldFiles, SameSeedSameBytesOtherSeedOtherWorld) {
  test::TempDir a, b, c;
  ASSERT_TRUE(write_world(World(demo(11)), a.path(), {}).has_value());
  ASSERT_TRUE(write_world(World(demo(11)), b.path(), {}).has_value());
  ASSERT_TRUE(write_world(World(demo(12)), c.path(), {}).has_value());
  for (DatKind kind : kAllDats) {
    const std::string name(dat_file_name(kind));
    EXPECT_EQ(test::read_file(a / name), test::read_file(b / name)) << name;
    EXPECT_NE(test::read_file(a / name), test::read_file(c / name)) << name;
  }
}

TEST(WorldFiles, LargePresetPlansOverAMillionFiles) {
  const World world(preset_params(Preset::Large, 1));
  std::size_t files = 0;
  for (DatKind kind : kAllDats) files += world.file_ids(kind).size();
  EXPECT_GE(files, 1'000'000u);
  EXPECT_EQ(world.landblocks().size(), 0x10000u);
}

// Decodes the landblocks around the spawn point from the written cell file and walks their
// models through the written portal file, as the boot pack does.
TEST(WorldWalk, SpawnAreaReachesEveryAssetKind) {
  test::TempDir dir;
  const World world(demo(5));
  ASSERT_TRUE(write_world(world, dir.path(), {}).has_value());
  DatDatabase cell = open_dat(dir.path(), DatKind::Cell);
  DatDatabase portal = open_dat(dir.path(), DatKind::Portal);
  const DatSource source(portal);

  KeepSet keep;
  std::size_t decoded = 0, objects = 0, buildings = 0;
  const std::uint16_t spawn = world.params().spawn_landblock;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const std::uint32_t l =
          static_cast<std::uint32_t>((spawn >> 8) + dx) << 8 | ((spawn & 0xFF) + dy);
      auto bytes = cell.get_file(landblock::landblock_info_id(l));
      if (!bytes) continue;
      auto info = LandblockInfo::unpack(*bytes);
      if (!info) continue;
      ++decoded;
      for (const auto& o : info->objects) walk_model(source, o.id, keep, 0), ++objects;
      for (const auto& b : info->buildings) walk_model(source, b.model_id, keep, 0), ++buildings;
    }
  }
  EXPECT_GE(decoded, 8u);
  EXPECT_GT(objects, 0u);
  EXPECT_GT(buildings, 0u);

  std::map<std::uint32_t, std::size_t> by_kind;
  for (const auto& [ns, id] : keep.entries()) {
    EXPECT_EQ(ns, kPortalLabel);
    ++by_kind[id >> 24];
  }
  for (std::uint32_t kind : {0x01u, 0x02u, 0x04u, 0x05u, 0x06u, 0x08u})
    EXPECT_GT(by_kind[kind], 0u) << fmt::format("no file of kind 0x{:02X} reached", kind);

  const Features& f = world.features();
  const auto kept = [&](std::uint32_t id) { return keep.contains(kPortalLabel, id); };
  // The chain is followed down to depth 4 and no further.
  ASSERT_GT(f.chain.size(), 6u);
  for (std::size_t k = 0; k < f.chain.size(); ++k)
    EXPECT_EQ(kept(f.chain[k]), k <= kMaxWalkDepth) << "chain link " << k;
  EXPECT_TRUE(kept(f.cycle_a) && kept(f.cycle_b) && kept(f.self_ref));
  // A truncated model and a missing part stay in the set; what they would lead to does not.
  EXPECT_TRUE(kept(f.truncated_setup));
  EXPECT_FALSE(kept(f.truncated_only_part));
  EXPECT_TRUE(kept(f.missing_part));
  EXPECT_FALSE(portal.directory().contains(f.missing_part));
  // Surface lists with 2- and 4-byte counts are followed like short ones.
  for (std::uint32_t part : world.setup(f.wide_counts).parts)
    for (std::uint32_t s : world.gfx_obj(part).surfaces)
      EXPECT_TRUE(kept(s)) << fmt::format("0x{:08X}", s);
  // Setup 0: textured surface with its palette, surface texture, last texture and that
  // texture's default palette.
  EXPECT_TRUE(kept(kSurfaceBase) && kept(kSurfaceBase + 1) && kept(kPaletteBase) &&
              kept(kSurfaceTextureBase) && kept(kTextureBase + 1) && kept(kPaletteBase + 1));
}

TEST(WorldPlan, DamageAndCountFormsAreSpreadOverTheWorld) {
  const World world(preset_params(Preset::Demo, 9));
  std::map<CountForm, int> forms;
  std::size_t truncated = 0, missing = 0;
  for (std::uint32_t i = 0; i < world.params().gfx_objs; ++i)
    ++forms[world.gfx_obj(kGfxObjBase + i).count_form];
  for (std::uint32_t i = 0; i < world.params().textures; ++i) {
    const TexturePlan& t = world.texture(kTextureBase + i);
    truncated += t.damage == Damage::Truncated;
    missing += t.damage == Damage::Missing;
    EXPECT_EQ(t.default_palette.has_value(), t.format == 41 || t.format == 101);
  }
  EXPECT_EQ(forms.size(), 3u);
  EXPECT_GT(truncated, 0u);
  EXPECT_GT(missing, 0u);
  // Missing files are planned but never written.
  const auto& portal = world.file_ids(DatKind::Portal);
  for (std::uint32_t i = 0; i < world.params().textures; ++i) {
    const bool written = std::binary_search(portal.begin(), portal.end(), kTextureBase + i);
    EXPECT_EQ(written, world.texture(kTextureBase + i).damage != Damage::Missing);
  }
}

}  // namespace
}  // namespace pak::worldgen
