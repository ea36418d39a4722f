// A bake of a generated world served by a real nginx and read back the way a game client reads it:
// manifest, templates, every catalog, every file by content address and by link, the boot pack,
// each compared with the input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "bake/input.hpp"
#include "dat/namespace.hpp"
#include "manifest/catalog_reader.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest_reader.hpp"
#include "store/generations.hpp"
#include "support/http_client.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;

// Replaces every "{name}" in `tmpl` by its value.
std::string expand(std::string tmpl, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values)
    for (auto at = tmpl.find("{" + name + "}"); at != std::string::npos;
         at = tmpl.find("{" + name + "}"))
      tmpl.replace(at, name.size() + 2, value);
  return tmpl;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string as_text(std::span<const std::uint8_t> b) {
  return std::string(b.begin(), b.end());
}

class Serve : public testing::Test {
 protected:
  void SetUp() override {
    if (test::NginxServer::find_program().empty())
      GTEST_SKIP() << "nginx is not installed (Debian package nginx-light): no web server to "
                      "serve the bake";
    const char* build = std::getenv("PAK_BINARY_DIR");
    work_ = fs::path(build ? build : PAK_BINARY_DIR) / "tests/serve/work" /
            testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(work_);
    fs::create_directories(work_ / "site");
    auto gen = test::run_process({test::built_program("tools/worldgen/pak-worldgen"), "--preset",
                                  "demo", "--output", (work_ / "world").string()});
    ASSERT_EQ(gen.status, 0) << gen.err;
    options_.eor_portal = work_ / "world/client_portal.dat";
    options_.eor_cell = work_ / "world/client_cell_1.dat";
    options_.eor_local = work_ / "world/client_local_English.dat";
    load_input();
  }

