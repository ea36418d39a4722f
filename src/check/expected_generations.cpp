// The generations a folder holds, read from its history and indexes into what it should hold.
#include "check/expected_generations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "manifest/catalog_reader.hpp"
#include "store/bounded_read.hpp"
#include "store/journal_format.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

using Reach = ShardTable::Reach;

// Adds a file that a generation reaches; the nearest reach wins.
void add_reached(ShardTable& table, const DigestPrefix& prefix, std::uint64_t size, Reach reach) {
  // The table's insert returns an existing slot unchanged, so the size stays the one first given;
  // only the reach is settled here.
  bool inserted = false;
  auto& slot = table.insert(key_of(prefix), size, &inserted);
  // A new slot starts as Published (the Slot default), so it takes `reach` outright. An existing
  // slot only moves toward Published, since the enum orders Published < CurrentCopy < Older. For
  // example, a copy added first as CurrentCopy stays CurrentCopy when an older generation lists it
  // too.
  if (inserted || reach < slot.reach) slot.reach = reach;
}

// Reads an older generation's catalog copy; its entries, or why not.
Result<std::vector<CatalogEntry>, std::string> read_catalog_copy(const DirFd& root,
                                                                 const StoredCopy& copy) {
  // The copy's path is opened in two steps: its folder beneath the root, then the name after the
  // last slash inside that folder.
  const auto slash = copy.path.rfind('/');
  auto dir = root.open_beneath(std::string_view(copy.path).substr(0, slash));
  if (!dir) return std::unexpected(dir.error().to_string());
  auto bytes = read_catalog_at(dir->get(), copy.path.c_str() + slash + 1);
  // A missing copy is reported as plain "missing"; any other read error is reported by its own
  // message.
  if (!bytes)
    return std::unexpected(bytes.error().missing() ? std::string("missing")
                                                   : bytes.error().message);
  // Size and SHA-256 are checked against the index before decoding, so changed bytes are refused
  // even when they would still decode.
  if (bytes->size() != copy.size ||
      sha256_hex(std::span<const std::uint8_t>(*bytes)) != copy.sha256)
    return std::unexpected(std::string("not the size and SHA-256 its index records"));
  auto decoded = decode_catalog(*bytes);
  if (!decoded) return std::unexpected(decoded.error().message);
  return std::move(decoded->entries);
}

// Where the current generation's index differs from the published root files.
std::optional<std::string> differs_from_published(const GenerationIndex& index,
                                                  const ExpectedFolder& x) {
  // Returns only the first difference, checked in this order: boot pack, catalog count, then each
  // catalog by position (label first, then digest). The count is checked before the loop so that
  // `x.namespaces[i]` stays in range.
  if (index.boot_pack.sha256 != x.manifest.boot_pack.sha256 ||
      index.boot_pack.size != x.manifest.boot_pack.size)
    return std::string("its boot pack is not the one manifest.json names");
  if (index.catalogs.size() != x.namespaces.size())
    return fmt::format("it lists {} catalogs, manifest.json {}", index.catalogs.size(),
                       x.namespaces.size());
  for (std::size_t i = 0; i < index.catalogs.size(); ++i) {
    const auto& ns = x.namespaces[i];
    if (index.catalogs[i].label != ns.label)
      return fmt::format("it lists namespace {} where manifest.json lists {}",
                         quote(index.catalogs[i].label), quote(ns.label));
    // The digest is compared only when the published catalog was read, because `ns.sha256` is
    // filled only then.
    if (ns.catalog_ok && index.catalogs[i].file.sha256 != ns.sha256)
      return fmt::format("its catalog of {} is not the published {}", quote(ns.label),
                         OutputLayout::catalog_path_of_slug(ns.slug));
  }
  return std::nullopt;
}

}  // namespace

bool retained(const Retention& policy, const HistoryEntry& g, std::size_t position) {
  // Position 0 is the current generation, so even keep = 0 keeps it. With keep = 2, positions 0
  // and 1 are kept.
  if (position < std::max<std::uint64_t>(policy.keep, 1)) return true;
  if (!policy.younger_than) return false;
  const auto at = seconds_of_iso_8601(g.published_at);
  // A time that cannot be read is no reason to forget a generation early.
  if (!at) return true;
  // For example, with younger_than = 86400 and a generation published at T, a `now` of T + 3600
  // keeps it, while T + 90000 does not.
  return *at + *policy.younger_than > policy.now;
}

