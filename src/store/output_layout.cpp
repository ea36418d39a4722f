// The output folder's names and paths: each name built, and parsed back, in one place.
#include "store/output_layout.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <tuple>

#include "common/text.hpp"
#include "dat/dat_error.hpp"
#include "dat/namespace.hpp"
#include "manifest/manifest_reader.hpp"

namespace pak {

namespace {

// The link target "../{p2}/{32 hex}.bin": where the prefix folder's name and the hex start.
constexpr std::string_view kTargetUp = "../";
// In "../ab/{hex}.bin" the prefix folder's two digits start at 3, right after "../", and the hex
// starts at 6, after "ab/".
constexpr std::size_t kTargetPrefixAt = kTargetUp.size();
constexpr std::size_t kTargetHexAt = kTargetPrefixAt + 3;  // after "{p2}/"

// A link name is "0x", then the file id as eight uppercase hex digits, then kFileSuffix; file id
// 255 gives "0x000000FF" followed by the suffix.
constexpr std::string_view kLinkPrefix = "0x";
constexpr std::size_t kLinkHexDigits = 8;

// Only uppercase: link_name writes with {:08X}, so a name with lowercase digits is refused by
// parse_link_name.
bool is_upper_hex(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

}  // namespace

bool OutputLayout::parse_lower_hex(std::string_view hex, std::span<std::uint8_t> out) {
  return decode_hex_lower(hex, out);
}

// Two lowercase digits, zero-padded: byte 10 gives "0a". parse_prefix_name reads such a name back
// through parse_lower_hex into one byte.
std::string OutputLayout::prefix_name(std::uint8_t first_byte) {
  return fmt::format("{:02x}", first_byte);
}

std::string OutputLayout::prefix_dir(std::uint8_t first_byte) {
  return fmt::format("{}/{}", kShardsDir, prefix_name(first_byte));
}

std::optional<std::uint8_t> OutputLayout::parse_prefix_name(std::string_view name) {
  std::array<std::uint8_t, 1> byte;
  if (!parse_lower_hex(name, byte)) return std::nullopt;
  return byte[0];
}

// The shard lands in the prefix folder named by the digest prefix's first byte.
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

// format_to_n writes at most out.size() characters and adds no terminator, so the last byte is set
// to '\0'. LinkName must therefore hold exactly the name plus one byte, which the size check in
// parse_link_name relies on.
void OutputLayout::link_name(std::uint32_t file_id, LinkName& out) {
  fmt::format_to_n(out.data(), out.size(), "{}{:08X}{}", kLinkPrefix, file_id, kFileSuffix);
  out.back() = '\0';
}

// The size, prefix and suffix checks together leave exactly kLinkHexDigits characters between "0x"
// and the suffix.
std::optional<std::uint32_t> OutputLayout::parse_link_name(std::string_view name) {
  if (name.size() != std::tuple_size_v<LinkName> - 1 || !name.starts_with(kLinkPrefix) ||
      !name.ends_with(kFileSuffix))
    return std::nullopt;
  const auto hex = name.substr(kLinkPrefix.size(), kLinkHexDigits);
  if (!is_upper_hex(hex)) return std::nullopt;
  std::uint32_t v = 0;
  // Digits are taken most significant first: "000000FF" goes 0, 0, …, 15, then 15*16+15 = 255.
  // Eight hex digits always fit in 32 bits.
  for (char c : hex) v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
  return v;
}

// The text is built once at its final length: "../xx/", zeros for every hex digit of a prefix, and
// the suffix. point_at then only overwrites characters in place.
OutputLayout::LinkTarget::LinkTarget()
    : text_(fmt::format("{}xx/{}{}", kTargetUp, std::string(2 * sizeof(DigestPrefix), '0'),
                        kFileSuffix)) {}

// The hex digits overwrite the zeros, and the folder's "xx" is replaced by a copy of the first two
// hex digits.
void OutputLayout::LinkTarget::point_at(const DigestPrefix& prefix) {
  hex_encode_to(prefix, text_.data() + kTargetHexAt);
  // The prefix folder is named by the first two hex digits.
  text_[kTargetPrefixAt] = text_[kTargetHexAt];
  text_[kTargetPrefixAt + 1] = text_[kTargetHexAt + 1];
}

std::string OutputLayout::catalog_path(std::string_view label) {
  return catalog_path_of_slug(namespace_slug(label));
}

std::string OutputLayout::catalog_name(std::string_view slug) {
  return fmt::format("{}{}", slug, kFileSuffix);
}

// The slug is a view into `name`, so it must not outlive it; a name that is only the suffix yields
// an empty slug.
std::optional<std::string_view> OutputLayout::parse_catalog_name(std::string_view name) {
  if (!name.ends_with(kFileSuffix)) return std::nullopt;
  return name.substr(0, name.size() - kFileSuffix.size());
}

std::string OutputLayout::catalog_path_of_slug(std::string_view slug) {
  return fmt::format("{}/{}", kCatalogDir, catalog_name(slug));
}

std::string OutputLayout::link_path_of_slug(std::string_view slug, std::uint32_t file_id) {
  LinkName name;
  link_name(file_id, name);
  return fmt::format("{}/{}/{}", kShardsDir, slug, name.data());
}

bool OutputLayout::is_bookkeeping(std::string_view name) {
  return name == kLockName || name == kJournalName || name == kLinkLedgerName ||
         name == kUnlistedName;
}

bool OutputLayout::is_root_file(std::string_view name) {
  return name == kManifestName || name == kBootPackName;
}

// Exactly 32 lowercase hex digits before the suffix, the form generation_index_path writes for a
// 16-byte prefix.
bool OutputLayout::is_generation_index(std::string_view name) {
  if (name.size() != 32 + kIndexSuffix.size() || !name.ends_with(kIndexSuffix)) return false;
  return std::ranges::all_of(
      name.substr(0, 32), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// A '/' must follow the folder's name. A path that merely starts with the same letters, or the
// folder itself, is not below it.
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

// Only the boot pack and the catalogs get their own wording; every other kind falls through to
// "write {path}: {error}".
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

namespace {

constexpr std::string_view kTempTag = "tmp";
constexpr std::string_view kBackupTag = "bak";

// Counts temporary and backup names within the process, so that no two collide.
std::atomic<unsigned> name_counter{0};

// The process id keeps names apart between runs, and the atomic counter keeps them apart between
// calls, and threads, of one process. A temporary for "manifest.json" from process 4123, call 7,
// is ".manifest.json.tmp-4123-7".
std::string side_name(std::string_view final_name, std::string_view tag) {
  return fmt::format(".{}.{}-{}-{}", final_name, tag, ::getpid(), name_counter.fetch_add(1));
}

}  // namespace

std::string temp_name(std::string_view final_name) {
  return side_name(final_name, kTempTag);
}

std::string backup_name(std::string_view final_name) {
  return side_name(final_name, kBackupTag);
}

// Reading from the end means a final name that holds dots or dashes itself is still taken whole.
std::optional<SideName> parse_side_name(std::string_view name) {
  // "." final "." tag "-" digits "-" digits, read from the end.
  auto take_digits = [&name]() {
    std::size_t n = 0;
    while (n < name.size() && name[name.size() - 1 - n] >= '0' && name[name.size() - 1 - n] <= '9')
      ++n;
    name.remove_suffix(n);
    return n > 0;
  };
  auto take = [&name](std::string_view s) {
    if (!name.ends_with(s)) return false;
    name.remove_suffix(s.size());
    return true;
  };
  // For ".manifest.json.tmp-4123-7", this strips "7", "-", "4123" and "-", leaving
  // ".manifest.json.tmp" for the tag.
  if (!take_digits() || !take("-") || !take_digits() || !take("-")) return std::nullopt;
  SideName out{SideName::Kind::Temp, {}};
  if (take(kBackupTag))
    out.kind = SideName::Kind::Backup;
  else if (!take(kTempTag))
    return std::nullopt;
  // After the tag and its dot, what is left must be a '.' followed by at least one character.
  // ".manifest.json" yields "manifest.json"; a bare "." is refused.
  if (!take(".") || name.size() < 2 || name.front() != '.') return std::nullopt;
  out.final_name = name.substr(1);
  return out;
}

}  // namespace pak
