// The built command baking small DAT and archive inputs: the whole output tree, the status
// lines, and the errors of the load and write steps.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include "archive/qfa_reader.hpp"
#include "assets/landblock.hpp"
#include "dat/namespace.hpp"
#include "encode/asset_encoders.hpp"
#include "encode/dat_writer.hpp"
#include "encode/qfa_image.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "store/output_layout.hpp"
#include "support/bake_fixture.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

namespace fs = std::filesystem;
using test::Files;

const std::vector<std::string> kBootCovers = {"eor/cell:0xA9B4FFFE",   "eor/cell:0xA9B4FFFF",
                                              "eor/portal:0x01000001", "eor/portal:0x02000001",
                                              "eor/portal:0x08000001", "eor/portal:0x0E000002",
                                              "eor/portal:0x0E000007"};

std::string slug(const std::string& label) {
  std::string s = label;
  std::ranges::replace(s, '/', '-');
  return s;
}

std::string masked(std::string json) {
  return test::masked_time(std::move(json));
}

std::string file_text(const fs::path& p) {
  return test::read_file(p);
}
std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// CRC-32 as zlib computes it (reflected polynomial 0xEDB88320, start and final complement),
// bit by bit.
std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
}

void put_leb128(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
  out.push_back(static_cast<char>(v));
}

// The bytes of a namespace catalog (flags 0) of `entries` (ascending ids), built here from the
// format rather than by the catalog writer: a 16-byte header, one record per entry (id delta and
// size as LEB128 around the digest prefix), the CRC-32 of all that, and the reversed magic.
std::string expected_catalog(const std::vector<CatalogEntry>& entries) {
  std::string out = "QFNS";
  out += std::string("\x01\x00\x00\x00", 4);
  put_le32(out, static_cast<std::uint32_t>(entries.size()));
  put_le32(out, 0);
  std::uint32_t previous = 0;
  for (const auto& e : entries) {
    put_leb128(out, e.file_id - previous);
    previous = e.file_id;
    out.append(e.digest_prefix.begin(), e.digest_prefix.end());
    put_leb128(out, e.size);
  }
  put_le32(out, crc32_of(out));
  return out + "SNFQ";
}

// The archive's files in stored order, as "label:0xID" keys, checked against the fixture bytes.
std::vector<std::string> boot_keys(const fs::path& boot, const Files& files) {
  std::vector<std::string> keys;
  auto reader = QfaReader::open(boot);
  EXPECT_TRUE(reader.has_value());
  if (!reader) return keys;
  auto done = reader->load_all([&](const QfaEntry& e, const ResourceNamespace& ns, Bytes&& data) {
    EXPECT_EQ(data, files.at({std::string(ns.as_str()), e.file_id}));
    keys.push_back(format_shard_key(ns.as_str(), e.file_id));
    return DatResult<void>{};
  });
  EXPECT_TRUE(done.has_value());
  return keys;
}

struct Bake : testing::Test {
  test::TempDir dir;
  Files files = test::tiny_world();
  fs::path out() const { return dir / "out"; }
  std::vector<std::string> dat_args() const {
    return {"--eor-portal", (dir / "client_portal.dat").string(),
            "--eor-cell",   (dir / "client_cell_1.dat").string(),
            "--eor-local",  (dir / "client_local_English.dat").string(),
            "--output",     out().string()};
  }
  void SetUp() override { test::write_dats(files, dir.path()); }
};

