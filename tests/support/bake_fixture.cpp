// The small test world, the expected tree of its bake, and helpers that run the built command.
#include "support/bake_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "archive/qfa_writer.hpp"
#include "assets/landblock.hpp"
#include "common/fs.hpp"
#include "encode/asset_encoders.hpp"
#include "encode/dat_writer.hpp"
#include "manifest/digest.hpp"
#include "store/generations.hpp"
#include "store/output_layout.hpp"
#include "support/temp_dir.hpp"

namespace pak::test {

namespace fs = std::filesystem;

namespace {
// Copies the characters as raw bytes with no terminator, so text("abc") is three bytes and
// text("") is empty.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
}  // namespace

// Keys are (dat label, file id). The setup lists 0x01000001 as its part, that part's surfaces list
// 0x08000001, and the landblock info at 0xA9B4FFFE lists the setup as an object, so these entries
// reach one another by id; 0x02000099 and 0x12340001 are named by no entry here.
Files tiny_world() {
  Files f;
  SetupModel setup;
  setup.id = 0x02000001;
  setup.parts = {0x01000001};
  LandblockInfo info;
  info.num_cells = 0;
  info.objects.push_back(landblock::Stab{0x02000001, {}});
  f[{"eor/portal", 0x0E000002}] = text("abc");
  f[{"eor/portal", 0x0E000007}] = text("abc");  // same contents as 0x0E000002
  f[{"eor/portal", 0x02000001}] = encode_setup_model(setup);
  f[{"eor/portal", 0x01000001}] = encode_gfx_obj_surfaces(std::vector<std::uint32_t>{0x08000001});
  f[{"eor/portal", 0x08000001}] = encode_surface(Surface{0x1, {}, 0xFF00FF00, 0, 0, 0});
  f[{"eor/portal", 0x02000099}] = text("not near the spawn");
  f[{"eor/cell", 0xA9B4FFFE}] = encode_landblock_info(info);
  f[{"eor/cell", 0xA9B4FFFF}] = text("cell file");
  f[{"eor/cell", 0x12340001}] = text("far away");
  f[{"eor/local", 0x21000001}] = text("abc");  // same contents in another namespace
  f[{"eor/local", 0x00000000}] = {};           // an empty file
  return f;
}

// Writes one dat per label into `dir`, each holding only the files whose key carries that label;
// an entry whose label is not in the table goes into no dat.
void write_dats(const Files& files, const fs::path& dir) {
  const std::pair<const char*, const char*> dats[] = {{"eor/portal", "client_portal.dat"},
                                                      {"eor/cell", "client_cell_1.dat"},
                                                      {"eor/local", "client_local_English.dat"}};
  // Each dat gets its own master map id in table order: portal 7, cell 8, local 9.
  std::uint32_t iteration = 7;
  for (const auto& [label, name] : dats) {
    DatWriterOptions options;
    options.block_size = 64;
    options.header.master_map_id = iteration++;
    auto w = DatWriter::create(dir / name, options);
    ASSERT_TRUE(w.has_value()) << w.error().to_string();
    // The odd/even rule below means 0x0E000007 goes in compressed and 0x0E000002, with the same
    // bytes, goes in plain.
    for (const auto& [key, bytes] : files) {
      if (key.first != label) continue;
      // Store every other file in the retail compressed form.
      ASSERT_TRUE(w->add_file(key.second, bytes, key.second % 2 == 1).has_value());
    }
    // finish() comes after every add_file, so a dat is complete only once its loop has run.
    ASSERT_TRUE(w->finish().has_value());
  }
}

// The map is sorted by (label, id), so reversing it adds the files in descending key order.
void write_archive(const Files& files, const fs::path& path) {
  auto w = QfaStreamWriter::create(path);
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  // Reverse order: the bundle must come out sorted whatever the archive's order.
  for (auto it = files.rbegin(); it != files.rend(); ++it)
    ASSERT_TRUE(w->add(it->first.first, it->first.second, 0, it->second).has_value());
  // finish() is called on an rvalue, so the writer is not used after it.
  ASSERT_TRUE(std::move(*w).finish().has_value());
}

// The program's arguments are `wrap`, then the built program, then `args`, so another command can
// run the slicer; an empty `wrap` runs it directly.
ProcessResult run_slicer(const std::vector<std::string>& args, const std::vector<std::string>& wrap,
                         const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = wrap;
  argv.push_back(built_program("src/cli/pak-slicer"));
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, env);
}

