// Decoder of the retail compressed-file form: a declared length followed by an LZ-style token
// stream (flag bytes governing 8 tokens each, literals and 12-bit-distance back-references).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/io_error.hpp"
#include "common/output_buffer.hpp"

namespace pak {

// Decodes `stored`. Never fails: malformed input (a cut-off token, a zero distance, a
// back-reference into an empty output) ends decoding and the bytes decoded so far are returned.
// Inputs shorter than 4 bytes are returned unchanged. The output never exceeds the declared
// size, and memory is reserved only up to what the body can yield, whatever size is declared.
std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> stored);

// The same, into `out` (cleared first) so that a caller decoding many files reuses one buffer.
void decompress_lrs_into(std::span<const std::uint8_t> stored, std::vector<std::uint8_t>& out);

// The same into any output buffer; fails only when the buffer cannot get the memory, which is
// never more than the body can yield plus a few bytes.
IoResult<void> decompress_lrs_into(std::span<const std::uint8_t> stored, OutputBuffer& out);

}  // namespace pak