TEST_F(Bake, V2FromDatsWritesTheWholeTree) {
  auto r = test::run_slicer(dat_args());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Expected tree, computed from the fixture.
  // The lock file holds the process id of the run that took it last, and a newline.
  std::set<std::string> tree = {
      "boot.qfa: " + std::to_string(fs::file_size(out() / "boot.qfa")), "manifest/", "shards/",
      "manifest.json: " + std::to_string(fs::file_size(out() / "manifest.json")),
      ".pak-slicer.lock: " + std::to_string(fs::file_size(out() / ".pak-slicer.lock")),
      // What each link folder held, for the next run (its own tests are below).
      ".pak-slicer.links: " + std::to_string(fs::file_size(out() / ".pak-slicer.links"))};
  // Each root file's bytes are stored by their contents too, like a shard; the index names
  // them as "sha256", "size" and "path" members.
  const auto stored_copy = [&](const std::string& bytes) {
    const auto digest = sha256_hex(std::string_view(bytes));
    const auto h = digest.substr(0, 32);
    const auto path = "shards/" + h.substr(0, 2) + "/" + h + ".bin";
    tree.insert("shards/" + h.substr(0, 2) + "/");
    tree.insert(path + ": " + std::to_string(bytes.size()));
    EXPECT_EQ(file_text(out() / path), bytes) << path;
    return fmt::format(R"("sha256":"{}","size":{},"path":"{}")", digest, bytes.size(), path);
  };
  std::map<std::string, std::vector<CatalogEntry>> records;
  std::set<std::string> contents;
  Sha256 sha;
  for (const auto& [key, bytes] : files) {
    const auto prefix = digest_prefix(sha.digest(bytes));
    const auto h = hex_encode_16(prefix);
    const auto shard = "shards/" + h.substr(0, 2) + "/" + h + ".bin";
    tree.insert("shards/" + h.substr(0, 2) + "/");
    tree.insert(shard + ": " + std::to_string(bytes.size()));
    EXPECT_EQ(file_text(out() / shard), as_string(bytes)) << shard;
    contents.insert(h);
    tree.insert("shards/" + slug(key.first) + "/");
    tree.insert(fmt::format("shards/{}/0x{:08X}.bin -> ../{}/{}.bin", slug(key.first), key.second,
                            h.substr(0, 2), h));
    records[key.first].push_back(CatalogEntry{prefix, bytes.size(), key.second});
  }
  EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);  // the check value of this CRC-32
  std::string catalog_copies;
  for (const auto& [label, entries] : records) {
    const auto catalog_path = "manifest/" + slug(label) + ".bin";
    const auto catalog = expected_catalog(entries);
    tree.insert(catalog_path + ": " + std::to_string(catalog.size()));
    EXPECT_EQ(file_text(out() / catalog_path), catalog) << label;
    catalog_copies +=
        fmt::format(R"({}{{"namespace":"{}","slug":"{}",{}}})", catalog_copies.empty() ? "" : ",",
                    label, slug(label), stored_copy(catalog));
  }
  // The generation: its index, named by the manifest's digest, and the history naming it.
  const auto manifest = file_text(out() / "manifest.json");
  const auto manifest_sha256 = sha256_hex(std::string_view(manifest));
  const auto index_path = "generations/" + manifest_sha256.substr(0, 32) + ".json";
  std::smatch time;
  ASSERT_TRUE(std::regex_search(manifest, time, std::regex(R"re("generated_at": "([^"]+)")re")));
  const auto index = fmt::format(
      R"({{"format":"pak-slicer-generation","version":1,"generation":1,"published_at":"{}",)"
      R"("manifest":{{{}}},"boot_pack":{{{}}},"catalogs":[{}]}})",
      time[1].str(), stored_copy(manifest), stored_copy(file_text(out() / "boot.qfa")),
      catalog_copies);
  EXPECT_EQ(file_text(out() / index_path), index);
  const auto history = fmt::format(
      R"({{"format":"pak-slicer-generations","version":1,"current":1,"generations":[)"
      R"({{"generation":1,"published_at":"{}","manifest_sha256":"{}","index":"{}"}}]}})",
      time[1].str(), manifest_sha256, index_path);
  EXPECT_EQ(file_text(out() / "generations.json"), history);
  tree.insert({"generations/", index_path + ": " + std::to_string(index.size()),
               "generations.json: " + std::to_string(history.size())});
  const auto listed = test::list_tree(out());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), tree);
  EXPECT_EQ(boot_keys(out() / "boot.qfa", files), kBootCovers);

  const auto boot_bytes = file_text(out() / "boot.qfa");
  EXPECT_EQ(masked(file_text(out() / "manifest.json")),
            fmt::format(R"({{
  "version": 2,
  "generated_at": "<time>",
  "source": {{
    "portal_dat_iteration": 7,
    "cell_dat_iteration": 8,
    "local_dat_iteration": 9
  }},
  "boot_pack": {{
    "url": "boot.qfa",
    "size": {},
    "sha256": "{}"
  }},
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal"
  ],
  "shard_url_template": "shards/{{sha256_prefix2}}/{{sha256}}.bin",
  "catalog_url_template": "manifest/{{namespace_slug}}.bin"
}})",
                        boot_bytes.size(), sha256_hex(std::string_view(boot_bytes))));
  EXPECT_EQ(r.out, fmt::format("pak-slicer: starting (manifest v2)...\n"
                               "pak-slicer: done \u2014 manifest v2, {} unique shards, 7 boot "
                               "covers, manifest.json at \"{}/manifest.json\"\n",
                               contents.size(), out().string()));
  EXPECT_TRUE(test::temp_files(dir.path()).empty());

  // A second run into the same folder is the usual deploy: the same tree, shards and links
  // left exactly as they were (an upload tool comparing size and time sees nothing new).
  const auto abc = out() / "shards/ba/ba7816bf8f01cfea414140de5dae2223.bin";
  const auto link = out() / "shards/eor-portal/0x0E000002.bin";
  const timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, abc.c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  struct stat first;
  ASSERT_EQ(::stat(abc.c_str(), &first), 0);
  const auto before = test::snapshot(out());
  auto again = test::run_slicer(dat_args());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(test::snapshot(out()), before);
  struct stat second;
  ASSERT_EQ(::stat(abc.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_sec, 1000);
  ASSERT_EQ(::lstat(link.c_str(), &second), 0);
  EXPECT_EQ(second.st_mtim.tv_sec, 1000);
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

TEST_F(Bake, V1FromArchiveListsEveryFile) {
  test::write_archive(files, dir / "world.qfa");
  auto r = test::run_slicer({"--input", (dir / "world.qfa").string(), "--output", out().string(),
                             "--manifest-version", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("pak-slicer: starting (manifest v1)...\n"
                               "pak-slicer: done \u2014 manifest v1, {} unique shards, 7 boot "
                               "covers, manifest.json at \"{}/manifest.json\"\n",
                               files.size(), out().string()));
  std::set<std::string> tree = {
      "boot.qfa: " + std::to_string(fs::file_size(out() / "boot.qfa")), "shards/",
      "manifest.json: " + std::to_string(fs::file_size(out() / "manifest.json")),
      ".pak-slicer.lock: " + std::to_string(fs::file_size(out() / ".pak-slicer.lock"))};
  std::string shards_json;
  for (const auto& [key, bytes] : files) {
    const auto h = sha256_hex(std::span<const std::uint8_t>(bytes));
    tree.insert("shards/" + h + ".bin: " + std::to_string(bytes.size()));
    EXPECT_EQ(file_text(out() / ("shards/" + h + ".bin")), as_string(bytes));
  }
  const auto listed = test::list_tree(out());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), tree);
  EXPECT_EQ(boot_keys(out() / "boot.qfa", files), kBootCovers);

  // The document: covers in bundle order, one shard member per file in key order.
  const auto json = masked(file_text(out() / "manifest.json"));
  const auto boot_bytes = file_text(out() / "boot.qfa");
  std::string expected = fmt::format(R"({{
  "version": 1,
  "generated_at": "<time>",
  "source": {{
    "portal_dat_iteration": 0,
    "cell_dat_iteration": 0,
    "local_dat_iteration": 0
  }},
  "boot_pack": {{
    "url": "boot.qfa",
    "size": {},
    "sha256": "{}",
    "covers": [
)",
                                     boot_bytes.size(), sha256_hex(std::string_view(boot_bytes)));
  for (std::size_t i = 0; i < kBootCovers.size(); ++i)
    expected +=
        fmt::format("      \"{}\"{}\n", kBootCovers[i], i + 1 < kBootCovers.size() ? "," : "");
  expected += "    ]\n  },\n  \"shards\": {\n";
  std::size_t n = 0;
  for (const auto& [key, bytes] : files) {  // std::map order is the key order here
    const auto h = sha256_hex(std::span<const std::uint8_t>(bytes));
    expected += fmt::format(
        "    \"{}\": {{\n      \"sha256\": \"{}\",\n      \"size\": {},\n      \"url\": "
        "\"shards/{}.bin\"\n    }}{}\n",
        format_shard_key(key.first, key.second), h, bytes.size(), h, ++n < files.size() ? "," : "");
  }
  expected += "  }\n}";
  EXPECT_EQ(json, expected);
}

// Builds an archive holding the given labels, one small file each.
void archive_with_labels(const fs::path& path, const std::vector<std::string>& labels) {
  Files f;
  std::uint32_t id = 1;
  for (const auto& l : labels) f[{l, id++}] = Bytes{'x', static_cast<std::uint8_t>(id)};
  test::write_archive(f, path);
}

TEST_F(Bake, ErrorsReachTheUserAsOneLineWithStatusOne) {
  archive_with_labels(dir / "slugs.qfa", {"a/b", "a-b"});
  archive_with_labels(dir / "dots.qfa", {"..", "eor/portal"});
  test::write_file(dir / "plain", "x");
  const auto missing = (dir / "missing.dat").string();
  const auto o = out().string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--eor-portal", missing, "--output", o},
       fmt::format(
           R"x(Error: DatOpen("{0}", "Failed to open file at {0}: No such file or directory (os error 2)"))x",
           missing)},
      {{"--input", missing, "--output", o},
       fmt::format(
           R"x(Error: DatOpen("{0}", "Failed to open file at {0}: No such file or directory (os error 2)"))x",
           missing)},
      {{"--input", (dir / "slugs.qfa").string(), "--output", o},
       R"x(Error: Validation("namespaces \"a-b\" and \"a/b\" share the slug \"a-b\""))x"},
      {{"--input", (dir / "dots.qfa").string(), "--output", o},
       R"x(Error: Validation("namespace \"..\" has the slug \"..\", which is not a folder name"))x"},
      {{"--eor-portal", (dir / "client_portal.dat").string(), "--output", (dir / "plain").string()},
       fmt::format(R"x(Error: Validation("create output dir \"{}\": File exists (os error 17)"))x",
                   (dir / "plain").string())},
  };
  for (const auto& c : cases) {
    auto r = test::run_slicer(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "pak-slicer: starting (manifest v2)...\n");
  }
  // Schema 1 writes no slugs: the same labels bake fine.
  auto v1 = test::run_slicer({"--input", (dir / "slugs.qfa").string(), "--output",
                              (dir / "v1").string(), "--manifest-version", "1"});
  EXPECT_EQ(v1.status, 0) << v1.err;
}