// One line per entry: links as "path -> target", folders as "path/", anything else as "path:
// size". The link test comes first because is_directory follows links, and the iterator does not
// go into linked folders. Sorting makes the result independent of the directory iteration order.
std::vector<std::string> list_tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink())
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    else if (it->is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel + ": " + std::to_string(it->file_size()));
  }
  std::ranges::sort(out);
  return out;
}

// Full paths of every leftover temporary or backup, and of the journal, anywhere below `root`; an
// empty result means a run left nothing behind.
std::vector<std::string> temp_files(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto name = e.path().filename().string();
    if (is_leftover_name(name) || name == OutputLayout::kJournalName)
      out.push_back(e.path().string());
  }
  return out;
}

// Only a time written exactly as YYYY-MM-DDTHH:MM:SSZ is replaced by <time>, so manifests from
// different runs compare equal; a time in any other form stays as it is.
std::string masked_time(std::string json) {
  return std::regex_replace(json,
                            std::regex(R"("generated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")"),
                            "\"generated_at\": \"<time>\"");
}

namespace {

// The indexes below generations/ that parse, by path relative to the folder.
std::map<std::string, GenerationIndex> indexes_in(const fs::path& root) {
  std::map<std::string, GenerationIndex> out;
  const auto dir = root / OutputLayout::kGenerationsDir;
  // symlink_status keeps a link at generations/ from being followed: it yields no indexes.
  if (!fs::is_directory(fs::symlink_status(dir))) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // A file that does not parse as an index is skipped without a report.
    if (auto index = parse_generation_index(read_file(e.path())))
      out.emplace(e.path().lexically_relative(root).string(), std::move(*index));
  }
  return out;
}

}  // namespace

// Root-relative paths of every manifest, boot pack and catalog copy that any parsed index names. A
// copy shared by several generations appears once.
std::set<std::string> generation_copies(const fs::path& root) {
  std::set<std::string> copies;
  for (const auto& [path, index] : indexes_in(root)) {
    copies.insert({index.manifest.path, index.boot_pack.path});
    for (const auto& c : index.catalogs) copies.insert(c.file.path);
  }
  return copies;
}

// Maps each path to its contents, with the parts that change from run to run masked (lock, ledger,
// manifest time), so two runs' folders can be compared for equality.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The history and what its indexes name are left out.
  const auto copies = generation_copies(root);
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    const std::string generations(OutputLayout::kGenerationsDir);
    if (rel == OutputLayout::kHistoryName || rel == generations ||
        rel.starts_with(generations + "/") || copies.contains(rel))
      continue;
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel + "/"] = "";
    else if (!e.is_regular_file())  // a FIFO is never opened: that could wait forever
      out[rel] = "<not a regular file>";
    else if (rel == OutputLayout::kLockName)
      out[rel] = "<pid>";
    else if (rel == OutputLayout::kLinkLedgerName)  // folder identities and change times
      out[rel] = "<ledger>";
    else if (rel == OutputLayout::kManifestName)
      out[rel] = masked_time(read_file(e.path()));
    else
      out[rel] = read_file(e.path());
  }
  // A prefix folder that held only copies.
  std::erase_if(out, [&](const auto& kv) {
    const auto& [rel, contents] = kv;
    // Only folders below shards/ are candidates, and none are while no index names a copy, so an
    // empty shard folder in a folder without history stays in the snapshot.
    if (!rel.starts_with("shards/") || !rel.ends_with("/") || copies.empty()) return false;
    // Keys are sorted, so anything below "shards/ab/" would be the next key after it. If that key
    // is missing or lies elsewhere, such as "shards/cd/x.bin", nothing else is left in the folder
    // and the folder is dropped.
    const auto next = out.upper_bound(rel);
    return next == out.end() || !next->first.starts_with(rel);
  });
  return out;
}

