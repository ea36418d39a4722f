/*
 * Checks that namespace labels give distinct folder slugs, then writes two lookups from a record
 * map: one symbolic link per record under shards/{slug}/ and one catalog file per namespace under
 * manifest/. Both writers walk the RecordMap in its stored order and drive a Progress line sized
 * to the total record count. The catalog writer takes the map by value, moves each namespace's
 * entries into its catalog, and leaves every file under a temporary name from the publish set.
 */
#include "tool/links_catalogs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "manifest/digest.hpp"
#include "tool/progress.hpp"

namespace pak {

// Labels arrive in ascending byte order, so the map keeps the smaller label for each slug, and a
// collision message names that earlier label first.
ToolResult<void> check_namespace_slugs(const BundleMap& bundle) {
  std::map<std::string, std::string_view> first_label_of_slug;
  for (const auto& ns : bundle.labels()) {  // byte-wise ascending
    const auto label = ns.as_str();
    auto slug = namespace_slug(label);
    // Under shards/ such a slug would name that folder itself or its parent, not a folder of its
    // own.
    if (slug == "." || slug == "..")
      return std::unexpected(ToolError::validation(fmt::format(
          "namespace {} has the slug {}, which is not a folder name", quote(label), quote(slug))));
    auto [it, inserted] = first_label_of_slug.emplace(slug, label);
    if (!inserted)
      return std::unexpected(ToolError::validation(fmt::format(
          "namespaces {} and {} share the slug {}", quote(it->second), quote(label), quote(slug))));
  }
  return {};
}

ToolResult<void> write_convention_symlinks(const RecordMap& records,
                                           const std::filesystem::path& output) {
  const auto base = output / "shards";
  std::size_t total = 0;
  for (const auto& [label, entries] : records) total += entries.size();
  Progress progress("links", total, Progress::Rate::Files);
  bool rerun = false;  // whether the last link was already right: then read before creating
  for (const auto& [label, entries] : records) {
    const auto dir_path = base / namespace_slug(label);
    auto created = create_dir_all(dir_path);
    auto dir = created ? DirFd::open(dir_path) : std::unexpected(created.error());
    if (!dir)
      return std::unexpected(ToolError::validation(fmt::format(
          "create symlink ns dir {}: {}", quote_path(dir_path), dir.error().to_string())));
    // The 42-byte template is rewritten in place for each record: the hex of digest_prefix
    // overwrites the 32 zeros from offset 6, and its first two digits are copied into the xx
    // slots, so a prefix whose hex starts 1234 gives ../12/1234….bin.
    std::string target = "../xx/" + std::string(32, '0') + ".bin";
    char name[16];
    for (const auto& entry : entries) {
      hex_encode_to(entry.digest_prefix, target.data() + 6);
      target[3] = target[6];
      target[4] = target[7];
      // format_to_n adds no terminator; "0x", eight hex digits and ".bin" make 14 characters (id
      // 0x2B gives 0x0000002B.bin), so the zero goes at index 14.
      fmt::format_to_n(name, sizeof name, "0x{:08X}.bin", entry.file_id);
      name[14] = '\0';
      // The flag returned by one replace is passed into the next call, but only a successful call
      // updates it; the first failure ends the whole write.
      auto r = replace_symlink_at(*dir, name, target, rerun);
      if (r) rerun = *r;
      if (!r)
        return std::unexpected(ToolError::validation(fmt::format(
            "symlink {} -> {}: {}", quote_path(dir_path / name), target, r.error().to_string())));
      progress.tick(0);
    }
  }
  return {};
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(RecordMap records,
                                                              const std::filesystem::path& output,
                                                              PublishSet& publish) {
  const auto dir = output / "manifest";
  if (auto r = create_dir_all(dir); !r)
    return std::unexpected(ToolError::validation(
        fmt::format("create manifest dir {}: {}", quote_path(dir), r.error().to_string())));
  std::vector<std::string> labels;
  for (const auto& [label, entries] : records) labels.push_back(label);
  std::ranges::sort(labels);  // std::string compares as unsigned bytes

  std::size_t total = 0;
  for (const auto& [label, entries] : records) total += entries.size();
  Progress progress("catalogs", total, Progress::Rate::Files);
  for (auto& [label, entries] : records) {
    // Read before the move on the next line empties entries.
    const std::size_t files = entries.size();
    const NamespaceCatalog catalog(label, 0, std::move(entries));
    const auto path = dir / (namespace_slug(label) + ".bin");
    auto temp = publish.create_temp(path);
    if (!temp)
      return std::unexpected(ToolError::validation(
          fmt::format("create catalog {}: {}", quote_path(path), temp.error().to_string())));
    const auto written = close_after_write(temp->first, catalog.write_to(temp->first));
    if (!written)
      return std::unexpected(ToolError::validation(
          fmt::format("write catalog {}: {}", quote_path(path), written.error().to_string())));
    progress.tick(0, files);
  }
  return labels;
}

}  // namespace pak