TEST_F(Bake, UnreadableInputFilesNameTheFile) {
  // A directory entry whose stored size runs past the end of the file.
  DatWriterOptions options;
  options.block_size = 64;
  auto w = DatWriter::create(dir / "broken.dat", options);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_file(0x0E000002, Bytes{1, 2, 3}, false).has_value());
  w->add_entry(DatFileEntry{0, 0x06000FA1, 0x40, 1 << 20, 0, 0});
  ASSERT_TRUE(w->finish().has_value());
  auto r =
      test::run_slicer({"--eor-portal", (dir / "broken.dat").string(), "--output", out().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(R"(Error: Validation("read eor/portal/0x6000fa1: )")) << r.err;

  // An archive whose entry lies beyond the end of its file.
  test::write_archive(files, dir / "cut.qfa");
  fs::resize_file(dir / "cut.qfa", 40);
  auto cut = test::run_slicer({"--input", (dir / "cut.qfa").string(), "--output", out().string()});
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.err.starts_with("Error: DatOpen(")) << cut.err;
}

TEST_F(Bake, FailedRunsKeepThePublishedRootFilesAndLeaveNoTemporaryFiles) {
  ASSERT_EQ(test::run_slicer(dat_args()).status, 0);
  const auto before_manifest = file_text(out() / "manifest.json");
  const auto before_boot = file_text(out() / "boot.qfa");
  const auto before_catalog = file_text(out() / "manifest/eor-portal.bin");

  // A folder standing where a catalog goes fails late, before anything is renamed.
  fs::remove(out() / "manifest/eor-local.bin");
  fs::create_directory(out() / "manifest/eor-local.bin");
  auto r = test::run_slicer(dat_args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            fmt::format("Error: Validation(\"create catalog \\\"{}/manifest/eor-local.bin\\\": "
                        "Is a directory (os error 21)\")\n",
                        out().string()));
  fs::remove(out() / "manifest/eor-local.bin");

  // A folder at boot.qfa.
  fs::rename(out() / "boot.qfa", dir / "boot.keep");
  fs::create_directory(out() / "boot.qfa");
  auto boot = test::run_slicer(dat_args());
  EXPECT_EQ(boot.status, 1);
  EXPECT_EQ(boot.err, fmt::format("Error: QfaWrite(\"{}/boot.qfa\", \"IO error: Is a directory "
                                  "(os error 21)\")\n",
                                  out().string()));
  fs::remove(out() / "boot.qfa");
  fs::rename(dir / "boot.keep", out() / "boot.qfa");

  // A regular file where a shard prefix folder must go (new contents need it).
  files[{"eor/portal", 0x0E000099}] = Bytes{'n', 'e', 'w'};
  test::write_dats(files, dir.path());
  Sha256 sha;
  const auto h = hex_encode_16(digest_prefix(sha.digest(std::string_view("new"))));
  fs::remove_all(out() / "shards" / h.substr(0, 2));
  test::write_file(out() / "shards" / h.substr(0, 2), "x");
  auto prefix = test::run_slicer(dat_args());
  EXPECT_EQ(prefix.status, 1);
  EXPECT_EQ(prefix.err,
            fmt::format("Error: Validation(\"create shard prefix dir \\\"{}/shards/{}\\\": File "
                        "exists (os error 17)\")\n",
                        out().string(), h.substr(0, 2)));

  EXPECT_EQ(file_text(out() / "manifest.json"), before_manifest);
  EXPECT_EQ(file_text(out() / "boot.qfa"), before_boot);
  EXPECT_EQ(file_text(out() / "manifest/eor-portal.bin"), before_catalog);
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

// New contents are stored folder by folder (prefix folders ascending), not in bundle order: of
// two shards that cannot be written, the error names the one in the lower prefix folder, even
// when the other comes first in the bundle. Nothing is published after the failure.
TEST_F(Bake, AFailedShardWriteNamesTheFirstShardInFolderOrderAndPublishesNothing) {
  ASSERT_EQ(test::run_slicer(dat_args()).status, 0);
  const auto before = test::snapshot(out());
  const char* const root_files[] = {"manifest.json", "boot.qfa", "manifest/eor-portal.bin",
                                    "manifest/eor-cell.bin", "manifest/eor-local.bin"};
  std::map<std::string, std::string> published;
  for (const char* f : root_files) published[f] = file_text(out() / f);
  Sha256 sha;
  auto prefix_of = [&](const std::string& bytes) {
    return hex_encode_16(digest_prefix(sha.digest(std::string_view(bytes))));
  };
  // Two new contents; the one with the earlier file id has the higher prefix folder.
  std::string early, late;
  for (int i = 0; i < 1000 && (early.empty() || late.empty()); ++i) {
    const auto candidate = fmt::format("new {}", i);
    (prefix_of(candidate) >= "80" ? early : late) = candidate;
  }
  ASSERT_FALSE(early.empty() || late.empty());
  files[{"eor/portal", 0x0E000090}] = Bytes(early.begin(), early.end());
  files[{"eor/portal", 0x0E000091}] = Bytes(late.begin(), late.end());
  test::write_dats(files, dir.path());
  // A folder stands at both shard paths.
  auto shard_path = [&](const std::string& bytes) {
    const auto h = prefix_of(bytes);
    return out() / "shards" / h.substr(0, 2) / (h + ".bin");
  };
  fs::create_directories(shard_path(early));
  fs::create_directories(shard_path(late));

  auto r = test::run_slicer(dat_args());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, fmt::format("Error: Validation(\"write \\\"{}\\\": Is a directory (os error "
                               "21)\")\n",
                               shard_path(late).string()));
  fs::remove(shard_path(early));
  fs::remove(shard_path(late));
  // The root files are the previous ones; what was stored before the failure may stay.
  for (const char* f : root_files) EXPECT_EQ(file_text(out() / f), published[f]) << f;
  const auto after = test::snapshot(out());
  for (const auto& [path, contents] : before) EXPECT_EQ(after.at(path), contents) << path;
  EXPECT_TRUE(test::temp_files(dir.path()).empty());
}

