// Surface textures decoded: the list of texture ids.
#include "assets/file_type/surface_texture.hpp"

#include <fmt/format.h>

#include "assets/list_reserve.hpp"
#include "common/try.hpp"

namespace pak {
namespace {

// The signed count and the ids: one field of the record, so both report its context.
RecordResult<std::vector<std::uint32_t>> read_texture_ids(ByteCursor& c) {
  const auto count = PAK_TRY(c.read<std::int32_t>());
  if (count < 0) {
    return std::unexpected(
        RecordError::at(fmt::format("negative texture count {}", count), c.position()));
  }
  std::vector<std::uint32_t> ids;
  reserve_capped(ids, static_cast<std::uint64_t>(count), c, 4);
  for (std::int32_t i = 0; i < count; ++i) ids.push_back(PAK_TRY(c.read<std::uint32_t>()));
  return ids;
}

}  // namespace

RecordResult<SurfaceTexture> SurfaceTexture::read(ByteCursor& c) {
  SurfaceTexture t;
  PAK_CHECK(rec::field(c, t.id, "id", "SurfaceTexture"));
  PAK_CHECK(rec::field(c, t.unknown_int, "unknown_int", "SurfaceTexture"));
  PAK_CHECK(rec::field(c, t.unknown_byte, "unknown_byte", "SurfaceTexture"));
  t.textures = PAK_TRY(rec::in_field(read_texture_ids(c), "textures", "SurfaceTexture"));
  return t;
}

RecordResult<SurfaceTexture> SurfaceTexture::unpack(std::span<const std::uint8_t> bytes) {
  ByteCursor c(bytes);
  return read(c);
}

}  // namespace pak
