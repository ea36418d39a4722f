// The in-memory bundle and its storage: its order, last-add-wins, lookups and the source view the
// walk reads; memory refused while loading comes back as a value naming the input, growing a
// file in place keeps its bytes, and label lookups stay logarithmic or constant however many
// labels an input holds (counted in comparisons, not timed); digests computed while the files
// are added belong to their items.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "bake/bundle.hpp"
#include "bake/byte_arena.hpp"
#include "bake/input.hpp"
#include "encode/dat_writer.hpp"
#include "manifest/manifest_v1.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>(k * 131 + seed);
  return b;
}

ResourceNamespace ns(std::string_view label) {
  return *ResourceNamespace::make(label);
}

TEST(BundleMap, OrdersByLabelBytesThenIdAndLastAddWins) {
  BundleMap::Builder b;
  auto ns = [](const char* l) { return *ResourceNamespace::make(l); };
  ASSERT_TRUE(b.add(ns("eor/portal"), 2, {1}).has_value());
  ASSERT_TRUE(b.add(ns("eor/cell"), 0xFFFFFFFF, {2}).has_value());
  ASSERT_TRUE(b.add(ns("eor"), 7, {3}).has_value());
  ASSERT_TRUE(b.add(ns("eor/cell"), 1, {4}).has_value());
  ASSERT_TRUE(b.add(ns("eor/portal"), 2, {5}).has_value());
  BundleMap m = std::move(b).finish();
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (const auto& item : m.items()) keys.emplace_back(m.label(item.ns).as_str(), item.file_id);
  EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::uint32_t>>{
                      {"eor", 7}, {"eor/cell", 1}, {"eor/cell", 0xFFFFFFFF}, {"eor/portal", 2}}));
  const auto found = m.find("eor/portal", 2);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Bytes(found->begin(), found->end()), Bytes{5});

  BundleSource src(m);
  auto got = src.get_file_by_key({"eor/cell", 1});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Bytes{4});
  auto missing = src.get_file_by_key({"EOR/cell", 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Other error: BundleSource: missing EOR/cell:0x00000001");
  EXPECT_EQ(src.get_file_by_key({"eor/portal", 0x0200001A}).error().to_string(),
            "Other error: BundleSource: missing eor/portal:0x0200001A");
}

// Files hashed on the second thread while they are added: each digest belongs to the item at its
// position once the bundle is sorted and equal keys collapsed, across many hand-overs (more files
// than the hasher's ring holds), for files added in order and out of order with repeated keys.
// A builder dropped while its thread still hashes stops the thread before its bytes go.
TEST(BundleMap, DigestsHashedWhileAddingFollowTheirItems) {
  struct Case {
    const char* name;
    bool shuffled;
  };
  for (const Case& c : {Case{"in order", false}, Case{"shuffled, keys repeated", true}}) {
    SCOPED_TRACE(c.name);
    BundleMap::Builder b;
    b.hash_as_added();
    constexpr std::uint32_t kFiles = 10000;
    std::vector<std::uint32_t> ids(kFiles);
    std::iota(ids.begin(), ids.end(), 0u);
    if (c.shuffled) {
      for (std::uint32_t k = 0; k < kFiles; ++k) std::swap(ids[k], ids[(k * 7919u) % kFiles]);
      for (std::uint32_t k = 0; k < kFiles; k += 10) ids.push_back(ids[k]);  // added again
    }
    unsigned seed = 0;
    for (const std::uint32_t id : ids) {
      // Empty files, small ones and one larger than a shared chunk's share of the arena.
      const std::size_t size = id == 5 ? 17 * kMiB : id % 97;
      const char* label = id % 3 == 0 ? "eor/portal" : id % 3 == 1 ? "eor/cell" : "eor/local";
      ASSERT_TRUE(b.add(ns(label), id, pattern(size, ++seed)).has_value());
    }
    const BundleMap m = std::move(b).finish();
    ASSERT_EQ(m.items().size(), kFiles);
    ASSERT_EQ(m.digest_prefixes().size(), kFiles);
    Sha256 sha;
    for (std::size_t i = 0; i < kFiles; ++i)
      ASSERT_EQ(m.digest_prefixes()[i], digest_prefix(sha.digest(m.items()[i].bytes)))
          << "item " << i;
  }
  BundleMap::Builder plain;
  ASSERT_TRUE(plain.add(ns("eor"), 1, pattern(10, 1)).has_value());
  EXPECT_TRUE(std::move(plain).finish().digest_prefixes().empty());

  auto dropped = std::make_unique<BundleMap::Builder>();
  dropped->hash_as_added();
  for (std::uint32_t id = 0; id < 5000; ++id)
    ASSERT_TRUE(dropped->add(ns("eor"), id, pattern(4096, id)).has_value());
  dropped.reset();
}

TEST(ByteArena, AnOpenAllocationGrowsAndShrinksKeepingItsBytes) {
  ByteArena arena;
  const Bytes small = pattern(100, 1);
  const auto kept = arena.copy(small);
  ASSERT_TRUE(kept.has_value());

  // Small, then past a shared chunk's room into a mapping of its own, then further in it, then
  // cut back: every step keeps what was written before it.
  const Bytes big = pattern(40 * kMiB, 2);
  for (const std::size_t n : {std::size_t{1000}, 20 * kMiB, 40 * kMiB, 3 * kMiB}) {
    const std::size_t before = arena.open_bytes().size();
    auto span = arena.resize_open(n);
    ASSERT_TRUE(span.has_value()) << n;
    ASSERT_EQ(span->size(), n);
    const std::size_t same = std::min(before, n);
    EXPECT_TRUE(std::equal(span->begin(), span->begin() + same, big.begin())) << n;
    std::copy(big.begin() + same, big.begin() + n, span->begin() + same);
  }
  const auto closed = arena.close_open();
  EXPECT_TRUE(std::equal(closed.begin(), closed.end(), big.begin(), big.begin() + 3 * kMiB));
  // The first copy never moved.
  EXPECT_TRUE(std::ranges::equal(*kept, small));
}

TEST(ByteArena, RefusedMappingsAreErrorsAndLeaveTheArenaAsItWas) {
  ByteArena arena;
  arena.set_limit(20 * kMiB);
  const Bytes big = pattern(17 * kMiB, 3);  // a mapping of its own
  ASSERT_TRUE(arena.copy(big).has_value());
  const auto mapped = arena.mapped_bytes();

  auto again = arena.copy(big);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Cannot allocate memory (os error 12)");
  // A small file needs a whole shared chunk, which the limit does not leave room for either.
  EXPECT_FALSE(arena.copy(pattern(10, 4)).has_value());
  EXPECT_EQ(arena.mapped_bytes(), mapped);
  EXPECT_TRUE(arena.open_bytes().empty());
}

TEST(BundleBuilder, RunningOutOfMemoryKeepsWhatWasAddedAndSaysWhatWasAsked) {
  BundleMap::Builder b;
  b.set_memory_limit(20 * kMiB);
  ASSERT_TRUE(b.add(ns("a"), 1, pattern(17 * kMiB, 5)).has_value());
  auto r = b.add(ns("a"), 2, pattern(17 * kMiB, 6));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Cannot allocate memory (os error 12)");
  EXPECT_EQ(b.failed_request(), 17 * kMiB);
  EXPECT_EQ(b.size(), 1u);
  EXPECT_EQ(b.held_bytes(), 17 * kMiB);
  // Filling through next_file() fails the same way, and an empty file still fits.
  EXPECT_FALSE(b.next_file().resize(17 * kMiB).has_value());
  ASSERT_TRUE(b.next_file().resize(0).has_value());
  ASSERT_TRUE(b.add_filled(ns("b"), 3).has_value());
  const BundleMap m = std::move(b).finish();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_TRUE(std::ranges::equal(*m.find("a", 1), pattern(17 * kMiB, 5)));
  EXPECT_TRUE(m.find("b", 3)->empty());
}

TEST(IngestDat, OutOfMemoryNamesTheInputAndWhatTheBundleNeeded) {
  // Two entries share one 18 MiB chain: the second copy is refused under a 20 MiB limit.
  test::TempDir dir;
  const auto path = dir / "client_portal.dat";
  {
    auto w = DatWriter::create(path);
    ASSERT_TRUE(w.has_value());
    const Bytes data = pattern(18 * kMiB, 7);
    const std::uint32_t chain = *w->write_chain(data);
    w->add_entry(DatFileEntry{0, 0x0E000001, chain, 18 * kMiB, 0, 0});
    w->add_entry(DatFileEntry{0, 0x0E000002, chain, 18 * kMiB, 0, 0});
    ASSERT_TRUE(w->finish().has_value());
  }
  auto db = DatDatabase::open(path);
  ASSERT_TRUE(db.has_value());
  BundleMap::Builder b;
  b.set_memory_limit(20 * kMiB);
  auto r = ingest_dat_into(ns("eor/portal"), *db, b, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().render(),
            fmt::format("Validation(\"load \\\"{}\\\": out of memory: the bundle needed 37748736 "
                        "bytes (18874368 bytes of 1 files, then 18874368 for "
                        "eor/portal/0xe000002): Cannot allocate memory (os error 12)\")",
                        path.string()));
}

// A bundle that leaves the files in the DAT file they came from: every file reads back as the
// bundle that holds them has it (small files, chains of many blocks, the compressed form, empty
// ones, one larger than a half of the loading buffer, more files than the halves hold at once),
// with the same digests. A file whose bytes in the DAT change after loading is refused, never
// handed out under the digest it was loaded with; a file cut short fails as a read.
TEST(BundleMap, FilesLeftInTheInputReadBackAsLoadedAndAChangedOneIsRefused) {
  test::TempDir dir;
  const auto path = dir / "client_cell_1.dat";
  std::vector<DatFileEntry> entries;
  {
    auto w = DatWriter::create(path, DatWriterOptions{.block_size = 256});
    ASSERT_TRUE(w.has_value());
    for (std::uint32_t id = 1; id <= 400; ++id) {
      const std::size_t size = id == 7 ? 200 * 1024 : id % 50 == 0 ? 0 : (id * 37) % 5000;
      auto e = w->add_file(id, pattern(size, id), /*compress=*/id % 3 == 0);
      ASSERT_TRUE(e.has_value()) << id;
      entries.push_back(*e);
    }
    ASSERT_TRUE(w->finish().has_value());
  }
  auto load = [&](bool leave) {
    auto db = DatDatabase::open(path);
    EXPECT_TRUE(db.has_value());
    BundleMap::Builder b;
    b.hash_as_added();
    if (leave) {
      EXPECT_TRUE(b.leave_in_inputs(64 * 1024));
    }
    EXPECT_TRUE(ingest_dat_into(ns("eor/cell"), *db, b, path).has_value());
    if (leave) {
      EXPECT_TRUE(b.keep_database(std::move(*db)).has_value());
    }
    return std::move(b).finish();
  };
  const BundleMap held = load(false);
  const BundleMap left = load(true);
  ASSERT_FALSE(held.left_in_inputs());
  ASSERT_TRUE(left.left_in_inputs());
  ASSERT_EQ(left.size(), 400u);
  ASSERT_EQ(left.size(), held.size());
  ASSERT_EQ(left.digest_prefixes().size(), left.size());
  Bytes scratch;
  for (std::size_t i = 0; i < left.size(); ++i) {
    ASSERT_TRUE(left.items()[i].bytes.empty()) << i;
    ASSERT_EQ(left.items()[i].size, held.items()[i].bytes.size()) << i;
    ASSERT_EQ(left.digest_prefixes()[i], held.digest_prefixes()[i]) << i;
    const auto bytes = left.read(i, scratch);
    ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error().to_string();
    ASSERT_TRUE(std::ranges::equal(*bytes, held.items()[i].bytes)) << i;
  }
  EXPECT_EQ(BundleSource(left).get_file_by_key({"eor/cell", 8}).value(),
            pattern((8 * 37) % 5000, 8));

  // One byte of file 8 (stored as it is) changed in place after another load, before any read.
  const BundleMap again = load(true);
  {
    auto f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, static_cast<long>(entries[7].offset) + 4 + 10, SEEK_SET), 0);
    ASSERT_EQ(std::fputc(0x5A ^ pattern(11, 8)[10], f), 0x5A ^ pattern(11, 8)[10]);
    ASSERT_EQ(std::fclose(f), 0);
  }
  BundleSource source(again);
  EXPECT_FALSE(source.get_file_by_key({"eor/cell", 8}).has_value());
  ASSERT_TRUE(source.failure().has_value());
  EXPECT_EQ(source.failure()->to_string(),
            "Other error: read eor/cell/0x8: changed while the bake ran: its bytes are no longer "
            "the ones it was loaded with");
  EXPECT_TRUE(again.read(*again.find_index("eor/cell", 9), scratch).has_value());

  // The file cut short before the largest file's chain ends.
  const BundleMap cut = load(true);
  std::filesystem::resize_file(path, entries[6].offset + 1024);
  EXPECT_FALSE(cut.read(*cut.find_index("eor/cell", 7), scratch).has_value());
}

