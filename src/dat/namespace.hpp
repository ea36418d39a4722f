// Namespace labels, resource keys and the one-operation interface through which decoders fetch
// files without knowing where the bytes come from.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dat/dat_error.hpp"

namespace pak {

using Bytes = std::vector<std::uint8_t>;

// The namespaces the three retail data files are read into: the portal file (models, surfaces,
// textures, palettes and the other shared assets), the cell file (landblocks and their cells) and
// the language file.
inline constexpr std::string_view kPortalLabel = "eor/portal";
inline constexpr std::string_view kCellLabel = "eor/cell";
inline constexpr std::string_view kLocalLabel = "eor/local";

// A namespace label held inline as exactly 32 zero-padded bytes (no heap), so it compares with
// one 32-byte memory comparison. Order is byte-wise over the 32 bytes, which is the byte-wise
// order of the label texts. The label's length is kept beside the bytes, so that as_str() costs
// nothing however often a lookup asks for it.
class ResourceNamespace {
 public:
  static constexpr std::size_t kSize = 32;

  // Validates and pads a label: non-empty, at most 32 bytes, no zero byte, valid UTF-8.
  static DatResult<ResourceNamespace> make(std::string_view label);
  // Validates a stored 32-byte label: zero-padded, non-empty, valid UTF-8.
  static DatResult<ResourceNamespace> from_bytes(const std::array<std::uint8_t, kSize>& bytes);

  // The label: the bytes before the first zero byte (all 32 when there is none).
  std::string_view as_str() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), size_);
  }
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }

  friend bool operator==(const ResourceNamespace& a, const ResourceNamespace& b) {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), kSize) == 0;
  }
  friend std::strong_ordering operator<=>(const ResourceNamespace& a, const ResourceNamespace& b) {
    return std::memcmp(a.bytes_.data(), b.bytes_.data(), kSize) <=> 0;
  }

 private:
  ResourceNamespace() = default;
  std::array<std::uint8_t, kSize> bytes_{};
  std::uint8_t size_ = 0;  // bytes before the first zero byte
};

// The label with every '/' replaced by '-' ("eor/portal" -> "eor-portal"), the name a
// namespace's folders and files take; nothing else changes.
std::string namespace_slug(std::string_view label);

// The argument of get_file_by_key: a label (not yet validated) and a file id.
struct ResourceKey {
  std::string_view ns;
  std::uint32_t file_id = 0;
};

// Anything that can return a file's complete, uncompressed bytes by key.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  // A new owned buffer with the file's contents, or an error when the file is absent. Repeated
  // calls with the same key return equal bytes.
  virtual DatResult<Bytes> get_file_by_key(const ResourceKey& key) const = 0;
};

}  // namespace pak

template <>
struct std::hash<pak::ResourceNamespace> {
  std::size_t operator()(const pak::ResourceNamespace& ns) const noexcept {
    return std::hash<std::string_view>{}(ns.as_str());
  }
};
