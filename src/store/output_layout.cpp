#include "store/output_layout.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "dat/dat_error.hpp"
#include "dat/namespace.hpp"

namespace pak {

namespace {

// The link target "../{p2}/{32 hex}.bin": where the prefix folder's name and the hex start.
constexpr std::string_view kTargetUp = "../";
constexpr std::size_t kTargetPrefixAt = kTargetUp.size();
constexpr std::size_t kTargetHexAt = kTargetPrefixAt + 3;  // after "{p2}/"

}  // namespace

std::string OutputLayout::prefix_name(std::uint8_t first_byte) {
  return fmt::format("{:02x}", first_byte);
}

std::string OutputLayout::prefix_dir(std::uint8_t first_byte) {
  return fmt::format("{}/{:02x}", kShardsDir, first_byte);
}

std::string OutputLayout::content_path(const DigestPrefix& prefix) {
  ShardName<16> name;
  shard_name(prefix, name);
  return prefix_dir(prefix[0]) + "/" + name.data();
}

std::string OutputLayout::generation_index_path(const DigestPrefix& manifest_prefix) {
  return fmt::format("{}/{}{}", kGenerationsDir, hex_encode_16(manifest_prefix), kIndexSuffix);
}

std::string OutputLayout::link_dir(std::string_view label) {
  return fmt::format("{}/{}", kShardsDir, namespace_slug(label));
}

void OutputLayout::link_name(std::uint32_t file_id, LinkName& out) {
  fmt::format_to_n(out.data(), out.size(), "0x{:08X}{}", file_id, kFileSuffix);
  out.back() = '\0';
}

OutputLayout::LinkTarget::LinkTarget()
    : text_(fmt::format("{}xx/{}{}", kTargetUp, std::string(2 * sizeof(DigestPrefix), '0'),
                        kFileSuffix)) {}

void OutputLayout::LinkTarget::point_at(const DigestPrefix& prefix) {
  hex_encode_to(prefix, text_.data() + kTargetHexAt);
  // The prefix folder is named by the first two hex digits.
  text_[kTargetPrefixAt] = text_[kTargetHexAt];
  text_[kTargetPrefixAt + 1] = text_[kTargetHexAt + 1];
}

std::string OutputLayout::catalog_path(std::string_view label) {
  return catalog_path_of_slug(namespace_slug(label));
}

std::string OutputLayout::catalog_path_of_slug(std::string_view slug) {
  return fmt::format("{}/{}{}", kCatalogDir, slug, kFileSuffix);
}

std::string OutputLayout::link_path_of_slug(std::string_view slug, std::uint32_t file_id) {
  return fmt::format("{}/{}/0x{:08X}{}", kShardsDir, slug, file_id, kFileSuffix);
}

namespace {

bool below(std::string_view relative, std::string_view folder) {
  return relative.size() > folder.size() && relative.starts_with(folder) &&
         relative[folder.size()] == '/';
}

}  // namespace

bool OutputLayout::in_shards(std::string_view relative) {
  return below(relative, kShardsDir);
}

bool OutputLayout::in_catalogs(std::string_view relative) {
  return below(relative, kCatalogDir);
}

bool OutputLayout::in_generations(std::string_view relative) {
  return below(relative, kGenerationsDir);
}

ToolError OutputLayout::publish_error(Published kind, std::string_view relative,
                                      const IoError& e) const {
  const auto p = path(relative);
  switch (kind) {
    case Published::BootPack:
      return ToolError::qfa_write(p, DatError(e).to_string());
    case Published::Catalog:
      return ToolError::io(fmt::format("create catalog {}: {}", quote_path(p), e.to_string()));
    case Published::LinkLedger:
    case Published::History:
    case Published::Manifest:
      break;
  }
  return ToolError::io(fmt::format("write {}: {}", quote_path(p), e.to_string()));
}

}  // namespace pak