// Label lookups over many labels cost a bounded number of comparisons each: a scan over every
// label would make this count grow with the square of the label count.
TEST(LabelLookups, StayLogarithmicOrConstantPerLookup) {
  constexpr std::uint32_t kLabels = 20000;
  std::vector<std::string> labels;
  for (std::uint32_t k = 0; k < kLabels; ++k)
    labels.push_back(fmt::format("ns/{:06}", k * 7919 % kLabels));

  BundleMap::Builder b;
  for (std::uint32_t round = 0; round < 2; ++round)  // every label twice, never in a run
    for (std::uint32_t k = 0; k < kLabels; ++k)
      ASSERT_TRUE(b.add(ns(labels[k]), round, Bytes{1}).has_value());
  EXPECT_LE(b.label_comparisons(), 4u * kLabels);

  const BundleMap m = std::move(b).finish();
  for (const auto& label : labels) ASSERT_TRUE(m.find(label, 1).has_value());
  EXPECT_FALSE(m.find("ns/", 0).has_value());
  const auto log2 = static_cast<std::uint64_t>(std::ceil(std::log2(kLabels))) + 2;
  EXPECT_LE(m.label_comparisons(), (kLabels + 1) * log2);

  ShardMap shards;
  for (std::uint32_t round = 0; round < 2; ++round)
    for (const auto& label : labels) (void)shards.add_label(label);
  EXPECT_EQ(shards.label_count(), kLabels);
  EXPECT_LE(shards.label_comparisons(), 4u * kLabels);
}

}  // namespace
}  // namespace pak
