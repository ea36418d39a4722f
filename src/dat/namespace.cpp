// Namespace labels checked and made, and their slugs.
#include "dat/namespace.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace pak {

// The checks run in order, so an over-long label that also holds a NUL byte reports the length
// error.
DatResult<ResourceNamespace> ResourceNamespace::make(std::string_view label) {
  if (label.empty())
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  if (label.size() > kSize)
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' exceeds {} bytes", label, kSize)));
  // A zero byte inside the label would end it early when the padded form is read back, since
  // from_bytes takes the label to be the bytes before the first zero.
  if (label.find('\0') != std::string_view::npos)
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace label '{}' contains a NUL byte", label)));
  // A C++ string need not hold UTF-8; the label must, as the stored form is checked for it too.
  if (auto bad = check_utf8(label))
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace bytes are not valid UTF-8: {}", bad->to_string())));
  // A new value's bytes start all zero, so copying the label leaves the zero padding the stored
  // form needs; the size fits a byte because it is at most 32.
  ResourceNamespace ns;
  std::memcpy(ns.bytes_.data(), label.data(), label.size());
  ns.size_ = static_cast<std::uint8_t>(label.size());
  return ns;
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(
    const std::array<std::uint8_t, kSize>& bytes) {
  const auto first_zero = std::ranges::find(bytes, 0);
  const auto n = static_cast<std::size_t>(first_zero - bytes.begin());
  // Everything from the first zero on must be zero: "ab", a zero, then 'c' and zeros is rejected
  // rather than read as "ab". With no zero byte at all, the label is all 32 bytes.
  if (std::any_of(first_zero, bytes.end(), [](std::uint8_t b) { return b != 0; }))
    return std::unexpected(DatError::invalid_namespace(
        "namespace bytes must be zero-padded without embedded trailing data"));
  if (n == 0)
    return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
  std::string_view label(reinterpret_cast<const char*>(bytes.data()), n);
  if (auto bad = check_utf8(label))
    return std::unexpected(DatError::invalid_namespace(
        fmt::format("namespace bytes are not valid UTF-8: {}", bad->to_string())));
  ResourceNamespace ns;
  // The whole array is kept; past n it is all zeros, so the value compares equal to the one make
  // builds from the same label.
  ns.bytes_ = bytes;
  ns.size_ = static_cast<std::uint8_t>(n);
  return ns;
}

// Labels can collide here: "a/b" and "a-b" give the same slug.
std::string namespace_slug(std::string_view label) {
  std::string slug(label);
  for (char& c : slug)
    if (c == '/') c = '-';
  return slug;
}

}  // namespace pak