std::optional<std::uint64_t> seconds_of_iso_8601(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  // Parses exactly `n` decimal digits starting at `at`; any other character rejects the whole
  // time.
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
             s = num(17, 2);
  // A year of at least 1970 keeps the day count below non-negative. Seconds up to 60 let a leap
  // second through.
  if (!y || !mo || !d || !h || !mi || !s || *y < 1970 || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 ||
      *h > 23 || *mi > 59 || *s > 60)
    return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  const std::int64_t yy = static_cast<std::int64_t>(*y) - (*mo <= 2 ? 1 : 0);
  // Counting years from March puts the leap day at the end of a year. January and February
  // therefore belong to the year before.
  const std::int64_t era = yy / 400;
  const std::int64_t yoe = yy - era * 400;
  const std::int64_t m = static_cast<std::int64_t>(*mo);
  // Gives the day of the year from March 1. `(153*mp+2)/5` counts the days before month mp, where
  // March is mp = 0. For example, January gives mp = 10, which is 306 days.
  const std::int64_t doy =
      (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<std::int64_t>(*d) - 1;
  // The day within the 400-year era: 365 a year plus the leap days every 4 years, minus one every
  // 100 years. The 400-year rule is carried by `era`.
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 146097 days; 719468 is the offset that brings 1970-01-01 to 0. Worked through: yy =
  // 1969, era = 4, yoe = 369, doy = 306, doe = 134685 + 92 - 3 + 306 = 135080, and days = 584388 +
  // 135080 - 719468 = 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  // The year bound above keeps `days` non-negative, so the unsigned cast keeps its value.
  return static_cast<std::uint64_t>(days) * 86400 + *h * 3600 + *mi * 60 + *s;
}

ExpectedGenerations load_generations(
    const DirFd& root, ExpectedFolder& x,
    const std::function<bool(const HistoryEntry&, std::size_t)>& select,
    std::vector<GenerationProblem>& problems) {
  using Kind = GenerationProblem::Kind;
  ExpectedGenerations out;
  if (x.manifest.version != 2) return out;  // schema 1 keeps no generations
  const std::string history_name(OutputLayout::kHistoryName);
  const auto folder = read_folder_history(root);
  // Without generations.json the folder holds no generations, and has_history stays false.
  if (folder.state == FolderHistory::State::Missing) return out;
  out.has_history = true;
  // A damaged history is a single error about the current generation. No generation is added to
  // `x`.
  if (folder.state == FolderHistory::State::Damaged) {
    problems.push_back({Kind::BadHistory, true, history_name, folder.problem});
    return out;
  }
  const auto& history = folder.history;
  const std::string manifest_name(OutputLayout::kManifestName);
  // The published manifest.json is hashed as it stands now, to tie the history's current
  // generation to it.
  auto json = read_regular_file_at(root.get(), manifest_name.c_str(), kMaxManifestBytes);
  const std::string published =
      json ? sha256_hex(std::span<const std::uint8_t>(*json)) : std::string();
  // The history lists its generations newest first, so the first one is the current generation.
  const auto& current = history.generations.front();
  // This mismatch is recorded, but loading goes on.
  if (current.manifest_sha256 != published)
    problems.push_back({Kind::Missing, true, history_name,
                        fmt::format("its current generation {} is not the published "
                                    "manifest.json (SHA-256 {})",
                                    current.generation, published)});

  // Counts only generations whose index reads and agrees with the history, so `select` sees
  // positions among those held. For example, if g5, g4, g3 are listed and g4's index is gone, g3
  // is at position 1.
  std::size_t position = 0;
  for (const auto& entry : history.generations) {
    // `current` refers into the same vector, so comparing addresses picks out the first entry.
    const bool is_current = &entry == &current;
    auto index = read_generation_index(root, entry.index);
    // A missing index is an error only for the current generation. An older one is skipped and
    // takes no position.
    if (!index && index.error().missing) {
      if (is_current)
        problems.push_back(
            {Kind::Missing, true, entry.index,
             fmt::format("the index of the current generation {} is missing", entry.generation)});
      continue;  // an older one was forgotten by prune
    }
    // Other read failures are errors only for the current generation; for older ones they are
    // warnings.
    if (!index) {
      problems.push_back({Kind::BadHistory, is_current, entry.index, index.error().message});
      continue;
    }
    // The index must describe the same generation and the same manifest digest as its history
    // entry.
    if (index->generation != entry.generation || index->manifest.sha256 != entry.manifest_sha256) {
      problems.push_back(
          {Kind::BadHistory, is_current, entry.index,
           fmt::format("it describes generation {} of manifest {}, generations.json lists "
                       "generation {} of manifest {}",
                       index->generation, index->manifest.sha256, entry.generation,
                       entry.manifest_sha256)});
      continue;
    }
    // The position advances whether or not `select` takes the generation.
    if (!select(entry, position++)) continue;
    // Only a selected current generation is compared with the published root files.
    if (is_current)
      if (auto why = differs_from_published(*index, x))
        problems.push_back({Kind::Incomplete, true, entry.index, *why});
    const Reach reach = is_current ? Reach::CurrentCopy : Reach::Older;
    // The manifest, boot pack and catalog copies of a generation are stored as shards under their
    // copy prefixes.
    add_reached(x.shards, copy_prefix(index->manifest), index->manifest.size, reach);
    add_reached(x.shards, copy_prefix(index->boot_pack), index->boot_pack.size, reach);
    for (const auto& c : index->catalogs) {
      add_reached(x.shards, copy_prefix(c.file), c.file.size, reach);
      if (is_current) continue;  // the published catalogs reach its shards already
      // If an older copy cannot be read, the problem is recorded and the shards of that catalog
      // are left unmarked.
      auto entries = read_catalog_copy(root, c.file);
      if (!entries) {
        problems.push_back({Kind::Incomplete, false, c.file.path,
                            fmt::format("generation {}'s catalog of {}: {}", entry.generation,
                                        quote(c.label), entries.error())});
        continue;
      }
      x.shards.insert_each(
          *entries,
          [](const CatalogEntry& e) { return std::pair(key_of(e.digest_prefix), e.size); },
          [](const CatalogEntry&, ShardTable::Slot& slot, bool inserted) {
            // A new slot takes Older; an existing slot keeps the reach it already has.
            if (inserted || Reach::Older < slot.reach) slot.reach = Reach::Older;
          });
    }
    // Only selected generations are recorded. The walk keeps the names in x.generation_indexes, so
    // indexes of unselected generations are found unreached.
    out.index_names.insert(std::string(base_of(entry.index)));
    x.generation_indexes.insert(std::string(base_of(entry.index)));
    // `*index` is moved only after its last use above.
    out.loaded.push_back(LoadedGeneration{entry, std::move(*index)});
  }
  return out;
}

}  // namespace pak
