// Destinations for decoded bytes whose owner decides where they live: a vector, or the memory of
// a larger store such as the in-memory bundle. Decoders grow them as bytes really arrive, and a
// failure to get memory comes back as an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/io_error.hpp"

namespace pak {

class OutputBuffer {
 public:
  virtual ~OutputBuffer() = default;

  // Makes the buffer `n` bytes long and returns all of it. The first min(n, old size) bytes are
  // kept; the bytes beyond them are unspecified. Earlier spans may move. Fails with "Cannot
  // allocate memory (os error 12)" when the memory cannot be had; the buffer is then unchanged.
  virtual IoResult<std::span<std::uint8_t>> resize(std::size_t n) = 0;
  // The buffer's current bytes.
  virtual std::span<std::uint8_t> bytes() = 0;
};

// An OutputBuffer over a vector the caller owns (replaced, not appended to).
class VectorOutput final : public OutputBuffer {
 public:
  explicit VectorOutput(std::vector<std::uint8_t>& v) : v_(v) {}
  IoResult<std::span<std::uint8_t>> resize(std::size_t n) override;
  std::span<std::uint8_t> bytes() override { return v_; }

 private:
  std::vector<std::uint8_t>& v_;
};

}  // namespace pak
