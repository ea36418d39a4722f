// Fuzz target: surface textures; a decoded record written back decodes to the same bytes.
#include "assets/file_type/surface_texture.hpp"
#include "encode/asset_encoders.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = pak::SurfaceTexture::unpack({data, size});
  if (!t) {
    FUZZ_CHECK(!t.error().report().empty());
    return 0;
  }
  const auto encoded = pak::encode_surface_texture(*t);
  FUZZ_CHECK(encoded.size() <= size);
  const auto back = pak::SurfaceTexture::unpack(encoded);
  FUZZ_CHECK(back.has_value() && *back == *t);
  return 0;
}
