// Fuzz target: landblock infos; a decoded record written back decodes to the same length.
#include "assets/landblock.hpp"
#include "encode/asset_encoders.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto info = pak::LandblockInfo::unpack({data, size});
  if (!info) {
    FUZZ_CHECK(!info.error().to_string().empty());
    return 0;
  }
  const auto encoded = pak::encode_landblock_info(*info);
  const auto back = pak::LandblockInfo::unpack(encoded);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->objects.size() == info->objects.size());
  FUZZ_CHECK(back->buildings.size() == info->buildings.size());
  FUZZ_CHECK(pak::encode_landblock_info(*back).size() == encoded.size());
  return 0;
}
