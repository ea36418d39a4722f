// Landblock infos decoded: static objects, buildings with their portals, restrictions.
#include "assets/landblock.hpp"

#include "common/try.hpp"

namespace pak::landblock {

// Reads a 12-byte origin and then a 16-byte orientation, the same fields in the same order as the
// model frame reader.
RecordResult<Frame> Frame::read(ByteCursor& c) {
  Frame f;
  PAK_CHECK(rec::field(c, f.origin, "origin", "Frame"));
  PAK_CHECK(rec::field(c, f.orientation, "orientation", "Frame"));
  return f;
}

// The 4-byte id and then the 28-byte frame make up the 32 bytes.
RecordResult<Stab> Stab::read(ByteCursor& c) {
  Stab s;
  PAK_CHECK(rec::field(c, s.id, "id", "Stab"));
  PAK_CHECK(rec::field(c, s.frame, "frame", "Stab"));
  return s;
}

// Lists grow as their elements are read: a declared count never sizes an allocation.
RecordResult<PortalInternal> PortalInternal::read(ByteCursor& c) {
  PortalInternal p;
  // The count lives only in this local; stab_list's size stands for it afterwards.
  std::uint16_t num_stabs = 0;
  PAK_CHECK(rec::field(c, p.flags, "flags", "PortalInternal"));
  PAK_CHECK(rec::field(c, p.other_cell_id, "other_cell_id", "PortalInternal"));
  PAK_CHECK(rec::field(c, p.other_portal_id, "other_portal_id", "PortalInternal"));
  PAK_CHECK(rec::field(c, num_stabs, "num_stabs", "PortalInternal"));
  // Worked size: the 8 header bytes plus 3 stabs at 2 bytes each make 14 bytes, and the odd count
  // adds 2 bytes of padding, giving 16.
  for (std::uint16_t i = 0; i < num_stabs; ++i)
    p.stab_list.push_back(
        PAK_TRY(rec::in_field(c.read<std::uint16_t>(), "stab_list", "PortalInternal")));
  // The padding keeps the record a multiple of 4 long; it is skipped, never read, so a portal
  // that ends the file is still complete.
  if (num_stabs % 2 == 1) c.set_position(c.position() + 2);
  return p;
}

RecordResult<BuildInfo> BuildInfo::read(ByteCursor& c) {
  BuildInfo b;
  std::uint32_t num_portals = 0;
  PAK_CHECK(rec::field(c, b.model_id, "model_id", "BuildInfo"));
  PAK_CHECK(rec::field(c, b.frame, "frame", "BuildInfo"));
  PAK_CHECK(rec::field(c, b.num_leaves, "num_leaves", "BuildInfo"));
  // The 4-byte model_id, 28-byte frame, num_leaves and num_portals make up the fixed 40 bytes.
  // Each portal that follows carries its own padding.
  PAK_CHECK(rec::field(c, num_portals, "num_portals", "BuildInfo"));
  for (std::uint32_t i = 0; i < num_portals; ++i)
    b.portals.push_back(
        PAK_TRY(rec::in_field(rec::read<PortalInternal>(c), "portals", "BuildInfo")));
  return b;
}

RecordResult<RestrictionTable> RestrictionTable::read(ByteCursor& c) {
  RestrictionTable t;
  std::uint16_t count = 0;
  std::uint16_t bucket_size = 0;
  // Both counts are u16. The bucket size is read only to move past it, and each entry then takes 8
  // bytes.
  PAK_CHECK(rec::field(c, count, "count", "RestrictionTable"));
  PAK_CHECK(rec::field(c, bucket_size, "_bucket_size", "RestrictionTable"));
  for (std::uint16_t i = 0; i < count; ++i) {
    const auto key = PAK_TRY(rec::in_field(c.read<std::uint32_t>(), "tables", "RestrictionTable"));
    const auto value =
        PAK_TRY(rec::in_field(c.read<std::uint32_t>(), "tables", "RestrictionTable"));
    // Keys 5, 5 and 7 with a count of 3 leave two entries.
    t.tables.insert_or_assign(key, value);
  }
  return t;
}

RecordResult<LandblockInfo> LandblockInfo::read(ByteCursor& c) {
  LandblockInfo info;
  std::uint32_t num_objects = 0;
  std::uint16_t num_buildings = 0;
  PAK_CHECK(rec::field(c, info.id, "id", "LandblockInfo"));
  PAK_CHECK(rec::field(c, info.num_cells, "num_cells", "LandblockInfo"));
  PAK_CHECK(rec::field(c, num_objects, "num_objects", "LandblockInfo"));
  for (std::uint32_t i = 0; i < num_objects; ++i)
    info.objects.push_back(PAK_TRY(rec::in_field(rec::read<Stab>(c), "objects", "LandblockInfo")));
  PAK_CHECK(rec::field(c, num_buildings, "num_buildings", "LandblockInfo"));
  // The mask sits between the building count and the buildings, but it is consulted only after the
  // last building is read.
  PAK_CHECK(rec::field(c, info.pack_mask, "pack_mask", "LandblockInfo"));
  for (std::uint16_t i = 0; i < num_buildings; ++i) {
    info.buildings.push_back(
        PAK_TRY(rec::in_field(rec::read<BuildInfo>(c), "buildings", "LandblockInfo")));
  }
  // With bit 0 clear, the record ends after the last building.
  if (info.pack_mask & kHasRestrictionTable) {
    PAK_CHECK(
        rec::field(c, info.restriction_tables.emplace(), "restriction_tables", "LandblockInfo"));
  }
  return info;
}

DatResult<LandblockInfo> LandblockInfo::unpack(std::span<const std::uint8_t> bytes) {
  ByteCursor c(bytes);
  auto r = read(c);
  // The record error is wrapped in a DatError, so callers of unpack get a DatResult rather than a
  // RecordResult.
  if (!r) return std::unexpected(DatError(std::move(r).error()));
  return std::move(*r);
}

}  // namespace pak::landblock
