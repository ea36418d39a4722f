// Fuzz target: the retail compressed-file decoder, and the encoder's round trip of the same bytes.
#include <cstring>

#include "dat/lrs.hpp"
#include "encode/lrs_encoder.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto out = pak::decompress_lrs(in);
  if (size < 4) {
    FUZZ_CHECK(out.size() == size);
  } else {
    std::uint32_t declared = 0;
    std::memcpy(&declared, data, 4);
    FUZZ_CHECK(out.size() <= declared);
  }

  // Any bytes survive compression and decompression unchanged.
  const auto packed = pak::compress_lrs(in);
  const auto back = pak::decompress_lrs(packed);
  FUZZ_CHECK(back.size() == size);
  FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
  return 0;
}