TEST_F(Bake, ALinkOrFifoAtAShardPathIsReplacedNeverWrittenThrough) {
  ASSERT_EQ(test::run_slicer(dat_args()).status, 0);
  const auto clean = test::snapshot(out());
  Sha256 sha;
  auto shard = [&](std::string_view bytes) {
    const auto h = hex_encode_16(digest_prefix(sha.digest(bytes)));
    return out() / "shards" / h.substr(0, 2) / (h + ".bin");
  };
  // A link to a file outside the output, a dangling link, and a FIFO with a reader attached.
  test::write_file(dir / "outside", "outside");
  fs::remove(shard("abc"));
  fs::create_symlink(dir / "outside", shard("abc"));
  fs::remove(shard("cell file"));
  fs::create_symlink(dir / "nowhere", shard("cell file"));
  fs::remove(shard("far away"));
  ASSERT_EQ(::mkfifo(shard("far away").c_str(), 0644), 0);
  const int reader = ::open(shard("far away").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  auto r = test::run_slicer(dat_args(), {"timeout", "20"});
  char sink[64];
  const auto in_pipe = ::read(reader, sink, sizeof sink);
  ::close(reader);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(in_pipe, 0);  // nothing went into the pipe
  EXPECT_EQ(test::read_file(dir / "outside"), "outside");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  EXPECT_EQ(test::snapshot(out()), clean);
}

// The link calls (readlinkat, symlinkat, unlinkat of a "0x….bin" name) of one run under strace.
struct TracedRun {
  int status = -1;
  std::string err;
  int link_calls = 0;
  int readlinks = 0;                 // of those, the readlinkat calls
  std::set<std::string> read_names;  // the names they read
};
TracedRun run_counting_link_calls(const std::vector<std::string>& args, const fs::path& log) {
  auto r = test::run_slicer(args, {"timeout", "60", "strace", "-f", "-o", log.string(), "-e",
                                   "trace=readlinkat,symlinkat,unlinkat", "-e", "signal=none"});
  TracedRun out{r.status, r.err, 0, 0, {}};
  std::istringstream lines(test::read_file(log));
  for (std::string line; std::getline(lines, line);)
    if (line.find("\"0x") != std::string::npos && line.find(".bin\"") != std::string::npos) {
      ++out.link_calls;
      if (line.find("readlinkat(") != std::string::npos) {
        ++out.readlinks;
        const auto start = line.find("\"0x") + 1;
        out.read_names.insert(line.substr(start, line.find('"', start) - start));
      }
    }
  return out;
}

// A re-run takes the links of a folder unchanged since the last publication as they stand,
// without looking at them; a folder changed since, or a catalog or ledger that does not match,
// has every link of that folder looked at again.
TEST_F(Bake, AReRunLooksOnlyAtLinksItCannotVouchFor) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "runs under strace, where the leak checker cannot run";
#endif
  ASSERT_EQ(test::run_process({"strace", "-o", "/dev/null", "true"}).status, 0);
  const int links = static_cast<int>(files.size());
  const auto log = dir / "strace.log";
  ASSERT_EQ(test::run_slicer(dat_args()).status, 0);
  const auto clean = test::snapshot(out());
  const auto ledger = out() / OutputLayout::kLinkLedgerName;
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(ledger)));

  auto traced = run_counting_link_calls(dat_args(), log);
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.link_calls, 0);
  EXPECT_EQ(test::snapshot(out()), clean);

  auto args = dat_args();
  args.push_back("--check-contents");
  traced = run_counting_link_calls(args, log);
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.readlinks, links) << test::read_file(log);  // one readlinkat each

  // A link changed by hand changes its folder: that folder is looked at and the link repaired.
  const auto link = out() / "shards/eor-portal/0x02000099.bin";
  fs::remove(link);
  fs::create_symlink("../ba/ba7816bf8f01cfea414140de5dae2223.bin", link);
  ASSERT_NE(test::snapshot(out()), clean);
  traced = run_counting_link_calls(dat_args(), log);
  ASSERT_EQ(traced.status, 0) << traced.err;
  EXPECT_GT(traced.readlinks, 0);
  // The other folders were not looked at (the changed one is read back once more at the end).
  for (const auto& [key, bytes] : files) {
    if (key.first == "eor/portal") continue;
    EXPECT_FALSE(traced.read_names.contains(fmt::format("0x{:08X}.bin", key.second)))
        << key.first << " " << key.second;
  }
  EXPECT_EQ(test::snapshot(out()), clean);

  // Ledgers that vouch for nothing: every link is looked at, the run succeeds, and the ledger it
  // publishes vouches again.
  const auto other = dir / "other";
  auto other_args = dat_args();
  other_args.back() = other.string();
  ASSERT_EQ(test::run_slicer(other_args).status, 0);
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"another folder's ledger",
       [&] {
         fs::copy_file(other / OutputLayout::kLinkLedgerName, ledger,
                       fs::copy_options::overwrite_existing);
       }},
      {"a ledger cut short",
       [&] {
         const auto text = test::read_file(ledger);
         test::write_file(ledger, text.substr(0, text.size() - 5));
       }},
      {"a line of garbage",
       [&] { test::write_file(ledger, test::read_file(ledger) + "garbage\n"); }},
      {"a FIFO",
       [&] {
         fs::remove(ledger);
         ASSERT_EQ(::mkfifo(ledger.c_str(), 0644), 0);
       }},
      {"a link to a good ledger",
       [&] {
         const auto moved = dir / "moved-ledger";
         fs::rename(ledger, moved);
         fs::create_symlink(moved, ledger);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    traced = run_counting_link_calls(dat_args(), log);
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.readlinks, links);
    EXPECT_EQ(test::snapshot(out()), clean);
    traced = run_counting_link_calls(dat_args(), log);
    EXPECT_EQ(traced.link_calls, 0);
  }
}

