// Whole-archive loading must give exactly what the keyed path gives: read each record, pass over
// flag bit 2, look the file up by its key. The reference below is that path, written with the
// public single-lookup calls; every fixture is compared against it.
#include <gtest/gtest.h>

#include <functional>

#include "archive/qfa_reader.hpp"
#include "archive_fixtures.hpp"
#include "encode/qfa_image.hpp"

namespace pak {
namespace {

using test::bytes_of;
using test::TempDir;

// What one loading strategy produced: (namespace, id, bytes) in the order delivered, plus the
// error text that stopped it.
struct Loaded {
  std::vector<std::tuple<std::string, std::uint32_t, Bytes>> files;
  std::string error;  // empty when the load completed
};

Loaded load_by_keys(const QfaReader& r) {
  Loaded out;
  for (std::uint32_t i = 0; i < r.header().entry_count; ++i) {
    auto e = r.read_entry_at(i);
    // The comma expression stores the error and returns the files gathered so far, so a failure
    // partway through still carries the earlier files for comparison.
    if (!e) return out.error = e.error().to_string(), out;
    // The flag is tested before the namespace is decoded, so the label of a skipped record is
    // never validated.
    if (e->flags & kQfaFlagSkipWholeLoad) continue;
    auto ns = e->namespace_id();
    if (!ns) return out.error = ns.error().to_string(), out;
    // The bytes come from whatever record the keyed search finds, which need not be record i.
    auto data = r.get_file_in_namespace(ns->as_str(), e->file_id);
    if (!data) return out.error = data.error().to_string(), out;
    out.files.emplace_back(std::string(ns->as_str()), e->file_id, std::move(*data));
  }
  return out;
}

Loaded load_whole(const QfaReader& r) {
  Loaded out;
  // Returning success from the callback lets the load go on to the next record.
  auto done = r.load_all([&](const QfaEntry& e, const ResourceNamespace& ns, Bytes&& data) {
    EXPECT_EQ(e.namespace_id()->as_str(), ns.as_str());
    out.files.emplace_back(std::string(ns.as_str()), e.file_id, std::move(data));
    return DatResult<void>{};
  });
  if (!done) out.error = done.error().to_string();
  return out;
}

QfaImage sorted_image() {
  QfaImage img;
  img.add_file("eor/cell", 3, bytes_of("cell three"));
  // File 1 is stored compressed, file 2 carries the skip flag and file 4 is empty, so one image
  // exercises each path.
  img.add_file("eor/portal", 1, test::compressible_bytes(5000, 1), true);
  img.add_file("eor/portal", 2, bytes_of("skipped"), false, kQfaFlagSkipWholeLoad);
  img.add_file("eor/portal", 4, {});
  img.add_file("eor/portal", 9, test::random_bytes(300, 2));
  return img;
}

TEST(QfaLoadAll, MatchesKeyedLookupsOnWellFormedAndMalformedIndexes) {
  const std::vector<std::tuple<const char*, std::function<QfaImage()>, std::string>> cases = {
      {"sorted", sorted_image, ""},
      {"empty", [] { return QfaImage(); }, ""},
      {"unsorted ids: a record the search cannot reach",
       [] {
         QfaImage img = sorted_image();
         // Swaps portal 1 and portal 9, so the portal span is out of id order and the search for
         // 9, now at index 1, misses it; both loads must stop there after the cell file.
         std::swap(img.entries()[1], img.entries()[4]);
         return img;
       },
       "File ID 00000009 not found in provider"},
      {"same key twice: the search picks one record",
       [] {
         QfaImage img;
         // All three records share one key, so the reference yields the bytes of whichever record
         // the search picks, three times over, and the whole load must do the same.
         img.add_file("eor/portal", 5, bytes_of("first"));
         img.add_file("eor/portal", 5, bytes_of("second"));
         img.add_file("eor/portal", 5, bytes_of("third"));
         return img;
       },
       ""},
      // Record 1 sits in the cell span; looking up its key finds record 2 in the portal span.
      {"record namespace differs from its span",
       [] {
         QfaImage img;
         img.add_file("eor/cell", 1, bytes_of("cell one"));
         img.add_file("eor/portal", 2, bytes_of("misplaced"));
         img.add_file("eor/portal", 2, bytes_of("portal two"));
         // Explicit spans: cell covers records 0 and 1, portal only record 2.
         img.add_namespace("eor/cell", 0, 2);
         img.add_namespace("eor/portal", 2, 1);
         return img;
       },
       ""},
      {"record namespace with no span",
       [] {
         QfaImage img;
         img.add_file("eor/cell", 1, bytes_of("cell one"));
         img.add_file("eor/local", 2, bytes_of("local two"));
         // The cell span covers the local record and no span exists for eor/local, so its keyed
         // lookup fails.
         img.add_namespace("eor/cell", 0, 2);
         return img;
       },
       "File ID 00000002 not found in provider"},
      {"invalid record namespace",
       [] {
         QfaImage img;
         img.add_file("eor/cell", 1, bytes_of("cell one"));
         img.add_file("", 2, bytes_of("nameless"));
         img.add_namespace("eor/cell", 0, 2);
         return img;
       },
       "Invalid namespace: namespace label cannot be empty"},
      {"invalid namespace on a skipped record is never looked at",
       [] {
         QfaImage img;
         img.add_file("eor/cell", 1, bytes_of("cell one"));
         img.add_file("", 2, bytes_of("nameless"), false, kQfaFlagSkipWholeLoad);
         img.add_namespace("eor/cell", 0, 2);
         return img;
       },
       ""},
      {"broken frame stops the load",
       [] {
         QfaImage img = sorted_image();
         // Marks the raw random bytes of portal 9 as a zstd frame, so decoding fails on the last
         // record.
         img.entries()[4].flags = kQfaFlagZstd;
         return img;
       },
       "Failed to recover compressed file 00000009"},
  };
  TempDir dir;
  for (const auto& [name, make, error] : cases) {
    SCOPED_TRACE(name);
    auto r = QfaReader::open(test::write_bytes(dir / "a.qfa", make().build()));
    ASSERT_TRUE(r) << r.error().to_string();
    // The reference must give the expected error, and the whole load must match both its error and
    // every file delivered before it.
    const Loaded reference = load_by_keys(*r);
    const Loaded whole = load_whole(*r);
    EXPECT_EQ(reference.error, error);
    EXPECT_EQ(whole.error, reference.error);
    EXPECT_EQ(whole.files, reference.files);
  }
}

TEST(QfaLoadAll, PassesOverFlaggedRecordsInIndexOrder) {
  TempDir dir;
  auto r = QfaReader::open(test::write_bytes(dir / "a.qfa", sorted_image().build()));
  ASSERT_TRUE(r);
  const Loaded whole = load_whole(*r);
  ASSERT_EQ(whole.error, "");
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (const auto& [ns, id, data] : whole.files) keys.emplace_back(ns, id);
  // Record 2 is missing because of its skip flag; the others keep index order.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"eor/cell", 3}, {"eor/portal", 1}, {"eor/portal", 4}, {"eor/portal", 9}};
  EXPECT_EQ(keys, expected);
  // The compressed file arrives as its original bytes.
  EXPECT_EQ(std::get<2>(whole.files[1]), test::compressible_bytes(5000, 1));
}

TEST(QfaLoadAll, CallbackErrorStopsTheLoad) {
  TempDir dir;
  auto r = QfaReader::open(test::write_bytes(dir / "a.qfa", sorted_image().build()));
  ASSERT_TRUE(r);
  int calls = 0;
  auto done = r->load_all([&](const QfaEntry& e, const ResourceNamespace&, Bytes&&) {
    ++calls;
    // Fails on the second record in index order, right after eor/cell 3.
    if (e.file_id == 1) return DatResult<void>(std::unexpected(DatError::other("stop here")));
    return DatResult<void>{};
  });
  // The callback's error comes back unchanged and no further record is delivered.
  EXPECT_EQ(test::error_text(done), "Other error: stop here");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pak
