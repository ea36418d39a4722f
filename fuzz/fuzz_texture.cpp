// Fuzz target: textures; a decoded texture written back decodes to the same bytes.
#include "assets/file_type/texture.hpp"
#include "encode/asset_encoders.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto t = pak::Texture::unpack({data, size});
  if (!t) {
    FUZZ_CHECK(!t.error().report().empty());
    return 0;
  }
  FUZZ_CHECK(t->default_palette_id.has_value() == pak::Texture::format_has_palette(t->format_raw));
  const auto encoded = pak::encode_texture(*t);
  FUZZ_CHECK(encoded.size() <= size);
  const auto back = pak::Texture::unpack(encoded);
  FUZZ_CHECK(back.has_value() && *back == *t);
  return 0;
}