// Returns one line per problem found, or an empty string when the history, its indexes and their
// copies agree.
std::string generation_problems(const fs::path& root) {
  std::string problems;
  auto fail = [&](const std::string& what) { problems += what + "\n"; };
  const auto history_path = root / OutputLayout::kHistoryName;
  if (!fs::exists(history_path)) return "no generations.json\n";
  auto history = parse_generation_history(read_file(history_path));
  if (!history) return "generations.json: " + history.error() + "\n";
  const auto manifest = read_file(root / OutputLayout::kManifestName);
  // The first listed generation is taken as the current one; the history has to list at least one.
  const auto& current = history->generations.front();
  if (current.manifest_sha256 != sha256_hex(manifest))
    fail("the current generation is not manifest.json");
  const auto indexes = indexes_in(root);
  // An empty `bytes` skips the comparison with the root file. Older generations pass "" and are
  // checked only against their index, and an empty root file is checked the same way.
  auto copy_holds = [&](const StoredCopy& c, const std::string& bytes, const std::string& what) {
    const auto p = root / c.path;
    if (!fs::is_regular_file(fs::symlink_status(p))) return fail(what + ": no copy " + c.path);
    const auto held = read_file(p);
    if (held.size() != c.size || sha256_hex(held) != c.sha256)
      fail(what + ": copy " + c.path + " is not what the index records");
    if (!bytes.empty() && held != bytes) fail(what + ": copy " + c.path + " is not the root file");
  };
  for (const auto& g : history->generations) {
    const auto it = indexes.find(g.index);
    if (it == indexes.end()) {
      // Only the current generation's index must exist; an older one without its index is passed
      // over.
      if (&g == &current) fail("the current generation's index " + g.index + " is missing");
      continue;
    }
    const auto& index = it->second;
    const bool is_current = &g == &current;
    const auto name = "generation " + std::to_string(g.generation);
    if (index.generation != g.generation || index.manifest.sha256 != g.manifest_sha256)
      fail(name + ": its index is another generation's");
    copy_holds(index.manifest, is_current ? manifest : "", name + " manifest");
    copy_holds(index.boot_pack, is_current ? read_file(root / OutputLayout::kBootPackName) : "",
               name + " boot pack");
    for (const auto& c : index.catalogs)
      copy_holds(c.file,
                 is_current ? read_file(root / OutputLayout::catalog_path_of_slug(c.slug)) : "",
                 name + " catalog " + c.label);
  }
  return problems;
}

// Copies are removed before generations/ because generation_copies finds them by reading the
// indexes stored there.
void drop_generations(const fs::path& root) {
  for (const auto& copy : generation_copies(root)) {
    fs::remove(root / copy);
    // A prefix folder that held only copies goes with them, as it never was there before.
    const auto folder = (root / copy).parent_path();
    if (fs::is_empty(folder)) fs::remove(folder);
  }
  fs::remove_all(root / OutputLayout::kGenerationsDir);
  fs::remove(root / OutputLayout::kHistoryName);
}

// File name of the index recording generation `n`, or "" when no index that parses has that
// number.
std::string generation_index_name(const fs::path& root, std::uint64_t n) {
  for (const auto& [path, index] : indexes_in(root))
    if (index.generation == n) return fs::path(path).filename().string();
  return "";
}

// Generation numbers in the order the history lists them; empty when the history is missing or
// does not parse.
std::vector<std::uint64_t> generation_numbers(const fs::path& root) {
  std::vector<std::uint64_t> out;
  const auto path = root / OutputLayout::kHistoryName;
  if (!fs::exists(path)) return out;
  auto history = parse_generation_history(read_file(path));
  if (!history) return out;
  for (const auto& g : history->generations) out.push_back(g.generation);
  return out;
}

// The shard path takes the first 32 hex characters of the SHA-256, with the first two as the
// folder: a hash starting "ab12" gives "shards/ab/ab12….bin".
std::string v2_shard(std::string_view contents) {
  const std::string hex = sha256_hex(contents).substr(0, 32);
  return "shards/" + hex.substr(0, 2) + "/" + hex + ".bin";
}

}  // namespace pak::test
