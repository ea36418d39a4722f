// Fuzz target: setup models; a decoded model written back must decode again to the same size.
#include "assets/file_type/setup_model.hpp"
#include "encode/asset_encoders.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pak::ByteCursor c({data, size});
  const auto model = pak::SetupModel::unpack(c);
  if (!model) {
    FUZZ_CHECK(c.position() == 0);  // a failed decode leaves the cursor where it began
    FUZZ_CHECK(!model.error().report().empty());
    return 0;
  }
  FUZZ_CHECK(c.position() <= size);
  const auto encoded = pak::encode_setup_model(*model);
  FUZZ_CHECK(encoded.size() <= c.position());  // a key repeated in a table is written once
  pak::ByteCursor again(encoded);
  const auto back = pak::SetupModel::unpack(again);
  FUZZ_CHECK(back.has_value() && again.position() == encoded.size());
  FUZZ_CHECK(pak::encode_setup_model(*back).size() == encoded.size());
  return 0;
}
