// The catalog reader: round trips through the writer, hand-made bytes, and damaged catalogs.
#include "manifest/catalog_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

namespace pak {
namespace {

// Fills every byte of the prefix with one value, so each record's digest can be told apart by that
// single byte.
DigestPrefix prefix_of(std::uint8_t fill) {
  DigestPrefix p;
  p.fill(fill);
  return p;
}

// The bytes the writer produces for these entries.
Bytes written(std::vector<CatalogEntry> entries) {
  // Collects every span in order and reports it as fully written, so out holds exactly the bytes
  // of the file and the writer never has to retry.
  struct Sink : ByteSink {
    Bytes out;
    IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
      out.insert(out.end(), data.begin(), data.end());
      return data.size();
    }
  } sink;
  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void. The label "ns" does not reach the bytes, because the header carries no label.
  EXPECT_TRUE(NamespaceCatalog("ns", 0, std::move(entries)).write_to(sink).has_value());
  return sink.out;
}

// Recomputes the checksum of a body edited by a test, so that only the edit itself is seen.
void fix_crc(Bytes& file) {
  // The last 8 bytes are the stored CRC-32 and the "SNFQ" trailer, and the checksum covers
  // everything before them.
  const std::size_t body = file.size() - 8;
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, file.data(), body));
  // Overwrites the stored CRC with the new one, low byte first.
  for (int i = 0; i < 4; ++i) file[body + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

// Sizes sit on LEB128 boundaries: 127 takes one byte, 128 takes two and UINT64_MAX takes ten.
// After sorting, the ids give deltas 0, 0x0E000002, 5 and 0xF1FFFFF8, and the last of these needs
// five bytes.
TEST(CatalogReader, ReadsBackWhatTheWriterWrote) {
  const std::vector<CatalogEntry> entries = {
      {prefix_of(1), 0, 0},
      {prefix_of(2), 127, 0x0E000002},
      {prefix_of(3), 128, 0x0E000007},
      {prefix_of(4), UINT64_MAX, 0xFFFFFFFF},
  };
  auto r = decode_catalog(written(entries));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->flags, 0);
  EXPECT_EQ(r->entries, entries);

  // With no records the file is the 24-byte minimum: 16 header bytes, the CRC and the trailer.
  auto empty = decode_catalog(written({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->entries.empty());
}

TEST(CatalogReader, HandMadeRecordWithMultiByteDelta) {
  // Header, one record (delta 0x0E000002 = 82 80 80 70, 16 bytes of 0xAB, size 300 = AC 02).
  Bytes file = {'Q', 'F', 'N', 'S', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x82, 0x80, 0x80, 0x70};
  // The 16 digest bytes follow the delta directly, with no length or separator between the fields
  // of a record.
  file.insert(file.end(), 16, 0xAB);
  // The four zeros are the CRC slot that fix_crc fills. Size 300 is 0x2C | 0x80, then 300 >> 7 =
  // 2.
  file.insert(file.end(), {0xAC, 0x02, 0, 0, 0, 0, 'S', 'N', 'F', 'Q'});
  fix_crc(file);
  auto r = decode_catalog(file);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->entries.size(), 1u);
  // The first record's id is its delta from 0, so the id is 0x0E000002 itself.
  EXPECT_EQ(r->entries[0], (CatalogEntry{prefix_of(0xAB), 300, 0x0E000002}));
}

TEST(CatalogReader, DamagedCatalogsAreRefusedWithTheirReason) {
  // 16 header bytes, records of 18 (id 1, size 5) and 19 bytes (delta 8, size 300 = AC 02) from
  // offset 16 and 34, the checksum at 53, the trailer at 57: 61 bytes.
  const Bytes good = written({{prefix_of(1), 5, 1}, {prefix_of(2), 300, 9}});
  // Pins the layout that the offsets below rely on: 16 + 18 + 19 = 53 body bytes, then 4 CRC bytes
  // and 4 trailer bytes.
  ASSERT_EQ(good.size(), 61u);
  using Kind = CatalogReadError::Kind;
  struct Case {
    const char* name;
    Bytes file;
    Kind kind;
    std::string message;
  };
  // Each case starts from a fresh copy of the good file. By default the CRC is recomputed, so an
  // edit to the header or the records is reported for itself and not as a checksum failure. The
  // trailer and CRC cases pass false to keep the stored value.
  auto edit = [&](auto f, bool recompute_crc = true) {
    Bytes b = good;
    f(b);
    if (recompute_crc) fix_crc(b);
    return b;
  };
  const std::string no_trailer = "no trailer \"SNFQ\" at the end (cut short or not a catalog)";
  // The expectations fix the order of the first checks. A 23-byte file with no trailer is refused
  // for its length, and a cut file with a wrong CRC is refused for its trailer. "Room for at most"
  // is the body bytes after the header divided by 18, the smallest record: 37 / 18 = 2.
  const Case cases[] = {
      {"empty file", {}, Kind::Damaged, "0 bytes, shorter than the 24 of an empty catalog"},
      {"one byte short of an empty catalog", Bytes(23, 0), Kind::Damaged,
       "23 bytes, shorter than the 24 of an empty catalog"},
      {"cut short", Bytes(good.begin(), good.end() - 3), Kind::Damaged, no_trailer},
      {"cut inside the records, trailer kept",
       [&] {
         Bytes b = good;
         // Keeps the header and 14 record bytes ahead of the CRC and trailer. That is fewer than
         // the 18 bytes a record needs at least, so room is 0.
         b.erase(b.begin() + 30, b.end() - 8);
         fix_crc(b);
         return b;
       }(),
       Kind::Damaged, "2 records announced, but the file has room for at most 0"},
      {"bad trailer", edit([](Bytes& b) { b.back() = 'X'; }, false), Kind::Damaged, no_trailer},
      {"bad CRC", edit([](Bytes& b) { b[20] ^= 1; }, false), Kind::BadCrc,
       "CRC-32 8da6415e stored, bb54d1ad computed"},
      {"bad magic", edit([](Bytes& b) { b[0] = 'X'; }), Kind::Damaged,
       "no magic \"QFNS\" at the start"},
      {"version 2", edit([](Bytes& b) { b[4] = 2; }), Kind::Damaged,
       "catalog version 2, only 1 is known"},
      {"version 0", edit([](Bytes& b) { b[4] = 0; }), Kind::Damaged,
       "catalog version 0, only 1 is known"},
      {"full-digest flag", edit([](Bytes& b) { b[5] = 1; }), Kind::Damaged,
       "unsupported flags 0x01"},
      {"unknown flag", edit([](Bytes& b) { b[5] = 0x80; }), Kind::Damaged,
       "unsupported flags 0x80"},
      {"count too large for the bytes", edit([](Bytes& b) {
         // The count is a little-endian 32-bit value at offset 8, so setting its two low bytes
         // announces 65535.
         b[8] = 0xFF;
         b[9] = 0xFF;
       }),
       Kind::Damaged, "65535 records announced, but the file has room for at most 2"},
      {"count of 2^32 - 1", edit([](Bytes& b) { std::fill_n(b.begin() + 8, 4, 0xFF); }),
       Kind::Damaged, "4294967295 records announced, but the file has room for at most 2"},
      {"count one short: bytes left over", edit([](Bytes& b) { b[8] = 1; }), Kind::Damaged,
       "19 bytes after the last of 1 records"},
      {"count 0 with records", edit([](Bytes& b) { b[8] = 0; }), Kind::Damaged,
       "37 bytes after the last of 0 records"},
      {"size LEB128 overrunning into the checksum", edit([](Bytes& b) { b[b.size() - 9] |= 0x80; }),
       Kind::Damaged, "record 1 at offset 34: size cut short or overlong"},
      {"second delta overlong", edit([](Bytes& b) {
         // Delta 8 written in five bytes, the last carrying bits beyond 32.
         b[34] = 0x88;
         // The continuation bit in 0x88 keeps the delta going. The fifth byte, 0x7F, sets bits 28
         // to 34, which is past 32 bits.
         b.insert(b.begin() + 35, {0x80, 0x80, 0x80, 0x7F});
       }),
       Kind::Damaged, "record 1 at offset 34: file-id delta cut short or overlong"},
      {"digest cut short by a long delta", edit([](Bytes& b) {
         // The second delta takes five bytes, so its digest runs into the checksum.
         b[34] = 0x88;
         // The value is 8 again but spread over five bytes ending in 0x00. The reader accepts
         // this, so it goes on to the digest.
         b.insert(b.begin() + 35, {0x80, 0x80, 0x80, 0x00});
         // Removes the four added bytes and one more, shrinking the body to 52 bytes. The digest
         // starting at 39 then finds only 13 bytes before the CRC.
         b.erase(b.begin() + 39, b.begin() + 44);
       }),
       Kind::Damaged, "record 1 at offset 34: digest cut short"},
  };
  // The trace names the failing case. ASSERT_FALSE stops the test before r.error() is read from a
  // success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_catalog(c.file);
    ASSERT_FALSE(r.has_value());
    // The kind separates a checksum mismatch from other damage, and the message is printed when
    // the kind differs.
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(CatalogReader, OverlongNumbersAndIdOverflow) {
  // Builds a file of count identical records, each with the given delta and size bytes and a
  // zeroed digest, then frames it with a real CRC. The count goes into the low byte of the count
  // field only.
  auto file_with_record = [](std::initializer_list<std::uint8_t> delta,
                             std::initializer_list<std::uint8_t> size, std::uint8_t count = 1) {
    Bytes file = {'Q', 'F', 'N', 'S', 1, 0, 0, 0, count, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
      file.insert(file.end(), delta);
      file.insert(file.end(), 16, 0);
      file.insert(file.end(), size);
    }
    file.insert(file.end(), {0, 0, 0, 0, 'S', 'N', 'F', 'Q'});
    fix_crc(file);
    return decode_catalog(file);
  };
  // The largest delta and size are accepted...
  EXPECT_TRUE(file_with_record({0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
                               {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})
                  .has_value());
  // ...one bit more is not, nor a sixth delta byte, nor an eleventh size byte.
  const std::string delta = "record 0 at offset 16: file-id delta cut short or overlong";
  const std::string size = "record 0 at offset 16: size cut short or overlong";
  // The first delta sets bit 32 in its fifth byte. The second has a sixth byte even though its
  // value is 0. The third size's tenth byte, 0x02, sets bit 64, and the fourth size is eleven
  // bytes long.
  const std::pair<Result<DecodedCatalog, CatalogReadError>, std::string> overlong[] = {
      {file_with_record({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, {0}), delta},
      {file_with_record({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, {0}), delta},
      {file_with_record({0}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), size},
      {file_with_record({0}, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       size},
  };
  for (const auto& [r, message] : overlong) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, message);
  }
  // Two records of delta 0xFFFFFFFF run past the last 32-bit id.
  auto overflow = file_with_record({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, {0}, 2);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message, "record 1 at offset 38: file id beyond 0xFFFFFFFF");
  // A repeated id is valid in the format and returned as it is.
  auto repeated = file_with_record({0}, {1}, 2);
  ASSERT_TRUE(repeated.has_value());
  ASSERT_EQ(repeated->entries.size(), 2u);
  EXPECT_EQ(repeated->entries[1].file_id, 0u);
}

}  // namespace
}  // namespace pak