// A catalog that is not the one the ledger recorded (here another bake's, put in place by hand)
// vouches for nothing: the re-run looks at every link and points each at its new contents.
TEST_F(Bake, AReRunDoesNotTrustACatalogTheLedgerDidNotRecord) {
  ASSERT_EQ(test::run_slicer(dat_args()).status, 0);
  auto changed = files;
  changed.at({"eor/portal", 0x02000099}) = Bytes{'n', 'e', 'w'};
  const auto other = dir / "other";
  fs::create_directories(other / "in");
  test::write_dats(changed, other / "in");
  auto other_args = dat_args();
  for (auto& a : other_args)
    if (a.starts_with(dir.path().string() + "/client_"))
      a = (other / "in" / fs::path(a).filename()).string();
  other_args.back() = (other / "out").string();
  ASSERT_EQ(test::run_slicer(other_args).status, 0);
  // The changed world's catalog of eor/portal, with the first bake's links and ledger.
  fs::copy_file(other / "out/manifest/eor-portal.bin", out() / "manifest/eor-portal.bin",
                fs::copy_options::overwrite_existing);
  auto args = other_args;
  args.back() = out().string();
  auto r = test::run_slicer(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::read_symlink(out() / "shards/eor-portal/0x02000099.bin").string(),
            "../" + test::v2_shard("new").substr(std::string("shards/").size()));
}

