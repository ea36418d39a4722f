// Every path of an output folder (shards, prefix folders, links, catalogs, root files, the lock
// and the journal) and the wording of the errors about each file the bake publishes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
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
  // The folder of the schema-2 shards whose key starts with `first_byte`, relative to the root
  // ("shards/{p2}"); its own name alone is prefix_name.
  static std::string prefix_dir(std::uint8_t first_byte);
  static std::string prefix_name(std::uint8_t first_byte);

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
  // The same from the namespace's slug.
  static std::string catalog_path_of_slug(std::string_view slug);
  // The link of `file_id` in the folder of the namespace with this slug, relative to the root.
  static std::string link_path_of_slug(std::string_view slug, std::uint32_t file_id);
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
  std::filesystem::path root_;
};

}  // namespace pak
