// What each link folder held when a bake last published its root files. A link cannot change
// without its folder changing: creating, removing or renaming an entry sets the folder's change
// time, and nobody can set that time back. So a re-run that finds a link folder with the identity
// and change time recorded here, and the published catalog describing the same links as recorded,
// knows that every link of that catalog still stands with its target, and needs to look only at
// the links that differ from it. Anything that does not match (another folder, a later change, a
// catalog replaced or damaged, a ledger missing or damaged) leaves the folder to be checked link
// by link, as without a ledger.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"

namespace pak {

// The SHA-256 of the links `entries` describe: each entry's file id (4 bytes, little-endian)
// and digest prefix, in order. Sizes are left out: a link does not depend on them.
Sha256Digest link_set_digest(std::span<const CatalogEntry> entries);

class LinkLedger {
 public:
  struct Folder {
    std::string slug;
    std::uint64_t links = 0;  // how many entries the catalog holds
    Sha256Digest digest{};    // link_set_digest of those entries
    std::uint64_t dev = 0, ino = 0;
    timespec ctime{};
  };

  // The ledger text; an empty ledger when it is anything but what text() writes.
  static LinkLedger parse(std::string_view text);
  // Reads the ledger `name` at `root`: empty when it is missing, is no regular file, is larger
  // than any ledger a bake writes, or cannot be parsed. Never fails the run: without a ledger
  // every link is looked at.
  static LinkLedger read(const DirFd& root, const char* name);

  // The record of the folder with this slug, or nullptr.
  const Folder* find(std::string_view slug) const;
  // Records a folder as it stands (`st` from fstat of the folder) holding the links of `entries`;
  // not when its change time has no fraction of a second (a file system that keeps whole seconds).
  void add(std::string slug, std::span<const CatalogEntry> entries, const struct stat& st);
  bool empty() const { return folders_.empty(); }
  const std::vector<Folder>& folders() const { return folders_; }

  std::string text() const;

  // True when `st` is the recorded folder, unchanged since.
  static bool unchanged(const Folder& f, const struct stat& st);

 private:
  std::vector<Folder> folders_;
};

// Waits until the newest change time the ledger records lies at least `margin_ms` in the past.
// A folder's change time comes from the kernel's coarse clock, which moves once per tick: a
// change made within the tick of the last recorded one could get the same time. Once the clock
// has moved past it, every later change shows. Waits at most `margin_ms`.
void wait_past_recorded_changes(const LinkLedger& ledger, int margin_ms);

}  // namespace pak
