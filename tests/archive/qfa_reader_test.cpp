// The archive reader against hand-built images: every open-time check, every lookup failure, and
// the bounds on memory for hostile sizes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <cstdlib>
#include <functional>
#include <limits>

#include "archive/qfa_reader.hpp"
#include "archive_fixtures.hpp"
#include "encode/qfa_image.hpp"

namespace pak {
namespace {

using test::bytes_of;
using test::error_text;
using test::TempDir;

// One malformed image and the exact error text QfaReader::open must give for it.
struct OpenCase {
  const char* name;
  std::function<Bytes()> image;
  std::string expected;  // the full display text of the error
};

// An empty image's index starts at 28 (24-byte header plus the 4-byte namespace count). 71582788
// records of 60 bytes reach 4294967308, which fits the 32-bit size check but runs past the 28-byte
// file. 71582789 records need 4294967340, which is past 32 bits.
Bytes with_entry_count(std::uint32_t n) {
  QfaImage img;
  img.entry_count = n;
  return img.build();
}

// The smallest image with one record; several cases alter one field of it.
QfaImage one_file_image() {
  QfaImage img;
  img.add_file("eor/portal", 1, bytes_of("abc"));
  return img;
}

TEST(QfaReaderOpen, RejectsEveryMalformedArchiveWithItsOwnError) {
  // The header is 24 bytes: 23 bytes fail the read itself, while 24 zero bytes are read and then
  // fail the magic check.
  const std::vector<OpenCase> cases = {
      {"short header", [] { return Bytes(23, 0); }, "IO error: failed to fill whole buffer"},
      {"zero header", [] { return Bytes(24, 0); }, "Invalid magic for format: QFA"},
      {"bad magic",
       [] {
         QfaImage img;
         img.magic = std::array<std::uint8_t, 4>{'Q', 'F', 'A', 'X'};
         return img.build();
       },
       "Invalid magic for format: QFA"},
      {"version 1",
       [] {
         // Versions on either side of the supported one each fail with their own number.
         QfaImage img = one_file_image();
         img.version = 1;
         return img.build();
       },
       "Unsupported version: 1"},
      {"version 3",
       [] {
         QfaImage img;
         img.version = 3;
         return img.build();
       },
       "Unsupported version: 3"},
      // The largest count whose index size fits 32 bits passes that check and meets the next.
      {"largest entry count", [] { return with_entry_count(71582788); },
       "Corruption detected: QFA index extends beyond file size (4294967308 > 28)"},
      {"index size overflow", [] { return with_entry_count(71582789); },
       "Corruption detected: QFA index size overflow"},
      {"index range overflow",
       [] {
         QfaImage img = one_file_image();
         // Near the 64-bit limit, adding the single record's 60-byte index overflows before any
         // comparison with the file size.
         img.index_offset = std::numeric_limits<std::uint64_t>::max() - 29;
         return img.build();
       },
       "Corruption detected: QFA index range overflow"},
      {"index beyond file",
       [] {
         // The one-file image is 131 bytes (24 header, 3 data, 44 metadata, 60 index), so dropping
         // one byte leaves the index end past the 130-byte file.
         Bytes b = one_file_image().build();
         b.pop_back();
         return b;
       },
       "Corruption detected: QFA index extends beyond file size (131 > 130)"},
      {"metadata underflow",
       [] {
         QfaImage img;
         // The metadata sits right before the index, at index_offset minus metadata_size; in an
         // empty image that is 28 − 29, below zero.
         img.metadata_size = 29;
         return img.build();
       },
       "Corruption detected: QFA metadata offset underflow"},
      {"metadata in header",
       [] {
         QfaImage img;
         // 50 − 30 places the metadata at 20, inside the 24-byte header.
         img.index_offset = 50;
         img.metadata_size = 30;
         img.trailer = Bytes(30, 0);
         return img.build();
       },
       "Corruption detected: QFA metadata offset 20 is within header area"},
      {"entries without metadata",
       [] {
         QfaImage img = one_file_image();
         // An archive holding records must carry the namespace table, unlike the empty archive
         // accepted further down.
         img.omit_metadata = true;
         return img.build();
       },
       "Corruption detected: QFA v2 archives with entries must include namespace metadata"},
      {"metadata shorter than its count",
       [] {
         QfaImage img;
         // Two bytes of metadata at offset 24 cannot hold the 4-byte namespace count, so the read
         // itself fails.
         img.omit_metadata = true;
         img.trailer = Bytes(4, 0);
         img.index_offset = 26;
         img.metadata_size = 2;
         return img.build();
       },
       "Binary read error: failed to fill whole buffer"},
      {"metadata size mismatch",
       [] {
         QfaImage img;
         img.add_namespace("eor/cell", 0, 0);
         // One 40-byte namespace makes the metadata 44 bytes, while a count of 2 needs 4 + 2 × 40
         // = 84.
         img.namespace_count = 2;
         return img.build();
       },
       "Corruption detected: QFA metadata size mismatch: header says 44, metadata contents "
       "require 84"},
      // 4 + 40 * 107374183 needs 33 bits; no 32-bit size can match it.
      {"metadata count needing 33 bits",
       [] {
         QfaImage img;
         img.namespace_count = 107374183;
         return img.build();
       },
       "Corruption detected: QFA metadata size mismatch: header says 4, metadata contents "
       "require 4294967324"},
      {"empty label",
       [] {
         QfaImage img = one_file_image();
         img.add_namespace("", 0, 1);
         return img.build();
       },
       "Invalid namespace: namespace label cannot be empty"},
      {"label with trailing data",
       [] {
         QfaImage img = one_file_image();
         // The label field is zero-padded; a byte after the zero that ends "eor" counts as
         // trailing data.
         auto raw = QfaImage::label("eor");
         raw[4] = 'x';
         img.add_namespace_raw({raw, 0, 1});
         return img.build();
       },
       "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
      {"label not utf-8",
       [] {
         QfaImage img = one_file_image();
         img.add_namespace("\xFF", 0, 1);
         return img.build();
       },
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 0"},
      {"same label twice",
       [] {
         QfaImage img = one_file_image();
         // Equal labels fail the same strict-order check as descending ones.
         img.add_namespace("eor/portal", 0, 1);
         img.add_namespace("eor/portal", 1, 0);
         return img.build();
       },
       "Corruption detected: QFA namespace metadata is not strictly sorted"},
      {"labels descending",
       [] {
         QfaImage img = one_file_image();
         img.add_namespace("eor/portal", 0, 1);
         img.add_namespace("eor/cell", 1, 0);
         return img.build();
       },
       "Corruption detected: QFA namespace metadata is not strictly sorted"},
      {"first span not at 0",
       [] {
         QfaImage img = one_file_image();
         // Spans must tile the records from 0 upward in label order.
         img.add_namespace("eor/portal", 1, 0);
         return img.build();
       },
       "Corruption detected: QFA namespace metadata is not contiguous: expected start 0, found 1"},
      {"gap between spans",
       [] {
         QfaImage img = one_file_image();
         // The empty cell span ends at 0, so the next span must also start at 0; starting at 1
         // leaves a gap.
         img.add_namespace("eor/cell", 0, 0);
         img.add_namespace("eor/portal", 1, 0);
         return img.build();
       },
       "Corruption detected: QFA namespace metadata is not contiguous: expected start 0, found 1"},
      {"span overflow",
       [] {
         QfaImage img = one_file_image();
         img.add_namespace("eor/cell", 0, 1);
         // 1 + 0xFFFFFFFF does not fit 32 bits and is caught before the comparison with the entry
         // count.
         img.add_namespace("eor/portal", 1, 0xFFFFFFFF);
         return img.build();
       },
       "Corruption detected: QFA namespace span overflow"},
      {"span past entry count",
       [] {
         QfaImage img = one_file_image();
         img.add_namespace("eor/portal", 0, 2);
         return img.build();
       },
       "Corruption detected: QFA namespace span exceeds total entry count (2 > 1)"},
      {"spans cover too little",
       [] {
         QfaImage img = one_file_image();
         // Two records, but the single explicit span covers only one.
         img.add_file("eor/portal", 2, bytes_of("de"));
         img.add_namespace("eor/portal", 0, 1);
         return img.build();
       },
       "Corruption detected: QFA namespace metadata covered 1 entries but header declares 2"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file; only the error text of the open is compared.
    const auto path = test::write_bytes(dir / "a.qfa", c.image());
    EXPECT_EQ(error_text(QfaReader::open(path)), c.expected);
  }
}

TEST(QfaReaderOpen, MissingFileNamesThePath) {
  TempDir dir;
  const auto path = dir / "absent.qfa";
  EXPECT_EQ(error_text(QfaReader::open(path)),
            "Failed to open file at " + path.string() + ": No such file or directory (os error 2)");
}

TEST(QfaReaderOpen, AcceptsValidArchivesWithUnusualLayouts) {
  const std::vector<std::pair<const char*, std::function<Bytes()>>> cases = {
      {"no metadata and no entries",
       [] {
         // With no records, an archive may leave out the namespace table entirely.
         QfaImage img;
         img.omit_metadata = true;
         return img.build();
       }},
      {"bytes after the index",
       [] {
         // Bytes outside the index, data and metadata ranges are ignored, whether they trail the
         // index or sit unreferenced before the metadata.
         QfaImage img = one_file_image();
         img.trailer = bytes_of("tail");
         return img.build();
       }},
      {"unreferenced bytes before the metadata",
       [] {
         QfaImage img = one_file_image();
         img.add_data(bytes_of("unreferenced"));
         return img.build();
       }},
      {"32-byte label",
       [] {
         QfaImage img;
         img.add_file("eor/portal", 7, bytes_of("x"));
         // The record's label fills all 32 bytes of its field, with no terminating zero.
         img.entries()[0].ns = QfaImage::label("abcdefghijklmnopqrstuvwxyz012345");
         return img.build();
       }},
  };
  TempDir dir;
  for (const auto& [name, image] : cases) {
    SCOPED_TRACE(name);
    auto r = QfaReader::open(test::write_bytes(dir / "a.qfa", image()));
    ASSERT_TRUE(r) << r.error().to_string();
    // Every record of every span is fetched by key and must decode to its declared size.
    for (const auto& span : r->spans()) {
      for (std::uint32_t i = span.start_index; i < span.start_index + span.entry_count; ++i) {
        auto e = r->read_entry_at(i);
        ASSERT_TRUE(e);
        auto data = r->get_file_in_namespace(span.ns.as_str(), e->file_id);
        ASSERT_TRUE(data) << data.error().to_string();
        EXPECT_EQ(data->size(), e->size);
      }
    }
  }
}

TEST(QfaReaderOpen, EmptyArchiveHasNoSpansAndFindsNothing) {
  TempDir dir;
  auto r = QfaReader::open(test::write_bytes(dir / "a.qfa", QfaImage().build()));
  ASSERT_TRUE(r);
  // An empty archive still answers a lookup, with not-found rather than an error about the index.
  EXPECT_TRUE(r->spans().empty());
  EXPECT_EQ(r->header().entry_count, 0u);
  EXPECT_EQ(error_text(r->get_file_in_namespace("eor/portal", 0x2B)),
            "File ID 0000002B not found in provider");
}

// A frame of `data` without a recorded content size, as streaming producers write it.
Bytes frame_without_size(const Bytes& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // With the content-size flag off the frame header carries no size, so a reader learns the length
  // only by decoding.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // Sized to the worst-case compressed length, then cut to what ZSTD_compress2 returns.
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  out.resize(n);
  return out;
}

struct LookupCase {
  const char* name;
  std::string ns;
  std::uint32_t file_id;
  std::string expected;
};

// One archive holding a good file and one broken entry per lookup failure.
class QfaReaderLookup : public ::testing::Test {
 protected:
  // Records keep add order: record 0 is eor/cell 0x10 and records 1 to 9 are eor/portal ids 1 to
  // 9, so entries()[2] and [3] below are ids 2 and 3.
  void SetUp() override {
    const Bytes text = test::compressible_bytes(1000, 1);
    QfaImage img;
    img.add_file("eor/cell", 0x10, bytes_of("good contents"));
    img.add_file("eor/portal", 0x01, bytes_of("raw"));
    img.add_file("eor/portal", 0x02, bytes_of("past the end"));
    img.add_file("eor/portal", 0x03, bytes_of("overflowing"));
    // The declared size is one off either way from the 1000 bytes the frame decodes to.
    img.add_file("eor/portal", 0x04, text, true).size = 1001;  // frame yields less
    img.add_file("eor/portal", 0x05, text, true).size = 999;   // frame yields more
    img.add_file("eor/portal", 0x06, bytes_of("not a zstd frame"), false, kQfaFlagZstd);
    img.add_file("eor/portal", 0x07, bytes_of("hidden"), false, kQfaFlagSkipWholeLoad);
    const Bytes no_size = frame_without_size(text);
    QfaEntry e;
    e.ns = QfaImage::label("eor/portal");
    e.file_id = 0x08;  // no declared size, the entry claims 4 GiB - 1
    e.offset = img.add_data(no_size);
    e.comp_size = static_cast<std::uint32_t>(no_size.size());
    e.size = 0xFFFFFFFF;
    e.flags = kQfaFlagZstd;
    img.add_entry(e);
    // Ids 8 and 9 point at the same frame bytes; only the size each entry declares differs.
    e.file_id = 0x09;  // no declared size, yields more than the entry says
    e.size = 10;
    img.add_entry(e);
    // Id 3's 11 bytes at offset 2^64 − 4 make the offset sum overflow.
    img.entries()[3].offset = std::numeric_limits<std::uint64_t>::max() - 3;
    // The first build only measures the image; changing id 2's offset leaves the length as it was,
    // so size − 5 puts its 12 bytes 7 past the end.
    image_ = img.build();
    img.entries()[2].offset = image_.size() - 5;
    image_ = img.build();
    path_ = test::write_bytes(dir_ / "a.qfa", image_);
  }

  TempDir dir_;
  Bytes image_;
  std::filesystem::path path_;
};

TEST_F(QfaReaderLookup, EachFailureHasItsTextAndLeavesTheReaderUsable) {
  const std::string len = std::to_string(image_.size());
  // Ids 0 and 0x10 miss the portal span from below and by absence. 0x04 and 0x08 decode to 1000
  // bytes and fail the size comparison. 0x05 and 0x09 would yield more than declared and fail as
  // unrecoverable.
  const std::vector<LookupCase> cases = {
      {"namespace without span", "eor/local", 0x10, "File ID 00000010 not found in provider"},
      {"id absent from span", "eor/portal", 0x10, "File ID 00000010 not found in provider"},
      {"id below span", "eor/portal", 0x00, "File ID 00000000 not found in provider"},
      {"empty label", "", 1, "Invalid namespace: namespace label cannot be empty"},
      {"label too long", std::string(33, 'a'), 1,
       "Invalid namespace: namespace label '" + std::string(33, 'a') + "' exceeds 32 bytes"},
      {"range past the end", "eor/portal", 0x02,
       "Corruption detected: Entry range out of bounds for 0x00000002: offset " +
           std::to_string(image_.size() - 5) + " + comp_size 12 > file_len " + len},
      {"offset overflow", "eor/portal", 0x03,
       "Corruption detected: Entry offset overflow for 0x00000003: offset 18446744073709551612 "
       "+ comp_size 11"},
      {"frame yields less", "eor/portal", 0x04,
       "Corruption detected: Decompressed size mismatch for 0x00000004: expected 1001, got 1000"},
      {"frame yields more", "eor/portal", 0x05, "Failed to recover compressed file 00000005"},
      {"not a frame", "eor/portal", 0x06, "Failed to recover compressed file 00000006"},
      {"undeclared frame, huge size", "eor/portal", 0x08,
       "Corruption detected: Decompressed size mismatch for 0x00000008: expected 4294967295, got "
       "1000"},
      {"undeclared frame yields more", "eor/portal", 0x09,
       "Failed to recover compressed file 00000009"},
  };
  auto reader = QfaReader::open(path_);
  ASSERT_TRUE(reader) << reader.error().to_string();
  // A good lookup follows each failure, so no failure may leave state that breaks the next call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(reader->get_file_in_namespace(c.ns, c.file_id)), c.expected);
    auto good = reader->get_file_in_namespace("eor/cell", 0x10);
    ASSERT_TRUE(good);
    EXPECT_EQ(test::as_text(*good), "good contents");
  }
}

TEST_F(QfaReaderLookup, EntryExcludedFromWholeLoadingIsStillFoundByKey) {
  auto reader = QfaReader::open(path_);
  ASSERT_TRUE(reader);
  // The skip flag only keeps a record out of load_all; a keyed lookup still returns it.
  auto r = reader->get_file_in_namespace("eor/portal", 0x07);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(test::as_text(*r), "hidden");
}

TEST_F(QfaReaderLookup, ReadEntryAtDecodesRecordsAndFailsPastTheEnd) {
  auto reader = QfaReader::open(path_);
  ASSERT_TRUE(reader);
  auto e = reader->read_entry_at(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->file_id, 0x10u);
  // Record 0's data starts right after the 24-byte header, and since it is stored raw both sizes
  // are 13, the length of "good contents".
  EXPECT_EQ(e->offset, 24u);
  EXPECT_EQ(e->size, 13u);
  EXPECT_EQ(e->comp_size, 13u);
  auto ns = e->namespace_id();
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->as_str(), "eor/cell");
  // Position entry_count is one past the last record and fails as a short read.
  EXPECT_EQ(error_text(reader->read_entry_at(reader->header().entry_count)),
            "IO error: failed to fill whole buffer");
}

// Exit status 0 when the lookup of eor/portal:1 fails with DecompressionFailed while the address
// space is capped at 1 GiB.
[[maybe_unused]] int lookup_with_capped_memory(const QfaReader& reader) {
  // Soft and hard limits both drop to 1 GiB; the call runs in the death-test child, so the test
  // process keeps its own limit.
  const rlimit lim{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
  setrlimit(RLIMIT_AS, &lim);
  const auto text = error_text(reader.get_file_in_namespace("eor/portal", 1));
  std::fprintf(stderr, "%s\n", text.c_str());
  // Exits 0 only for the exact recovery-failure text; any other text, or a crash for lack of
  // address space, fails the test.
  return text == "Failed to recover compressed file 00000001" ? 0 : 1;
}

// A frame that declares 4 GiB - 1 bytes of content but holds ten: the reader must judge it
// without reserving what it declares. The lookup runs in a child whose address space is capped
// well below the declared size.
TEST(QfaReaderMemory, HostileDeclaredSizeIsNotReservedUpFront) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address-space limits do not mix with the address sanitizer";
#else
  // Magic, single-segment descriptor with a 4-byte content size, then one last RLE block of 10.
  const Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0xFF, 0xFF, 0xFF, 0xFF, 0x53, 0x00, 0x00, 'x'};
  // Confirms that the hand-made frame header declares 0xFFFFFFFF before the archive is built
  // around it.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), 0xFFFFFFFFull);
  QfaImage img;
  QfaEntry e;
  e.ns = QfaImage::label("eor/portal");
  e.file_id = 1;
  e.offset = img.add_data(frame);
  e.comp_size = static_cast<std::uint32_t>(frame.size());
  e.size = 0xFFFFFFFF;
  e.flags = kQfaFlagZstd;
  img.add_entry(e);
  TempDir dir;
  auto reader = QfaReader::open(test::write_bytes(dir / "a.qfa", img.build()));
  ASSERT_TRUE(reader);
  // EXPECT_EXIT runs the lookup in a child process; the empty pattern accepts any standard-error
  // output, so only exit status 0 decides.
  EXPECT_EXIT(std::exit(lookup_with_capped_memory(*reader)), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace pak
