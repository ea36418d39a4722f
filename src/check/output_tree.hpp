// One walk over an output folder that sorts every entry into reached, unreached (made by a bake or
// not) and missing against what the published root files reach (expected_folder.hpp), telling
// names apart with the layout's parsers (store/output_layout.hpp). Shared by verify and prune.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/expected_folder.hpp"
#include "common/fs.hpp"
#include "common/io_error.hpp"
#include "common/result.hpp"
#include "manifest/catalog.hpp"
#include "manifest/manifest_reader.hpp"

namespace pak {

// A path as verify and prune list it, one per line: as it is, or in quoted form (see quote) when it
// is empty or holds a space, a quote, a backslash or any byte that is not printable ASCII, so that
// no name can make a line of its own or read as another path.
std::string listed_path(std::string_view path);

// The path of a shard relative to the folder, from its table key.
std::string shard_path(std::uint32_t version, const ShardTable::Key& key);

// What the walk tells its visitor. Paths are relative to the folder, '/'-separated.
class OutputVisitor {
 public:
  virtual ~OutputVisitor() = default;
  // A folder the walk is about to read (the root is "").
  virtual void folder(const std::string& rel, const struct stat& st) = 0;
  // A shard the manifest or a catalog reaches, met at `name` in the folder open at `dir`.
  virtual void shard(int dir, const char* name, const std::string& rel,
                     const ShardTable::Slot& expected) = 0;
  // A link of the links tree that a catalog reaches.
  virtual void link(int dir, const char* name, const std::string& rel,
                    const std::string& expected_target) = 0;
  // An entry nothing reaches. `bake_made`: a name a bake makes at that place (or a leftover);
  // `is_dir` entries are reported after their contents, with `removable` telling whether every
  // entry below was bake-made.
  struct Unreached {
    std::string rel;
    bool bake_made = false;
    bool leftover = false;
    bool is_dir = false;
    bool is_link = false;
    bool removable = false;  // folders: everything below is bake-made
    std::uint64_t size = 0;  // regular files made by a bake
    // A folder below shards/ that nothing reaches, met after kMaxUnreachedFolders others: not
    // opened, so neither bake-made nor removable.
    bool not_looked_into = false;
  };
  virtual void unreached(int dir, const char* name, const Unreached& u) = 0;
  // A reached folder that is a link: its target and whether, read as text, it stays inside.
  // Returning true has the walk follow it (only when inside).
  virtual bool folder_link(const std::string& rel, const std::string& target, bool inside) = 0;
  // A folder that could not be read.
  virtual void walk_error(const std::string& rel, const IoError& e) = 0;
};

// How many folders below shards/ that nothing reaches, other than prefix folders, the walk looks
// into: the link folders of namespaces that earlier bakes made and the current one no longer
// lists. A bake makes one per namespace of its input, a handful; past this bound the rest are
// reported by name without being opened.
inline constexpr std::uint64_t kMaxUnreachedFolders = 4096;

// Walks the whole folder once, each folder's entries in name order, and calls the visitor for
// every entry; never follows a link except where folder_link allows it.
void walk_output(const DirFd& root, ExpectedFolder& expected, OutputVisitor& visitor);

// Resolves a link's target as text: `link_rel` is the link's path relative to the folder. Returns
// the target's path relative to the folder, or nothing when the target is absolute or climbs out
// of the folder.
std::optional<std::string> resolve_inside(const std::string& link_rel, std::string_view target);

}  // namespace pak