  void TearDown() override {
    // The server is stopped by its pid whatever happened in the test body.
    if (server_) server_->stop();
    server_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  void bake(const std::string& name, const char* version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {test::built_program("src/cli/pak-slicer"),
                                     "--eor-portal",
                                     options_.eor_portal->string(),
                                     "--eor-cell",
                                     options_.eor_cell->string(),
                                     "--eor-local",
                                     options_.eor_local->string(),
                                     "--output",
                                     (work_ / "site" / name).string(),
                                     "--manifest-version",
                                     version};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = test::run_process(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Loads the input bundle the next bake reads.
  void load_input() {
    auto input = read_input_bundle(options_);
    ASSERT_TRUE(input.has_value()) << input.error().render();
    input_ = std::move(input->bundle);
  }

  void serve() {
    auto s = test::NginxServer::start(work_ / "site", work_ / "nginx");
    ASSERT_TRUE(s.has_value()) << s.error();
    server_.emplace(std::move(*s));
  }

  // GET below the served folder; a failed request fails the test. Bounded: every request has
  // its own time limit, and the whole client run stops after two minutes.
  std::string fetch(const std::string& path) {
    if (std::chrono::steady_clock::now() - started_ > std::chrono::minutes(2)) {
      ADD_FAILURE() << "the client ran out of time at " << path;
      return {};
    }
    auto r = http_.get(server_->url(path));
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    ++requests_;
    return r.body;
  }

  // Reads the served schema-2 bake in `site` as a game client does and compares every file with
  // the input.
  void read_whole_v2(const std::string& site) {
    auto manifest = parse_manifest_json(fetch(site + "/manifest.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    ASSERT_EQ(manifest->version, 2u);
    // The reader has checked the templates are the bake's; the client expands them as written.
    const std::string shard_template(kShardUrlTemplate), catalog_template(kCatalogUrlTemplate);

    // The input's files per label.
    std::map<std::string, std::map<std::uint32_t, std::span<const std::uint8_t>>> expected;
    for (const auto& item : input_.items())
      expected[std::string(input_.label(item.ns).as_str())][item.file_id] = item.bytes;
    std::vector<std::string> labels;
    for (const auto& [label, files] : expected) labels.push_back(label);
    EXPECT_EQ(manifest->namespaces, labels);

    Sha256 sha;
    std::size_t files = 0;
    for (const std::string& label : manifest->namespaces) {
      const std::string slug = namespace_slug(label);
      const std::string catalog_bytes =
          fetch(site + "/" + expand(catalog_template, {{"namespace_slug", slug}}));
      auto catalog = decode_catalog(std::span(
          reinterpret_cast<const std::uint8_t*>(catalog_bytes.data()), catalog_bytes.size()));
      ASSERT_TRUE(catalog.has_value()) << label << ": " << catalog.error().message;
      const auto& want = expected.at(label);
      ASSERT_EQ(catalog->entries.size(), want.size()) << label;
      for (const CatalogEntry& e : catalog->entries) {
        ASSERT_TRUE(want.contains(e.file_id)) << label << fmt::format(" 0x{:08X}", e.file_id);
        const std::string input = as_text(want.at(e.file_id));
        const std::string hex = hex_encode_16(e.digest_prefix);
        const std::string by_address =
            fetch(site + "/" +
                  expand(shard_template, {{"sha256", hex}, {"sha256_prefix2", hex.substr(0, 2)}}));
        const std::string by_link =
            fetch(site + fmt::format("/shards/{}/0x{:08X}.bin", slug, e.file_id));
        EXPECT_EQ(by_address, input) << label << fmt::format(" 0x{:08X}", e.file_id);
        EXPECT_EQ(by_link, input) << label << fmt::format(" 0x{:08X}", e.file_id);
        EXPECT_EQ(e.size, input.size());
        EXPECT_EQ(hex_encode_16(digest_prefix(sha.digest(by_address))), hex);
        ++files;
        if (HasFailure()) return;  // one wrong file says enough; keep the log short
      }
    }
    EXPECT_EQ(files, input_.size());

    const std::string boot = fetch(site + "/" + manifest->boot_pack.url);
    EXPECT_EQ(boot.size(), manifest->boot_pack.size);
    EXPECT_EQ(sha256_hex(boot), manifest->boot_pack.sha256);
    EXPECT_EQ(boot, test::read_file(work_ / "site" / site / "boot.qfa"));
    // An address that is not there is a plain 404, not another file.
    EXPECT_EQ(http_.get(server_->url(site + "/shards/00/0.bin")).status, 404);
  }

  fs::path work_;
  PakSlicerOptions options_;
  BundleMap input_;
  std::optional<test::NginxServer> server_;
  test::HttpClient http_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::size_t requests_ = 0;
};

TEST_F(Serve, SchemaTwoClientReadsEveryFileByContentAddressAndByLink) {
  bake("v2", "2");
  serve();
  read_whole_v2("v2");
  RecordProperty("requests", static_cast<int>(requests_));
}

// A re-deploy: a patch changes one namespace, the bake runs again into the same folder with
// --changes, and only the listed paths are uploaded, in the listed order, to a served copy of the
// first deploy. A client then reads the whole patched world from that copy.
TEST_F(Serve, ReDeployUploadingOnlyTheChangesListServesThePatchedWorld) {
  bake("v2", "2", {"--changes", (work_ / "first.txt").string()});
  fs::copy(work_ / "site/v2", work_ / "site/served",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The patch: the portal namespace of another world, the other two unchanged.
  auto gen = test::run_process({test::built_program("tools/worldgen/pak-worldgen"), "--preset",
                                "demo", "--seed", "2", "--output", (work_ / "patch").string()});
  ASSERT_EQ(gen.status, 0) << gen.err;
  options_.eor_portal = work_ / "patch/client_portal.dat";
  load_input();
  bake("v2", "2", {"--changes", (work_ / "changes.txt").string()});

  // The upload: each listed path copied over (a link as a link), folders made as needed.
  const auto listed = lines_of(work_ / "changes.txt");
  ASSERT_FALSE(listed.empty());
  EXPECT_LT(listed.size(), lines_of(work_ / "first.txt").size());  // a patch, not a new world
  for (const auto& path : listed) {
    ASSERT_FALSE(path.empty() || path.starts_with("/") || path.find("..") != std::string::npos)
        << path;
    const fs::path from = work_ / "site/v2" / path, to = work_ / "site/served" / path;
    fs::create_directories(to.parent_path());
    fs::remove(to);
    fs::copy(from, to, fs::copy_options::copy_symlinks);
  }
  serve();
  read_whole_v2("served");
  RecordProperty("uploaded", static_cast<int>(listed.size()));
}

// A player keeps reading the generation it opened while deploys go on, each done as the README
// does it: bake with an upload list, the copy (the served folder) updated in the list's order,
// then pruned with the folder's own `prune --dry-run` list, then the folder pruned, all with the
// default retention. The player read manifest.json at the start and finds everything else of
// generation 1 from it: its index (named by the manifest's digest), the catalogs and the boot
// pack by the index, every file by content address. One deploy later every one of those paths
// still serves the same bytes; three deploys later generation 1's index is gone, and so is every
// file that only generation 1 reached, from the folder and from the copy.
TEST_F(Serve, APlayerOfGenerationOneReadsItThroughDeploysUntilItIsForgotten) {
  const fs::path out = work_ / "out", served = work_ / "site/served";
  int deploys = 0;
  const auto deploy = [&](const fs::path& world) {
    SCOPED_TRACE(world.string());
    const auto list = work_ / "up.lst";
    auto r =
        test::run_process({test::built_program("src/cli/pak-slicer"), "--eor-portal",
                           (world / "client_portal.dat").string(), "--eor-cell",
                           (world / "client_cell_1.dat").string(), "--eor-local",
                           (world / "client_local_English.dat").string(), "--output", out.string(),
                           "--changes", list.string()},
                          {{"SOURCE_DATE_EPOCH", std::to_string(1700000000 + 3600 * deploys++)}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& path : lines_of(list)) {
      const fs::path from = out / path, to = served / path;
      fs::create_directories(to.parent_path());
      fs::remove(to);
      fs::copy(from, to, fs::copy_options::copy_symlinks);
    }
    auto gone = test::run_process(
        {test::built_program("src/cli/pak-slicer"), "prune", out.string(), "--dry-run"});
    ASSERT_EQ(gone.status, 0) << gone.err;
    std::istringstream lines(gone.out);
    for (std::string path; std::getline(lines, path) && !path.starts_with("prune: ");)
      fs::remove_all(served / path);
    auto pruned =
        test::run_process({test::built_program("src/cli/pak-slicer"), "prune", out.string()});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
  };
  const auto world = [&](const std::string& name, std::vector<std::string> flags) {
    std::vector<std::string> args = {test::built_program("tools/worldgen/pak-worldgen"), "--preset",
                                     "demo", "--output", (work_ / name).string()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = test::run_process(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return work_ / name;
  };
  deploy(work_ / "world");
  serve();

  // The player's view of generation 1, every path with the bytes it read.
  std::map<std::string, std::string> view;
  const std::string manifest = fetch("served/manifest.json");
  const auto index_path = "generations/" + sha256_hex(manifest).substr(0, 32) + ".json";
  view[index_path] = fetch("served/" + index_path);
  auto index = parse_generation_index(view[index_path]);
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(index->generation, 1u);
  Sha256 sha;
  for (const StoredCopy* c : {&index->manifest, &index->boot_pack}) {
    view[c->path] = fetch("served/" + c->path);
    EXPECT_EQ(sha256_hex(view[c->path]), c->sha256) << c->path;
  }
  EXPECT_EQ(view[index->manifest.path], manifest);
  for (const auto& c : index->catalogs) {
    const std::string bytes = fetch("served/" + c.file.path);
    view[c.file.path] = bytes;
    auto catalog = decode_catalog(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(catalog.has_value()) << c.label;
    for (const auto& e : catalog->entries) {
      const std::string hex = hex_encode_16(e.digest_prefix);
      const std::string path = "shards/" + hex.substr(0, 2) + "/" + hex + ".bin";
      if (!view.contains(path)) view[path] = fetch("served/" + path);
    }
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(view.size(), input_.size() / 2);

  // One deploy (a content update), pruned as the README says: generation 1 reads on.
  deploy(world("patched", {"--patch", "1"}));
  for (const auto& [path, bytes] : view) {
    auto r = http_.get(server_->url("served/" + path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.body == bytes) << path;
    if (HasFailure()) return;
  }

  // Three more deploys: generation 1 falls out of the default retention.
  deploy(world("seed-2", {"--seed", "2"}));
  deploy(world("seed-3", {"--seed", "3"}));
  deploy(world("seed-2-patched", {"--seed", "2", "--patch", "1"}));
  EXPECT_EQ(http_.get(server_->url("served/" + index_path)).status, 404);
  // What the generations still held reach, read from their indexes on the disk.
  std::set<std::string> reached;
  auto history = parse_generation_history(test::read_file(out / "generations.json"));
  ASSERT_TRUE(history.has_value()) << history.error();
  for (const auto& g : history->generations) {
    if (!fs::exists(out / g.index)) continue;
    reached.insert(g.index);
    auto held = parse_generation_index(test::read_file(out / g.index));
    ASSERT_TRUE(held.has_value()) << g.index;
    reached.insert({held->manifest.path, held->boot_pack.path});
    for (const auto& c : held->catalogs) {
      reached.insert(c.file.path);
      const std::string bytes = test::read_file(out / c.file.path);
      auto catalog = decode_catalog(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      ASSERT_TRUE(catalog.has_value());
      for (const auto& e : catalog->entries) {
        const std::string hex = hex_encode_16(e.digest_prefix);
        reached.insert("shards/" + hex.substr(0, 2) + "/" + hex + ".bin");
      }
    }
  }
  std::size_t only_first = 0;
  for (const auto& [path, bytes] : view) {
    if (reached.contains(path)) continue;
    ++only_first;
    EXPECT_FALSE(fs::exists(out / path)) << path;
    EXPECT_FALSE(fs::exists(served / path)) << path;
  }
  EXPECT_GT(only_first, 0u);
  RecordProperty("generation_1_files", static_cast<int>(view.size()));
  RecordProperty("only_generation_1", static_cast<int>(only_first));
}

TEST_F(Serve, SchemaOneClientReadsEveryListedShard) {
  bake("v1", "1");
  serve();
  const std::string json = fetch("v1/manifest.json");
  auto manifest = parse_manifest_json(json);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_EQ(manifest->version, 1u);
  // The listing is in key order, which for these labels is the bundle's (label, id) order.
  ASSERT_EQ(manifest->shards.size(), input_.size());
  std::size_t i = 0;
  for (const auto& item : input_.items()) {
    const ListedShard& s = manifest->shards[i++];
    EXPECT_EQ(s.size, item.bytes.size());
    const std::string body = fetch("v1/shards/" + sha256_hex(s.digest) + ".bin");
    EXPECT_EQ(body, as_text(item.bytes))
        << format_shard_key(input_.label(item.ns).as_str(), item.file_id);
    if (HasFailure()) return;
  }
  const std::string boot = fetch("v1/boot.qfa");
  EXPECT_EQ(sha256_hex(boot), manifest->boot_pack.sha256);
  EXPECT_EQ(boot.size(), manifest->boot_pack.size);
}

}  // namespace
}  // namespace pak
