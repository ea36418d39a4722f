// Writers of the asset records: the exact byte form each decoder reads, built from the decoded
// structs. Used by tests, fuzz seed corpora and the sample-world generator.
#pragma once

#include <cstdint>
#include <span>

#include "assets/file_type/setup_model.hpp"
#include "assets/file_type/surface.hpp"
#include "assets/file_type/surface_texture.hpp"
#include "assets/file_type/texture.hpp"
#include "assets/graphics.hpp"
#include "assets/landblock.hpp"
#include "common/byte_writer.hpp"
#include "common/math.hpp"
#include "dat/namespace.hpp"

namespace pak {

// Sub-records, appended to a writer.
void write_vector3(ByteWriter& w, const Vector3& v);
void write_quaternion(ByteWriter& w, const Quaternion& q);
void write_sphere(ByteWriter& w, const Sphere& s);
void write_frame(ByteWriter& w, const Frame& f);
void write_frame(ByteWriter& w, const landblock::Frame& f);
void write_location_type(ByteWriter& w, const LocationType& l);
void write_cyl_sphere(ByteWriter& w, const CylSphere& s);
void write_light_info(ByteWriter& w, const LightInfo& l);
// The hook header and `payload` as stored (payload bytes followed by their padding).
void write_animation_hook(ByteWriter& w, const AnimationHook& h);
// The frames as stored (the reader expects one per part of the owning model), then the hooks.
void write_animation_frame(ByteWriter& w, const AnimationFrame& f);

// A hook whose padding is added to `payload` so that the hook is a multiple of 4 bytes long.
AnimationHook make_animation_hook(std::uint32_t hook_type, std::uint32_t hook_word,
                                  std::span<const std::uint8_t> payload);

// A setup model file. The part count is `parts.size()`; `part_indices` and `part_vectors` are
// written when their flag bit is set and must then hold one entry per part. Keyed tables are
// written in their container's order; absent optional ids are written as 0.
Bytes encode_setup_model(const SetupModel& m);

// How many bytes the packed surface count of a gfx obj takes.
enum class GfxCountWidth { kAuto = 0, kOne = 1, kTwo = 2, kFour = 4 };

// The start of a gfx obj: 8 header bytes, the packed surface count, the surface ids. `width`
// is the smallest count form to use; a wider one is taken when the count does not fit
// (1 byte up to 0x7F, 2 bytes up to 0x3FFF, 4 bytes up to 0x3FFFFFFF). `tail` follows the list.
Bytes encode_gfx_obj_surfaces(std::span<const std::uint32_t> surface_ids,
                              GfxCountWidth width = GfxCountWidth::kAuto,
                              std::span<const std::uint8_t> tail = {});

// The field present on disk is chosen by `surface_type` (absent values are written as 0).
Bytes encode_surface(const Surface& s);
Bytes encode_surface_texture(const SurfaceTexture& t);
// `length` is `source_data.size()`; the palette id is written for the two paletted formats.
Bytes encode_texture(const Texture& t);
// Counts come from the list sizes; the restriction table is written when `pack_mask` bit 0 is
// set (an empty one when the record holds none).
Bytes encode_landblock_info(const LandblockInfo& info);

}  // namespace pak
