// Encoder into the retail compressed-file form read by decompress_lrs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pak {

// The stored form of `data`: its length (u32) followed by a token stream of literals and
// back-references (distance 1..4095, length 2..17) that decompress_lrs turns back into exactly
// `data`. Greedy matching over hash chains; data of 4 GiB or more cannot be described by the
// length field and is refused with an empty result.
std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> data);

}  // namespace pak