TEST_F(Bake, InputsThatAreNoRegularFilesFailAtOnce) {
  const auto fifo = (dir / "fifo.dat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto eof = "failed to fill whole buffer";
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
    std::string cause;
  };
  const Case cases[] = {
      {{"--eor-portal", fifo}, "Error: DatOpen(", "Illegal seek (os error 29)"},
      {{"--input", fifo}, "Error: DatOpen(", "Illegal seek (os error 29)"},
      {{"--eor-portal", "/dev/null"}, "Error: DatOpen(", eof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto args = c.args;
    args.insert(args.end(), {"--output", out().string()});
    // A hang would end at the bound with status 124.
    auto r = test::run_slicer(args, {"timeout", "20"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start + "\"" + c.args[1] + "\"")) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  }
}

TEST_F(Bake, BootLandblockOptionMovesTheBootPack) {
  // Around landblock 0x1234: its own cell file, and the info of its neighbour 0x1334 placing the
  // fixture's setup model. Nothing of the default spawn square may be taken.
  LandblockInfo info;
  info.objects.push_back(landblock::Stab{0x02000001, {}});
  files[{"eor/cell", 0x1234FFFF}] = Bytes{'t'};
  files[{"eor/cell", 0x1334FFFE}] = encode_landblock_info(info);
  test::write_dats(files, dir.path());
  auto args = dat_args();
  args.insert(args.end(), {"--boot-landblock", "0x1234"});
  auto r = test::run_slicer(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(boot_keys(out() / "boot.qfa", files),
            (std::vector<std::string>{"eor/cell:0x1234FFFF", "eor/cell:0x1334FFFE",
                                      "eor/portal:0x01000001", "eor/portal:0x02000001",
                                      "eor/portal:0x08000001", "eor/portal:0x0E000002",
                                      "eor/portal:0x0E000007"}));
}

// How a case breaks one system call with EIO: the first call of `syscall` whose strace line
// contains every one of `marks`.
struct FailingCall {
  std::string syscall;
  std::vector<std::string> marks;
};

// Runs the slicer once under strace, logging the calls of `call.syscall`; returns the 1-based
// position of the call to break among them, or 0 when no call matches.
int position_of_call(const std::vector<std::string>& args, const FailingCall& call,
                     const fs::path& log) {
  auto probe = test::run_slicer(
      args, {"strace", "-o", log.string(), "-e", "trace=" + call.syscall, "-e", "signal=none"});
  if (probe.status != 0) return 0;
  std::istringstream lines(test::read_file(log));
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(call.syscall + "(")) continue;
    ++n;
    if (std::ranges::all_of(call.marks,
                            [&](const auto& m) { return line.find(m) != std::string::npos; }))
      return n;
  }
  return 0;
}

