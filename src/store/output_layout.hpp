// Every name and path of an output folder (shards, prefix folders, links, catalogs, root files,
// the lock and the journal, the temporary and backup files of a run), each built and parsed back
// here, and the wording of the errors about each file the bake publishes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "errors/tool_error.hpp"
#include "manifest/digest.hpp"

namespace pak {

class OutputLayout {
 public:
  // The lock file at the root: one writer at a time (see FolderLock). Never removed.
  static constexpr const char* kLockName = ".pak-slicer.lock";
  // The journal at the root (see Journal): present only while a run works or after a kill.
  static constexpr const char* kJournalName = ".pak-slicer.journal";
  // The ledger at the root (see LinkLedger): what each link folder held at the last publication.
  static constexpr const char* kLinkLedgerName = ".pak-slicer.links";
  // The mark at the root of a publication whose upload list was not put in place (see
  // ChangeList): present from before the publication's renames until its list stands.
  static constexpr const char* kUnlistedName = ".pak-slicer.unlisted";

  static constexpr std::string_view kShardsDir = "shards";
  static constexpr std::string_view kCatalogDir = "manifest";
  static constexpr std::string_view kBootPackName = "boot.qfa";
  static constexpr std::string_view kManifestName = "manifest.json";
  static constexpr std::string_view kFileSuffix = ".bin";
  // The history of a schema-2 folder's generations (see generations.hpp) and the folder of their
  // indexes.
  static constexpr std::string_view kHistoryName = "generations.json";
  static constexpr std::string_view kGenerationsDir = "generations";
  static constexpr std::string_view kIndexSuffix = ".json";

  explicit OutputLayout(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  // A path given relative to the root.
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  // A shard's file name: its key (the whole digest in schema 1, the digest's 16-byte prefix in
  // schema 2) in lower-case hex, then ".bin", then a NUL.
  template <std::size_t KeyBytes>
  using ShardName = std::array<char, 2 * KeyBytes + kFileSuffix.size() + 1>;
  template <std::size_t KeyBytes>
  static void shard_name(const std::array<std::uint8_t, KeyBytes>& key, ShardName<KeyBytes>& out) {
    hex_encode_to(key, out.data());
    kFileSuffix.copy(out.data() + 2 * KeyBytes, kFileSuffix.size());
    out.back() = '\0';
  }
  // The key of a shard's file name (exactly as shard_name writes it), or nothing.
  template <std::size_t KeyBytes>
  static std::optional<std::array<std::uint8_t, KeyBytes>> parse_shard_name(std::string_view name) {
    std::array<std::uint8_t, KeyBytes> key;
    if (name.size() != 2 * KeyBytes + kFileSuffix.size() || !name.ends_with(kFileSuffix) ||
        !parse_lower_hex(name.substr(0, 2 * KeyBytes), key))
      return std::nullopt;
    return key;
  }
  // The folder of the schema-2 shards whose key starts with `first_byte`, relative to the root
  // ("shards/{p2}"); its own name alone is prefix_name.
  static std::string prefix_dir(std::uint8_t first_byte);
  static std::string prefix_name(std::uint8_t first_byte);
  // The first byte a prefix folder's name (two lower-case hex digits) stands for, or nothing.
  static std::optional<std::uint8_t> parse_prefix_name(std::string_view name);

  // Where a root file's bytes are stored by their contents, like a shard, relative to the root
  // ("shards/{p2}/{hex of the 16-byte prefix}.bin").
  static std::string content_path(const DigestPrefix& prefix);
  // The index of the generation whose manifest.json's digest starts with `manifest_prefix`,
  // relative to the root ("generations/{hex of the 16-byte prefix}.json").
  static std::string generation_index_path(const DigestPrefix& manifest_prefix);

  // The folder of one namespace's links, relative to the root ("shards/{slug}").
  static std::string link_dir(std::string_view label);
  // A link's file name, "0x{ID:08X}.bin" and a NUL.
  using LinkName = std::array<char, 2 + 8 + kFileSuffix.size() + 1>;
  static void link_name(std::uint32_t file_id, LinkName& out);
  // The file id of a link's name (exactly as link_name writes it), or nothing.
  static std::optional<std::uint32_t> parse_link_name(std::string_view name);
  // A link's target, "../{p2}/{hex of the 16-byte prefix}.bin", rewritten in place per link.
  class LinkTarget {
   public:
    LinkTarget();
    void point_at(const DigestPrefix& prefix);
    const std::string& text() const { return text_; }

   private:
    std::string text_;
  };

  // A namespace's catalog, relative to the root ("manifest/{slug}.bin").
  static std::string catalog_path(std::string_view label);
  // A catalog's file name, "{slug}.bin", and the slug of such a name (any name ending in ".bin"
  // is one), or nothing.
  static std::string catalog_name(std::string_view slug);
  static std::optional<std::string_view> parse_catalog_name(std::string_view name);
  // The same from the namespace's slug.
  static std::string catalog_path_of_slug(std::string_view slug);
  // The link of `file_id` in the folder of the namespace with this slug, relative to the root.
  static std::string link_path_of_slug(std::string_view slug, std::uint32_t file_id);
  // The folder's own bookkeeping at the root (lock file, journal, link ledger, unlisted mark):
  // never served, never reported, never removed.
  static bool is_bookkeeping(std::string_view name);
  // A root file a bake publishes and verify reads itself: manifest.json or the boot pack.
  static bool is_root_file(std::string_view name);
  // A generation index's file name: 32 lower-case hex digits, then ".json".
  static bool is_generation_index(std::string_view name);

  // True when `relative` lies below the shards folder (or the catalog folder).
  static bool in_shards(std::string_view relative);
  static bool in_catalogs(std::string_view relative);
  static bool in_generations(std::string_view relative);

  // The files published together at the end of a bake.
  enum class Published { BootPack, Catalog, LinkLedger, History, Manifest };
  // The order in which a publication renames them into place and the upload list names them,
  // whatever order they were staged in: what the manifest reaches before the manifest, so that a
  // reader who sees a new manifest.json finds the files it names (files of one kind keep their
  // staging order). The history names the new generation, whose index exists already.
  static constexpr std::array<Published, 5> kPublicationOrder = {
      Published::BootPack, Published::Catalog, Published::LinkLedger, Published::History,
      Published::Manifest};
  // The error about creating or publishing one of them (`relative` to the root): boot.qfa's as
  // an archive write, a catalog's as "create catalog", the others' as "write".
  ToolError publish_error(Published kind, std::string_view relative, const IoError& e) const;

 private:
  static bool parse_lower_hex(std::string_view hex, std::span<std::uint8_t> out);
  std::filesystem::path root_;
};

// The files a run keeps beside a final file while it works: `.{final}.tmp-{pid}-{n}` for a
// temporary holding new contents, `.{final}.bak-{pid}-{n}` for a hard link holding the previous
// contents while a set of files is published. `n` counts up within the process.
std::string temp_name(std::string_view final_name);
std::string backup_name(std::string_view final_name);

// What a temporary or backup name says: its kind and the final name it stands beside (the
// process id and count are not kept).
struct SideName {
  enum class Kind { Temp, Backup };
  Kind kind;
  std::string_view final_name;
  friend bool operator==(const SideName&, const SideName&) = default;
};
// The parts of a name (without folder) of the form above, or nothing.
std::optional<SideName> parse_side_name(std::string_view name);
// True when `name` has that form. Under the output folder's lock, such a file is a leftover of a
// run that was killed.
inline bool is_leftover_name(std::string_view name) {
  return parse_side_name(name).has_value();
}

}  // namespace pak
