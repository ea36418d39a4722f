// Fuzz target: the surface list at the start of a gfx obj; a list read is written back and read
// again unchanged.
#include "assets/walk.hpp"
#include "encode/asset_encoders.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto ids = pak::read_gfx_obj_surfaces({data, size});
  if (!ids) return 0;
  FUZZ_CHECK(ids->size() * 4 <= size);
  const auto encoded = pak::encode_gfx_obj_surfaces(*ids);
  const auto back = pak::read_gfx_obj_surfaces(encoded);
  FUZZ_CHECK(back.has_value() && *back == *ids);
  return 0;
}