TEST_F(Bake, EveryWriteAndLoadStepNamesItsFailure) {
  auto strace_probe = test::run_process({"strace", "-o", "/dev/null", "true"});
  const bool can_trace = strace_probe.status == 0;
  Sha256 sha;
  auto address = [&](std::string_view content) {
    return hex_encode_16(digest_prefix(sha.digest(content)));
  };
  // The first link of eor/cell is that of its lowest id, 0x12340001 ("far away").
  const auto far = address("far away");

  struct Case {
    const char* what;
    // Writes the inputs under `in` and sets up the obstacle in `out`; returns the arguments.
    std::function<std::vector<std::string>(const fs::path& in, const fs::path& out)> prepare;
    // The error line, given the output folder.
    std::function<std::string(const std::string& out)> line;
    std::vector<std::string> wrap = {};
    std::optional<FailingCall> failing_call = std::nullopt;
  };
  const auto dats = [&](const fs::path& in, const fs::path& out) {
    fs::create_directories(in);
    fs::create_directories(out);
    test::write_dats(files, in);
    return std::vector<std::string>{"--eor-portal", (in / "client_portal.dat").string(),
                                    "--eor-cell",   (in / "client_cell_1.dat").string(),
                                    "--eor-local",  (in / "client_local_English.dat").string(),
                                    "--output",     out.string()};
  };
  // The fixture's files with many small local ones: a catalog of about 5.4 KB beside shards and a
  // boot pack of well under the limit of 2 KiB (bash counts `ulimit -f` in KiB).
  Files many_local = files;
  for (std::uint32_t id = 0x21000100; id < 0x21000100 + 300; ++id)
    many_local[{"eor/local", id}] = Bytes{'l', static_cast<std::uint8_t>(id)};
  const std::vector<Case> cases = {
      {"a file where the shards folder goes",
       [&](const fs::path& in, const fs::path& out) {
         auto a = dats(in, out);
         test::write_file(out / "shards", "x");
         return a;
       },
       [](const std::string& o) {
         return fmt::format(
             R"x(Validation("create shards dir \"{}/shards\": File exists (os error 17)"))x", o);
       }},
      {"a file where a namespace's link folder goes",
       [&](const fs::path& in, const fs::path& out) {
         auto a = dats(in, out);
         fs::create_directories(out / "shards");
         test::write_file(out / "shards/eor-cell", "x");
         return a;
       },
       [](const std::string& o) {
         return fmt::format(
             R"x(Validation("create symlink ns dir \"{}/shards/eor-cell\": File exists (os error 17)"))x",
             o);
       }},
      {"a folder where a link goes",
       [&](const fs::path& in, const fs::path& out) {
         auto a = dats(in, out);
         fs::create_directories(out / "shards/eor-cell/0x12340001.bin");
         return a;
       },
       [&](const std::string& o) {
         return fmt::format(
             R"x(Validation("symlink \"{}/shards/eor-cell/0x12340001.bin\" -> ../{}/{}.bin: Is a directory (os error 21)"))x",
             o, far.substr(0, 2), far);
       }},
      {"a file where the catalog folder goes",
       [&](const fs::path& in, const fs::path& out) {
         auto a = dats(in, out);
         test::write_file(out / "manifest", "x");
         return a;
       },
       [](const std::string& o) {
         return fmt::format(
             R"x(Validation("create manifest dir \"{}/manifest\": File exists (os error 17)"))x",
             o);
       }},
      {"a file-size limit below a catalog's size",
       [&](const fs::path& in, const fs::path& out) {
         fs::create_directories(in);
         test::write_dats(many_local, in);
         return std::vector<std::string>{"--eor-portal", (in / "client_portal.dat").string(),
                                         "--eor-cell",   (in / "client_cell_1.dat").string(),
                                         "--eor-local",  (in / "client_local_English.dat").string(),
                                         "--output",     out.string()};
       },
       [](const std::string& o) {
         return fmt::format(
             R"x(Validation("write catalog \"{}/manifest/eor-local.bin\": File too large (os error 27)"))x",
             o);
       },
       {"bash", "-c", "ulimit -f 2 && exec \"$@\"", "limit"}},
      {"a folder where a schema-1 shard goes",
       [&](const fs::path& in, const fs::path& out) {
         auto a = dats(in, out);
         a.insert(a.end(), {"--manifest-version", "1"});
         fs::create_directories(out / ("shards/" + sha256_hex(std::string_view("abc")) + ".bin"));
         return a;
       },
       [](const std::string& o) {
         return fmt::format(
             R"x(Validation("write \"{}/shards/{}.bin\": Is a directory (os error 21)"))x", o,
             sha256_hex(std::string_view("abc")));
       }},
      {"an entry whose namespace bytes are not a label",
       [&](const fs::path& in, const fs::path& out) {
         fs::create_directories(in);
         // The namespace record is sound; the entry's own 32 bytes carry data after the label.
         QfaImage img;
         img.add_file(std::string_view("eor\0x", 5), 7, Bytes{1});
         img.add_namespace("eor", 0, 1);
         const auto bytes = img.build();
         test::write_file(
             in / "bad.qfa",
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
         return std::vector<std::string>{"--input", (in / "bad.qfa").string(), "--output",
                                         out.string()};
       },
       [](const std::string&) {
         return std::string(
             R"x(Validation("QFA entry namespace decode: Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"))x");
       }},
      {"an I/O error reading an archive's index",
       [&](const fs::path& in, const fs::path& out) {
         fs::create_directories(in);
         test::write_archive(files, in / "world.qfa");
         return std::vector<std::string>{"--input", (in / "world.qfa").string(), "--output",
                                         out.string()};
       },
       [](const std::string&) {
         return std::string(
             R"x(Validation("QFA entry read: IO error: Input/output error (os error 5)"))x");
       },
       {},
       FailingCall{"pread64", {}}},  // marks filled in below: the index's length and offset
      {"an I/O error re-reading the boot pack",
       [&](const fs::path& in, const fs::path& out) { return dats(in, out); },
       [](const std::string& o) {
         return fmt::format(
             R"x(Validation("re-read boot pack \"{}/boot.qfa\": Input/output error (os error 5)"))x",
             o);
       },
       {},
       // The re-read goes through the descriptor that wrote the file: the read that sees its
       // magic number.
       FailingCall{"pread64", {"\"QFA\\0"}}},
  };

  int n = 0;
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    const auto root = dir / fmt::format("case{}", n++);
    const auto out = root / "out";
    auto args = c.prepare(root / "in", out);
    std::vector<std::string> wrap = c.wrap;
    if (c.failing_call) {
#if defined(__SANITIZE_ADDRESS__)
      // The leak checker cannot run under ptrace, and the instrumented program's system calls
      // differ: these cases run in the plain build only.
      continue;
#endif
      if (!can_trace) {
        ADD_FAILURE() << "strace cannot run here: " << strace_probe.err;
        continue;
      }
      auto& call = *c.failing_call;
      if (call.marks.empty()) {  // the index read of the archive
        auto reader = QfaReader::open(args[1]);
        ASSERT_TRUE(reader.has_value());
        call.marks = {fmt::format(", {}, {}) = ", 60 * reader->header().entry_count,
                                  reader->header().index_offset)};
      }
      // A first run (into a folder of its own) finds the call; the second breaks it.
      const auto probe_root = root / "probe";
      const int position =
          position_of_call(c.prepare(probe_root / "in", probe_root / "out"), call, root / "log");
      ASSERT_GT(position, 0) << "no " << call.syscall << " call matches";
      wrap = {"strace",
              "-o",
              "/dev/null",
              "-e",
              "trace=" + call.syscall,
              "-e",
              "signal=none",
              "-e",
              fmt::format("inject={}:error=EIO:when={}", call.syscall, position)};
    }
    auto r = test::run_slicer(args, wrap);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.line(out.string()) + "\n");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), args.back() == "1"
                                                     ? "pak-slicer: starting (manifest v1)..."
                                                     : "pak-slicer: starting (manifest v2)...");
  }
}

}  // namespace
}  // namespace pak

