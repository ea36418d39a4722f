// The walk over an output folder that sorts each entry into reached, unreached and missing.
#include "check/output_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "common/text.hpp"
#include "dat/namespace.hpp"
#include "manifest/catalog_reader.hpp"
#include "manifest/digest.hpp"
#include "store/output_layout.hpp"

namespace pak {

std::string listed_path(std::string_view path) {
  const bool plain = !path.empty() && std::ranges::none_of(path, [](unsigned char c) {
    return c <= 0x20 || c == '"' || c == '\\' || c >= 0x7F;
  });
  return plain ? std::string(path) : quote(path);
}

std::string shard_path(std::uint32_t version, const ShardTable::Key& key) {
  if (version == 1) {
    OutputLayout::ShardName<32> name;
    OutputLayout::shard_name(key, name);
    return std::string(OutputLayout::kShardsDir) + "/" + name.data();
  }
  DigestPrefix prefix;
  std::copy_n(key.begin(), prefix.size(), prefix.begin());
  OutputLayout::ShardName<16> name;
  OutputLayout::shard_name(prefix, name);
  return OutputLayout::prefix_dir(prefix[0]) + "/" + name.data();
}

std::optional<std::string> resolve_inside(const std::string& link_rel, std::string_view target) {
  if (target.empty() || target.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  // Start from the folder holding the link.
  std::string_view base = link_rel;
  const auto slash = base.rfind('/');
  base = slash == std::string_view::npos ? std::string_view() : base.substr(0, slash);
  auto push = [&](std::string_view path) -> bool {
    while (!path.empty()) {
      const auto end = path.find('/');
      const auto part = path.substr(0, end);
      path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (parts.empty()) return false;  // above the folder's root
        parts.pop_back();
      } else {
        parts.emplace_back(part);
      }
    }
    return true;
  };
  if (!push(base) || !push(target)) return std::nullopt;
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

namespace {

// The digest prefix of a schema-2 shard's name in prefix folder `folder`: a shard lies in the
// folder named by its first two hex digits.
std::optional<DigestPrefix> v2_shard_in(std::string_view folder, std::string_view name) {
  auto prefix = OutputLayout::parse_shard_name<sizeof(DigestPrefix)>(name);
  // The name parsed as lower-case hex: its first two digits are the prefix folder's name.
  if (!prefix || name.substr(0, 2) != folder) return std::nullopt;
  return prefix;
}

std::string join(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

class Walker {
 public:
  Walker(const DirFd& root, ExpectedFolder& expected, OutputVisitor& visitor)
      : root_(root), x_(expected), v_(visitor) {
    // Every folder entry is looked up by name: a walk over many namespaces must not cost their
    // number per entry.
    by_slug_.reserve(x_.namespaces.size());
    for (auto& ns : x_.namespaces) by_slug_.emplace(ns.slug, &ns);
  }

  void run() {
    struct stat st;
    if (::fstat(root_.get(), &st) == 0) v_.folder("", st);
    auto entries = list_dir(root_.get());
    if (!entries) return v_.walk_error("", entries.error());
    for (const auto& e : *entries) {
      const std::string& name = e.name;
      if (OutputLayout::is_bookkeeping(name) || OutputLayout::is_root_file(name) ||
          name == OutputLayout::kHistoryName)
        continue;
      if (name == OutputLayout::kGenerationsDir && e.type == DT_DIR) {
        walk_generations();
        continue;
      }
      if (name == OutputLayout::kShardsDir || name == OutputLayout::kCatalogDir) {
        if (e.type == DT_LNK) {
          report_root_folder_link(name);
          continue;
        }
        if (e.type == DT_DIR) {
          if (name == OutputLayout::kShardsDir)
            walk_shards();
          else
            walk_catalog_folder(x_.manifest.version == 2);
          continue;
        }
      }
      unreached_entry(root_.get(), "", e, is_leftover_name(name) && e.type != DT_DIR);
    }
  }

 private:
  // Reports an entry nothing reaches without looking inside it.
  void unreached_entry(int dir, const std::string& rel, const DirEntry& e, bool bake_made,
                       bool leftover_known = false) {
    OutputVisitor::Unreached u;
    u.rel = join(rel, e.name);
    u.bake_made = bake_made;
    u.leftover = leftover_known || (bake_made && is_leftover_name(e.name));
    u.is_dir = e.type == DT_DIR;
    u.is_link = e.type == DT_LNK;
    // Only what a bake made may be removed and counted: a foreign file costs no read of its inode.
    if (e.type == DT_REG && u.bake_made) {
      struct stat st;
      if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        u.size = static_cast<std::uint64_t>(st.st_size);
    }
    v_.unreached(dir, e.name.c_str(), u);
  }

  void report_root_folder_link(const std::string& name) {
    char buf[4096];
    const ssize_t n = ::readlinkat(root_.get(), name.c_str(), buf, sizeof buf);
    const std::string target = n >= 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    (void)v_.folder_link(name, target, resolve_inside(name, target).has_value());
  }

  // Opens a reached folder below `dir`; a link there is followed only when the visitor agrees and
  // its target, read as text, stays inside. Not valid when there is nothing to walk.
  DirFd open_reached_folder(const DirFd& dir, const std::string& rel, const DirEntry& e) {
    if (e.type == DT_DIR) {
      auto sub = dir.open_beneath(e.name);
      if (!sub) v_.walk_error(rel, sub.error());
      return sub ? std::move(*sub) : DirFd();
    }
    char buf[4096];
    const ssize_t n = ::readlinkat(dir.get(), e.name.c_str(), buf, sizeof buf);
    if (n < 0) {
      v_.walk_error(rel, IoError::from_errno(errno));
      return {};
    }
    const std::string target(buf, static_cast<std::size_t>(n));
    const auto inside = resolve_inside(rel, target);
    if (!v_.folder_link(rel, target, inside.has_value()) || !inside) return {};
    // The target is opened from the root, none of its components a link.
    auto sub = root_.open_beneath(*inside);
    if (!sub) v_.walk_error(rel, sub.error());
    return sub ? std::move(*sub) : DirFd();
  }

  // A folder of files right below the root: `kept(name)` says whether a file is one the folder
  // reaches, `named_by_bake(name)` whether a bake makes files of that name (leftovers of an
  // interrupted run are bake-made too). A folder nothing reaches is reported whole.
  template <typename Kept, typename NamedByBake>
  void walk_flat_folder(std::string_view name, bool reached, Kept kept, NamedByBake named_by_bake) {
    const std::string rel(name);
    auto dir = root_.open_beneath(rel);
    if (!dir) return v_.walk_error(rel, dir.error());
    const int fd = dir->get();
    struct stat st;
    if (reached && ::fstat(fd, &st) == 0) v_.folder(rel, st);
    bool all_bake_made = true;
    if (auto entries = list_dir(fd); !entries) {
      v_.walk_error(rel, entries.error());
      all_bake_made = false;
    } else {
      for (const auto& e : *entries) {
        const bool is_file = e.type != DT_DIR;
        if (reached && is_file && kept(e.name)) continue;
        const bool bake_made = is_file && (named_by_bake(e.name) || is_leftover_name(e.name));
        all_bake_made &= bake_made;
        unreached_entry(fd, rel, e, bake_made);
      }
    }
    if (!reached) {
      OutputVisitor::Unreached u{rel, true, false, true, false, all_bake_made, 0, false};
      v_.unreached(root_.get(), rel.c_str(), u);
    }
  }

  void walk_catalog_folder(bool reached) {
    walk_flat_folder(
        OutputLayout::kCatalogDir, reached,
        [&](const std::string& name) {
          const auto slug = OutputLayout::parse_catalog_name(name);
          return slug && namespace_of(*slug) != nullptr;
        },
        [](const std::string& name) { return OutputLayout::parse_catalog_name(name).has_value(); });
  }

  void walk_generations() {
    walk_flat_folder(
        OutputLayout::kGenerationsDir, !x_.generation_indexes.empty(),
        [&](const std::string& name) { return x_.generation_indexes.contains(name); },
        [](const std::string& name) { return OutputLayout::is_generation_index(name); });
  }

  void walk_shards() {
    const std::string shards(OutputLayout::kShardsDir);
    auto dir = root_.open_beneath(shards);
    if (!dir) return v_.walk_error(shards, dir.error());
    const int fd = dir->get();
    struct stat st;
    if (::fstat(fd, &st) == 0) v_.folder(shards, st);
    auto entries = list_dir(fd);
    if (!entries) return v_.walk_error(shards, entries.error());
    const bool v2 = x_.manifest.version == 2;
    for (const auto& e : *entries) {
      const std::string rel = join(shards, e.name);
      if (e.type == DT_DIR || e.type == DT_LNK) {
        ExpectedNamespace* ns = v2 ? namespace_of(e.name) : nullptr;
        bool prefix_reached = false;
        if (const auto first = OutputLayout::parse_prefix_name(e.name); v2 && first)
          prefix_reached = x_.shards.has_first_byte(*first);
        if (ns != nullptr || prefix_reached) {
          if (const DirFd sub = open_reached_folder(*dir, rel, e); sub.valid())
            walk_subfolder(sub.get(), rel, e.name, ns, true);
          continue;
        }
        // Each folder looked into costs reading its inode and its entries; a folder that nothing
        // reaches is looked into only up to a bound, so that a million foreign folders cost
        // their names and not a million reads. Prefix folders are at most 256.
        if (e.type == DT_DIR && !OutputLayout::parse_prefix_name(e.name) &&
            ++unreached_folders_ > kMaxUnreachedFolders) {
          OutputVisitor::Unreached u{rel, false, false, true, false, false, 0, true};
          v_.unreached(fd, e.name.c_str(), u);
          continue;
        }
        if (e.type == DT_DIR) {
          auto sub = dir->open_beneath(e.name);
          if (!sub) {
            v_.walk_error(rel, sub.error());
            continue;
          }
          const bool all_bake_made = walk_subfolder(sub->get(), rel, e.name, nullptr, false);
          OutputVisitor::Unreached u{rel, true, false, true, false, all_bake_made, 0, false};
          v_.unreached(fd, e.name.c_str(), u);
          continue;
        }
        unreached_entry(fd, shards, e, false);  // a link where a folder would be
        continue;
      }
      if (const auto digest = OutputLayout::parse_shard_name<32>(e.name)) {
        ShardTable::Slot* slot = v2 ? nullptr : x_.shards.find(key_of(*digest));
        if (slot != nullptr) {
          slot->seen = true;
          v_.shard(fd, e.name.c_str(), rel, *slot);
        } else {
          unreached_entry(fd, shards, e, true);
        }
        continue;
      }
      unreached_entry(fd, shards, e, is_leftover_name(e.name));
    }
  }

  // A folder below shards/: a prefix folder, a link folder, or (a namespace whose slug is two
  // hex digits) both. Returns whether every entry in it was bake-made.
  bool walk_subfolder(int fd, const std::string& rel, const std::string& folder,
                      ExpectedNamespace* ns, bool reached) {
    struct stat st;
    if (reached && ::fstat(fd, &st) == 0) v_.folder(rel, st);
    auto entries = list_dir(fd);
    if (!entries) {
      v_.walk_error(rel, entries.error());
      return false;
    }
    const bool v2 = x_.manifest.version == 2;
    bool all_bake_made = true;
    // One path for every entry, its folder part written once.
    std::string path = rel + "/";
    const std::size_t folder_end = path.size();
    // The links come in the order of their file ids, as the catalog lists them: each is looked
    // for first right after the one before.
    std::size_t next_link = 0;
    // The shard of the entry after the one at hand, its table slot fetched from memory while
    // this one's file is read.
    struct Ahead {
      std::optional<DigestPrefix> prefix;
      std::uint64_t hash = 0;
    };
    const auto look_ahead = [&](std::size_t i) {
      Ahead a;
      const DirEntry& e = (*entries)[i];
      if (!v2 || e.type == DT_DIR) return a;
      a.prefix = v2_shard_in(folder, e.name);
      if (a.prefix) {
        a.hash = x_.shards.hash(key_of(*a.prefix));
        x_.shards.prefetch(a.hash);
      }
      return a;
    };
    Ahead ahead = entries->empty() ? Ahead() : look_ahead(0);
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const DirEntry& e = (*entries)[i];
      const Ahead here = ahead;
      // The names lie apart from the listing: the one looked at after the next is fetched too.
      if (i + 2 < entries->size()) __builtin_prefetch((*entries)[i + 2].name.data());
      if (i + 1 < entries->size()) ahead = look_ahead(i + 1);
      path.resize(folder_end);
      path += e.name;
      const bool is_dir = e.type == DT_DIR;
      if (const auto id = is_dir ? std::nullopt : OutputLayout::parse_link_name(e.name)) {
        if (ns != nullptr && ns->catalog_ok) {
          const auto& list = ns->entries;
          std::size_t at = next_link;
          if (at >= list.size() || list[at].file_id != *id)
            at = static_cast<std::size_t>(
                std::ranges::lower_bound(list, *id, {}, &CatalogEntry::file_id) - list.begin());
          if (at < list.size() && list[at].file_id == *id) {
            next_link = at + 1;
            ns->seen[at] = true;
            target_.point_at(list[at].digest_prefix);
            v_.link(fd, e.name.c_str(), path, target_.text());
            continue;
          }
        }
        // A namespace whose catalog could not be read reaches nothing, and removes nothing.
        if (ns != nullptr && !ns->catalog_ok) continue;
        unreached_entry(fd, rel, e, true);
        continue;
      }
      // Schema 2 parsed the name ahead.
      const auto prefix = is_dir ? std::nullopt : v2 ? here.prefix : v2_shard_in(folder, e.name);
      if (prefix) {
        ShardTable::Slot* slot = v2 ? x_.shards.find(key_of(*prefix), here.hash) : nullptr;
        if (slot != nullptr) {
          slot->seen = true;
          v_.shard(fd, e.name.c_str(), path, *slot);
        } else {
          unreached_entry(fd, rel, e, true);
        }
        continue;
      }
      const bool bake_made = !is_dir && is_leftover_name(e.name);
      all_bake_made &= bake_made;
      unreached_entry(fd, rel, e, bake_made);
    }
    return all_bake_made;
  }

  ExpectedNamespace* namespace_of(std::string_view slug) const {
    const auto it = by_slug_.find(slug);
    return it == by_slug_.end() ? nullptr : it->second;
  }

  const DirFd& root_;
  ExpectedFolder& x_;
  OutputVisitor& v_;
  std::unordered_map<std::string_view, ExpectedNamespace*> by_slug_;
  std::uint64_t unreached_folders_ = 0;
  OutputLayout::LinkTarget target_;  // the target the link at hand must have
};

}  // namespace

void walk_output(const DirFd& root, ExpectedFolder& expected, OutputVisitor& visitor) {
  Walker(root, expected, visitor).run();
}

}  // namespace pak
