// What the last publication of an output folder reached, read at the start of a run before
// anything changes: the upload list names what the new publication reaches beyond it, so that a
// copy holding the last publication ends up holding the new one, whatever runs failed or were
// killed in between.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"

namespace pak {

class OutputFolder;

class PublishedSet {
 public:
  // Nothing known: everything is new (a folder that never published).
  PublishedSet() = default;
  // Reads manifest.json and, for schema 2, the catalogs it lists, through the folder's root
  // descriptor (never following a link, each file within a bound of its own). What cannot be
  // read counts as not published: its files are listed again, which is never wrong. A folder
  // marked unlisted (an earlier list never written whole) counts as never published.
  static PublishedSet read(const OutputFolder& out);

  // True unless the last publication reached the shard named by `key` (a schema-2 digest prefix
  // or a schema-1 digest).
  bool new_shard(std::span<const std::uint8_t> key) const;
  // True unless the published catalog of `label` had file `id` at `prefix`.
  bool new_link(std::string_view label, std::uint32_t id, const DigestPrefix& prefix) const;
  // True unless `path` is the index of the last publication's generation, written by a run that
  // listed it.
  bool new_index(std::string_view path) const { return path != index_; }
  // The published catalog of `label` as read (ascending ids), or null when it was not read.
  const std::vector<CatalogEntry>* catalog(std::string_view label) const;

 private:
  std::uint32_t key_bytes_ = 0;     // 16 (schema 2), 32 (schema 1), 0 (nothing known)
  std::vector<std::uint8_t> keys_;  // sorted keys of key_bytes_ each
  std::map<std::string, std::vector<CatalogEntry>, std::less<>> catalogs_;  // ascending ids
  std::string index_;  // the last publication's generation index, when the history lists it
};

}  // namespace pak
