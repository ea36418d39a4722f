// Destinations for decoded bytes: a vector, or memory owned by a larger store.
#include "common/output_buffer.hpp"

#include <cerrno>
#include <new>
#include <stdexcept>

namespace pak {

IoResult<std::span<std::uint8_t>> VectorOutput::resize(std::size_t n) {
  // The one place where a container's allocation failure turns into a value: decoders size
  // these buffers from what outside data declares.
  try {
    v_.resize(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(IoError::from_errno(ENOMEM));
  } catch (const std::length_error&) {
    return std::unexpected(IoError::from_errno(ENOMEM));
  }
  return std::span<std::uint8_t>(v_);
}

}  // namespace pak
