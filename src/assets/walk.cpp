// The model dependency walk: every portal file a model draws on, gathered into the keep set.
#include "assets/walk.hpp"

#include "assets/file_type/setup_model.hpp"
#include "assets/file_type/surface.hpp"
#include "assets/file_type/surface_texture.hpp"
#include "assets/file_type/texture.hpp"

namespace pak {

const KeepSet::Bucket* KeepSet::find(std::string_view ns) const {
  for (const auto& b : buckets_)
    if (b.ns == ns) return &b;
  return nullptr;
}

bool KeepSet::insert(std::string_view ns, std::uint32_t id) {
  for (auto& b : buckets_)
    if (b.ns == ns) return b.ids.insert(id).second;
  buckets_.push_back(Bucket{std::string(ns), {id}});
  return true;
}

bool KeepSet::contains(std::string_view ns, std::uint32_t id) const {
  const auto* bucket = find(ns);
  return bucket != nullptr && bucket->ids.contains(id);
}

std::size_t KeepSet::size() const {
  std::size_t n = 0;
  for (const auto& b : buckets_) n += b.ids.size();
  return n;
}

std::vector<std::pair<std::string, std::uint32_t>> KeepSet::entries() const {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  out.reserve(size());
  for (const auto& b : buckets_)
    for (auto id : b.ids) out.emplace_back(b.ns, id);
  return out;
}

std::optional<std::vector<std::uint32_t>> read_gfx_obj_surfaces(
    std::span<const std::uint8_t> bytes) {
  const std::uint64_t len = bytes.size();
  if (len < 9) return std::nullopt;
  const std::uint8_t b = bytes[8];
  std::uint64_t count = 0;
  std::uint64_t start = 0;
  if (b < 0x80) {
    count = b;
    start = 9;
  } else if ((b & 0x40) == 0) {
    if (len < 10) return std::nullopt;
    count = (std::uint64_t{b & 0x3Fu} << 8) | bytes[9];
    start = 10;
  } else {
    if (len < 12) return std::nullopt;
    count = (std::uint64_t{b & 0x3Fu} << 24) | (std::uint64_t{bytes[9]} << 16) |
            std::uint64_t{bytes[10]} | (std::uint64_t{bytes[11]} << 8);
    start = 12;
  }
  if (len < start + 4 * count) return std::nullopt;
  ByteCursor c(bytes);
  c.set_position(start);
  std::vector<std::uint32_t> ids;
  ids.reserve(static_cast<std::size_t>(count));  // bounded by the length check above
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(*c.read<std::uint32_t>());
  return ids;
}

namespace {

bool add(KeepSet& keep, std::uint32_t id) {
  return keep.insert(kPortalLabel, id);
}

std::optional<Bytes> fetch(const ResourceSource& source, std::uint32_t id) {
  auto r = source.get_file_by_key(ResourceKey{kPortalLabel, id});
  if (!r) return std::nullopt;
  return std::move(*r);
}

// One surface's chain: surface, palette, surface texture, its last texture, that texture's
// palette. Each step ends the chain when its file is already known, missing or undecodable.
void visit_surface(const ResourceSource& source, std::uint32_t surface_id, KeepSet& keep) {
  if (!add(keep, surface_id)) return;
  const auto surface_bytes = fetch(source, surface_id);
  if (!surface_bytes) return;
  const auto surface = Surface::unpack(*surface_bytes);
  if (!surface || !surface->texture_refs) return;  // a coloured surface links to nothing

  const auto refs = *surface->texture_refs;
  if (refs.orig_palette_id != 0) add(keep, refs.orig_palette_id);  // palettes are not fetched
  if (!add(keep, refs.orig_texture_id)) return;
  const auto st_bytes = fetch(source, refs.orig_texture_id);
  if (!st_bytes) return;
  const auto surface_texture = SurfaceTexture::unpack(*st_bytes);
  if (!surface_texture || surface_texture->textures.empty()) return;

  // Only the last texture of the list is taken into the set.
  const auto texture_id = surface_texture->textures.back();
  if (!add(keep, texture_id)) return;
  const auto texture_bytes = fetch(source, texture_id);
  if (!texture_bytes) return;
  const auto texture = Texture::unpack(*texture_bytes);
  if (!texture) return;
  if (texture->default_palette_id) add(keep, *texture->default_palette_id);
}

}  // namespace

void walk_model(const ResourceSource& source, std::uint32_t id, KeepSet& keep,
                std::uint32_t depth) {
  if (depth > kMaxWalkDepth) return;
  if (!add(keep, id)) return;
  const auto bytes = fetch(source, id);
  if (!bytes) return;

  switch (id >> 24) {
    case 0x02: {  // setup model
      ByteCursor c(*bytes);
      const auto model = SetupModel::unpack(c);
      if (!model) return;
      for (const auto part : model->parts) walk_model(source, part, keep, depth + 1);
      return;
    }
    case 0x01: {  // gfx obj
      const auto surfaces = read_gfx_obj_surfaces(*bytes);
      if (!surfaces) return;
      for (const auto surface_id : *surfaces) visit_surface(source, surface_id, keep);
      return;
    }
    default:
      return;  // other kinds are kept but link to nothing
  }
}

}  // namespace pak