namespace pak {
namespace {

// The contents of every file and link below `root`, keyed by relative path, without the lock
// file (it holds the process id of the last run) and the link ledger (folder identities and
// change times).
std::map<std::string, std::string> tree_contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    if (rel == ".pak-slicer.lock" || rel == ".pak-slicer.links") continue;
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file())
      out[rel] = test::read_file(e.path());
    else
      out[rel] = "/";
  }
  return out;
}

TEST_F(Bake, FixedClockGivesByteIdenticalFolders) {
  for (const char* version : {"2", "1"}) {
    SCOPED_TRACE(version);
    std::map<std::string, std::string> first;
    for (const char* name : {"a", "b"}) {
      auto args = dat_args();
      args.back() = (dir / version / name).string();
      args.insert(args.end(), {"--manifest-version", version});
      auto r = test::run_slicer(args, {}, {{"SOURCE_DATE_EPOCH", "1700000000"}});
      ASSERT_EQ(r.status, 0) << r.err;
      auto contents = tree_contents(dir / version / name);
      EXPECT_NE(contents.at("manifest.json").find("\"generated_at\": \"2023-11-14T22:13:20Z\""),
                std::string::npos);
      if (first.empty())
        first = std::move(contents);
      else
        EXPECT_EQ(contents, first);
    }
  }
}

TEST_F(Bake, MalformedFixedClockFailsBeforeAnythingIsWritten) {
  auto r = test::run_slicer(dat_args(), {}, {{"SOURCE_DATE_EPOCH", "1700000000.5"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "pak-slicer: starting (manifest v2)...\n");
  EXPECT_EQ(r.err,
            "Error: Validation(\"SOURCE_DATE_EPOCH=\\\"1700000000.5\\\" is not a count of seconds "
            "since 1970: only the digits 0-9 may appear\")\n");
  EXPECT_FALSE(fs::exists(out()));
}

// The ledger vouches only for what the run saw: a link another program removes while the run
// still changes its folder is found by the next re-run.
TEST_F(Bake, ALinkRemovedByAnotherProgramDuringTheRunIsFoundByTheNextRun) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "runs under strace, where the leak checker cannot run";
#endif
  if (test::run_process({"strace", "-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(test::run_slicer(dat_args()).status, 0);
  files[{"eor/portal", 0x0E000050}] = Bytes{'n', 'e', 'w'};
  files[{"eor/portal", 0x0E000051}] = Bytes{'n', 'e', 'w', '2'};
  test::write_dats(files, dir.path());

  // The run is held for a moment after making the first new link and before making the second
  // (at the look it takes at the folder before that change, and at the change itself); meanwhile
  // another program removes a link the run does not touch.
  const auto folder = out() / "shards/eor-portal";
  std::string cmd = "strace -f -o /dev/null -P '" + folder.string() +
                    "' -e trace=fstat,newfstatat,symlinkat"
                    " -e inject=fstat,newfstatat:delay_enter=1500000:when=4"
                    " -e inject=symlinkat:delay_enter=1500000:when=2 " +
                    test::built_program("src/cli/pak-slicer");
  for (const auto& a : dat_args()) cmd += " '" + a + "'";
  const auto script = fmt::format(
      "{} >/dev/null & bake=$!\n"
      "for i in $(seq 200); do [ -L '{}/0x0E000050.bin' ] && break; sleep 0.01; done\n"
      "rm '{}/0x02000099.bin'\nwait $bake; echo \"bake $?\"\n",
      cmd, folder.string(), folder.string());
  auto r = test::run_process({"timeout", "60", "bash", "-c", script});
  ASSERT_NE(r.out.find("bake 0\n"), std::string::npos) << r.out << r.err;
  ASSERT_FALSE(fs::exists(fs::symlink_status(folder / "0x02000099.bin")));

  auto again = test::run_slicer(dat_args());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::is_symlink(folder / "0x02000099.bin"));
  auto verify = test::run_slicer({"verify", out().string()});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

}  // namespace
}  // namespace pak
