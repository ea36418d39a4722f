// Fuzz target: surfaces; a decoded surface written back decodes to the same bytes.
#include "assets/file_type/surface.hpp"
#include "encode/asset_encoders.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto s = pak::Surface::unpack({data, size});
  if (!s) {
    FUZZ_CHECK(!s.error().report().empty());
    return 0;
  }
  FUZZ_CHECK(s->texture_refs.has_value() != s->color_value.has_value());
  const auto encoded = pak::encode_surface(*s);
  FUZZ_CHECK(encoded.size() <= size);
  const auto back = pak::Surface::unpack(encoded);
  FUZZ_CHECK(back.has_value() && pak::encode_surface(*back) == encoded);
  return 0;
}
