// A bake's generation: the standing publication adopted; new copies, index and history staged.
#include "bake/generation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "common/try.hpp"
#include "dat/namespace.hpp"
#include "manifest/catalog_reader.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest_reader.hpp"
#include "store/bounded_read.hpp"

namespace pak {

namespace {

using Problem = std::unexpected<std::string>;

// True when the index at `path` stands as a regular file (reached without following a link).
bool index_stands(const DirFd& root, const std::string& path) {
  const auto slash = path.rfind('/');
  auto dir = root.open_beneath(std::string_view(path).substr(0, slash));
  struct stat st;
  // AT_SYMLINK_NOFOLLOW inspects the last name itself, so a symbolic link there is not a regular
  // file and the index counts as gone.
  return dir && ::fstatat(dir->get(), path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode);
}

std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The published root files read back: manifest.json, each catalog it lists, boot.qfa, checked
// against one another (every catalog decodes, boot.qfa has the size and digest the manifest
// records).
struct Publication {
  Bytes manifest;
  ParsedManifest parsed;
  std::vector<std::pair<std::string, Bytes>> catalogs;  // label, bytes
  Bytes boot_pack;
};

// Parses manifest.json first. Any schema other than 2 is returned at once, with no catalogs or
// boot pack read or checked. For schema 2, every listed namespace's catalog must be readable under
// its slug name and must decode, and boot.qfa must match the recorded size and SHA-256. The first
// failure becomes a message prefixed with the file's relative path.
Result<Publication, std::string> read_publication(const DirFd& root, Bytes manifest) {
  Publication p;
  p.manifest = std::move(manifest);
  auto parsed = parse_manifest_json(as_text(p.manifest));
  if (!parsed) return Problem("manifest.json: " + parsed.error());
  p.parsed = std::move(*parsed);
  if (p.parsed.version != 2) return p;
  auto catalogs = root.open_beneath(OutputLayout::kCatalogDir);
  for (const auto& label : p.parsed.namespaces) {
    const auto relative = OutputLayout::catalog_path(label);
    // The catalog folder's error is reported only inside the loop, so a manifest that lists no
    // namespaces needs no catalog folder.
    if (!catalogs) return Problem(fmt::format("{}: {}", relative, catalogs.error().to_string()));
    const auto name = namespace_slug(label) + std::string(OutputLayout::kFileSuffix);
    auto bytes = read_catalog_at(catalogs->get(), name.c_str());
    if (!bytes)
      return Problem(fmt::format("{}: {}", relative,
                                 bytes.error().missing() ? "missing" : bytes.error().message));
    if (auto decoded = decode_catalog(*bytes); !decoded)
      return Problem(fmt::format("{}: {}", relative, decoded.error().message));
    p.catalogs.emplace_back(label, std::move(*bytes));
  }
  const std::string boot(OutputLayout::kBootPackName);
  // One byte more than recorded: a longer file is told from one of the right size.
  auto bytes = read_regular_file_at(root.get(), boot.c_str(), p.parsed.boot_pack.size + 1);
  if (!bytes)
    return Problem(
        fmt::format("{}: {}", boot, bytes.error().missing() ? "missing" : bytes.error().message));
  if (bytes->size() != p.parsed.boot_pack.size ||
      sha256_hex(std::span<const std::uint8_t>(*bytes)) != p.parsed.boot_pack.sha256)
    return Problem(fmt::format("{}: not the size and SHA-256 manifest.json records", boot));
  p.boot_pack = std::move(*bytes);
  return p;
}

// Stores one file by its contents and lists it when the copy of the folder may lack it.
ToolResult<StoredCopy> store_and_list(OutputFolder& out, std::span<const std::uint8_t> bytes,
                                      bool check_contents, const PublishedSet& published,
                                      ChangeList& changes) {
  // Listed when the store wrote something rather than keeping a standing copy, or when the
  // published set reports the copy's prefix shard as new. A kept copy in a known shard needs no
  // listing.
  auto copy = stored_copy_of(bytes);
  const auto outcome = PAK_TRY(out.store_copy(copy, bytes, nullptr, check_contents));
  if (outcome != StoreOutcome::Kept || published.new_shard(copy_prefix(copy)))
    PAK_CHECK(changes.add("", copy.path));
  return copy;
}

ToolResult<void> store_index_and_list(OutputFolder& out, const std::string& path,
                                      const GenerationIndex& index, const PublishedSet& published,
                                      ChangeList& changes) {
  const auto outcome = PAK_TRY(out.store_index(path, index.to_json()));
  if (outcome != StoreOutcome::Kept || published.new_index(path)) PAK_CHECK(changes.add("", path));
  return {};
}

}  // namespace

ToolResult<GenerationStart> start_generation(OutputFolder& out, bool check_contents,
                                             const PublishedSet& published, ChangeList& changes) {
  GenerationStart start;
  const DirFd& root = out.root();
  const auto& layout = out.layout();
  const auto warn = [&start](std::string text) { start.warnings.push_back(std::move(text)); };
  // A damaged history only warns; the generations then start over from an empty history.
  const auto folder = read_folder_history(root);
  if (folder.state == FolderHistory::State::Damaged)
    warn(fmt::format("{} cannot be read ({}): the history of generations starts again",
                     quote_path(layout.path(OutputLayout::kHistoryName)), folder.problem));
  // `largest` counts every recorded generation, even one whose index file is gone, so a new
  // generation never takes a recorded number. Only entries whose index still stands are carried in
  // `held`.
  for (const auto& g : folder.history.generations) {
    start.largest = std::max(start.largest, g.generation);
    if (index_stands(root, g.index)) start.held.push_back(g);
  }

  const std::string manifest_name(OutputLayout::kManifestName);
  auto json = read_regular_file_at(root.get(), manifest_name.c_str(), kMaxManifestBytes);
  // No manifest means nothing was published yet: there is nothing to adopt, and this is not a
  // warning.
  if (!json && json.error().missing()) return start;  // nothing published yet
  // Not adopting is only a warning. The bake goes on with the history it read, and the standing
  // publication is not added as a generation.
  const auto not_adopted = [&](const std::string& why) {
    warn(fmt::format("the publication in {} is not kept as a generation: {}",
                     quote_path(layout.root()), why));
    return start;
  };
  if (!json) return not_adopted(fmt::format("{}: {}", manifest_name, json.error().message));
  const auto manifest_sha256 = sha256_hex(std::span<const std::uint8_t>(*json));
  // A manifest whose SHA-256 the history already records was adopted or baked earlier, so it gets
  // no second generation.
  if (folder.history.find_manifest(manifest_sha256) != nullptr) return start;  // recorded
  auto publication = read_publication(root, std::move(*json));
  if (!publication) return not_adopted(publication.error());
  if (publication->parsed.version != 2) return start;  // schema 1 keeps no generations

  GenerationIndex index;
  // The adopted publication gets the next number and keeps the time stamp its own manifest
  // records.
  index.generation = start.largest + 1;
  index.published_at = publication->parsed.generated_at;
  index.manifest =
      PAK_TRY(store_and_list(out, publication->manifest, check_contents, published, changes));
  for (const auto& [label, bytes] : publication->catalogs)
    index.catalogs.push_back(
        CatalogCopy{label, namespace_slug(label),
                    PAK_TRY(store_and_list(out, bytes, check_contents, published, changes))});
  index.boot_pack =
      PAK_TRY(store_and_list(out, publication->boot_pack, check_contents, published, changes));
  const auto path = OutputLayout::generation_index_path(copy_prefix(index.manifest));
  PAK_CHECK(store_index_and_list(out, path, index, published, changes));
  // Put first in `held`, ahead of the generations read from the history, and `largest` moves to
  // its number, so the bake's own generation numbers one higher.
  start.held.insert(start.held.begin(), HistoryEntry{index.generation, index.published_at,
                                                     index.manifest.sha256, path});
  start.largest = index.generation;
  return start;
}

ToolResult<void> stage_generation(OutputFolder& out, RootFiles& root_files,
                                  const GenerationStart& start,
                                  const std::vector<std::string>& namespaces,
                                  const std::string& generated_at, bool check_contents,
                                  const PublishedSet& published, ChangeList& changes) {
  using enum OutputLayout::Published;
  // Stores the staged root files as copies and sorts them by kind. Catalogs are keyed by their
  // final relative path, so each namespace finds its own below.
  const auto copies = PAK_TRY(root_files.store_copies(check_contents));
  GenerationIndex index;
  std::map<std::string, StoredCopy, std::less<>> catalogs;  // by final path
  for (const auto& c : copies) {
    if (c.outcome != StoreOutcome::Kept || published.new_shard(copy_prefix(c.copy)))
      PAK_CHECK(changes.add("", c.copy.path));
    if (c.kind == Manifest) index.manifest = c.copy;
    if (c.kind == BootPack) index.boot_pack = c.copy;
    if (c.kind == Catalog) catalogs.emplace(c.relative, c.copy);
  }
  for (const auto& label : namespaces)
    index.catalogs.push_back(
        CatalogCopy{label, namespace_slug(label), catalogs.at(OutputLayout::catalog_path(label))});

  // The same manifest as a generation the folder holds is that generation again when its index
  // says so (same catalogs and boot pack); anything else is a new generation.
  const auto path = OutputLayout::generation_index_path(copy_prefix(index.manifest));
  // The index path comes from the manifest's prefix, so the same manifest always maps to the same
  // index path.
  const auto same =
      std::ranges::find(start.held, index.manifest.sha256, &HistoryEntry::manifest_sha256);
  index.generation = start.largest + 1;
  index.published_at = generated_at;
  // The number and time stamp of the held generation are reused only when the index standing at
  // `path` equals this one with them filled in. Otherwise this is generation largest + 1, and its
  // index replaces whatever stood at `path`.
  if (same != start.held.end()) {
    auto again = index;
    again.generation = same->generation;
    again.published_at = same->published_at;
    if (auto standing = read_generation_index(out.root(), path); standing && *standing == again)
      index = std::move(again);
  }
  PAK_CHECK(store_index_and_list(out, path, index, published, changes));

  GenerationHistory history;
  history.current = index.generation;
  history.generations.push_back(
      HistoryEntry{index.generation, index.published_at, index.manifest.sha256, path});
  // The new entry comes first. A held entry with the same index path is dropped, since that index
  // has just been rewritten.
  for (const auto& g : start.held)
    if (g.index != path) history.generations.push_back(g);
  // The history is handed to the root files as staged bytes under its name, not written here.
  return root_files.stage_bytes(History, std::string(OutputLayout::kHistoryName),
                                bytes_of(history.to_json()));
}

}  // namespace pak
