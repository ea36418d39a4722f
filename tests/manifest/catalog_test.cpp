// The namespace catalog: LEB128, record bytes, checksum and trailer, refusals, and the write loop.
#include "manifest/catalog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>

#include "support/temp_dir.hpp"

namespace pak {
namespace {

// A plain bitwise CRC-32 (reflected 0xEDB88320), independent of the zlib call under test.
std::uint32_t reference_crc32(std::span<const std::uint8_t> data) {
  // Starts from all ones and inverts at the end. 0u - (crc & 1) is all ones when the low bit is
  // set and zero otherwise, so the polynomial is XORed in only on those shifts, without a branch.
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Copies the characters as bytes, so text read from a file can be compared with Bytes.
Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

void append(Bytes& out, std::initializer_list<std::uint8_t> b) {
  out.insert(out.end(), b);
}

DigestPrefix prefix_of(std::uint8_t fill) {
  DigestPrefix p;
  p.fill(fill);
  return p;
}

// The complete file a catalog with this body must produce.
Bytes framed(Bytes body) {
  // The CRC comes from the reference and not from zlib, so a fault in the writer's checksum call
  // cannot also hide in the expected bytes. It is appended low byte first, before the trailer.
  const std::uint32_t crc = reference_crc32(body);
  append(body, {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)});
  append(body, {'S', 'N', 'F', 'Q'});
  return body;
}

TEST(Crc32, ReferenceMatchesTheCheckValue) {
  // 0xCBF43926 is the standard CRC-32 check value for "123456789".
  EXPECT_EQ(reference_crc32(bytes("123456789")), 0xCBF43926u);
}

// Each byte holds seven bits, lowest first, and 0x80 marks that more bytes follow. For example,
// 128 becomes 0x80 0x01, and 0xFFFFFFFF needs five bytes.
TEST(Leb128, EncodesTheWorkedValues) {
  struct Case {
    std::uint64_t value;
    Bytes encoded;
  };
  for (const Case& c : {
           Case{0, {0x00}},
           Case{127, {0x7F}},
           Case{128, {0x80, 0x01}},
           Case{300, {0xAC, 0x02}},
           Case{0x0E000002, {0x82, 0x80, 0x80, 0x70}},
           Case{0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
           Case{~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
       }) {
    // Ten bytes hold any 64-bit value, since 64 / 7 rounded up is 10.
    std::uint8_t buf[10];
    const std::size_t n = write_leb128(c.value, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.encoded) << c.value;
    // leb128_size must predict exactly the count that write_leb128 returns.
    EXPECT_EQ(leb128_size(c.value), c.encoded.size()) << c.value;
  }
}

TEST(NamespaceCatalog, EmptyCatalogIsTwentyFourBytes) {
  test::TempDir dir;
  const auto path = dir / "empty.bin";
  // Goes through the descriptor overload of write_to and then reads the real file back from disk.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(NamespaceCatalog("eor/portal", 0, {}).write_to(fd).has_value());
  ::close(fd);
  // The header is the magic, version 1, flags 0, two zero bytes, a zero 32-bit count and four more
  // zeros. The label "eor/portal" is not part of the file.
  const Bytes header = {'Q', 'F', 'N', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string file = test::read_file(path);
  EXPECT_EQ(bytes(file), framed(header));
  EXPECT_EQ(file.size(), 24u);
}

TEST(NamespaceCatalog, RecordsAreSortedDeltaCoded) {
  // Handed in descending order with an id repeated: the constructor sorts stably.
  const NamespaceCatalog cat("eor/portal", 0,
                             {{prefix_of(0xBB), 300, 0x0E000007},
                              {prefix_of(0xAA), 0, 0x0E000002},
                              {prefix_of(0xCC), ~0ull, 0x0E000007}});
  ASSERT_EQ(cat.entries().size(), 3u);
  // Sorting uses only file_id, and equal ids keep their input order, so 0xBB stays before 0xCC.
  EXPECT_EQ(cat.entries()[0].file_id, 0x0E000002u);
  EXPECT_EQ(cat.entries()[1].digest_prefix, prefix_of(0xBB));
  EXPECT_EQ(cat.entries()[2].digest_prefix, prefix_of(0xCC));

  // The count of 3 sits at offset 8. Each record is a delta, 16 digest bytes and a size.
  Bytes expected = {'Q', 'F', 'N', 'S', 1, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  append(expected, {0x82, 0x80, 0x80, 0x70});
  expected.insert(expected.end(), 16, 0xAA);
  append(expected, {0x00});
  // The delta is 0x0E000007 - 0x0E000002 = 5.
  append(expected, {0x05});
  expected.insert(expected.end(), 16, 0xBB);
  append(expected, {0xAC, 0x02});
  append(expected, {0x00});  // same id again: delta 0
  expected.insert(expected.end(), 16, 0xCC);
  append(expected, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

  // encode_body gives only the header and records; the CRC and trailer are added when writing.
  auto body = cat.encode_body();
  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(*body, expected);
}

// Records what it is given and plays back a script of results, one per call; after the script it
// accepts everything.
class ScriptedSink : public ByteSink {
 public:
  using Step = IoResult<std::size_t>;
  // Each call to write takes one scripted result off the front.
  explicit ScriptedSink(std::deque<Step> script) : script_(std::move(script)) {}

  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    // Counts every call, including those that return an error.
    ++calls;
    // Once the script is used up, a call accepts all of data.
    Step step = data.size();
    if (!script_.empty()) {
      step = script_.front();
      script_.pop_front();
    }
    // A success is clamped to data.size(), and only that many leading bytes are recorded. An error
    // records nothing.
    if (step) {
      *step = std::min(*step, data.size());
      written.insert(written.end(), data.begin(), data.begin() + *step);
    }
    return step;
  }

  Bytes written;
  int calls = 0;

 private:
  std::deque<Step> script_;
};

NamespaceCatalog two_entry_catalog() {
  return NamespaceCatalog("eor/cell", 0, {{prefix_of(1), 5, 9}, {prefix_of(2), 6, 3}});
}

TEST(NamespaceCatalog, WriteRepeatsInterruptedAndContinuesShortWrites) {
  const NamespaceCatalog cat = two_entry_catalog();
  // The expected output is the body framed with the reference CRC: ids 3 and 9 give two 18-byte
  // records, so 52 body bytes and 60 in all.
  const Bytes whole = framed(*cat.encode_body());
  const auto eintr = std::unexpected(IoError::from_errno(EINTR));
  // EINTR is retried without losing a byte, and each short count resumes at the next unwritten
  // byte. After 1 + 1 + 7 + 3 + 1 = 13 bytes, the sink takes the rest.
  ScriptedSink sink({eintr, 1, 1, eintr, 7, eintr, 3, 1});
  ASSERT_TRUE(cat.write_to(sink).has_value());
  EXPECT_EQ(sink.written, whole);
}

TEST(NamespaceCatalog, WriteErrorsStopAtOnce) {
  const NamespaceCatalog cat = two_entry_catalog();
  {
    // A write that returns 0 after 5 bytes is reported as write_zero at once, with no third call.
    ScriptedSink sink({5, 0});
    auto r = cat.write_to(sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), IoError::write_zero());
    EXPECT_EQ(r.error().to_string(), "failed to write whole buffer");
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(sink.written.size(), 5u);
  }
  {
    // Any other error ends the write on the first call, with no retry.
    ScriptedSink sink({std::unexpected(IoError::from_errno(ENOSPC))});
    auto r = cat.write_to(sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ENOSPC);
    EXPECT_EQ(sink.calls, 1);
  }
}

TEST(NamespaceCatalog, WriteToABadDescriptorReportsTheOsError) {
  // -1 is never a valid descriptor, so the OS error EBADF comes back unchanged.
  auto r = two_entry_catalog().write_to(-1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), EBADF);
}

TEST(NamespaceCatalog, RefusesFullDigestFlagOnceThereAreRecords) {
  // The full-digest flag cannot be encoded once there is at least one record.
  auto refused =
      NamespaceCatalog("x", kCatalogFlagFullSha256, {{prefix_of(1), 1, 1}}).encode_body();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");

  ScriptedSink sink({});
  EXPECT_FALSE(NamespaceCatalog("x", kCatalogFlagFullSha256, {{prefix_of(1), 1, 1}})
                   .write_to(sink)
                   .has_value());
  // write_to fails before a single byte reaches the sink.
  EXPECT_TRUE(sink.written.empty());

  // Without records the flag is only a header byte.
  auto empty = NamespaceCatalog("x", kCatalogFlagFullSha256 | 0x80, {}).encode_body();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (Bytes{'Q', 'F', 'N', 'S', 1, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EncodeCatalogBody, RefusesEntriesOutOfOrder) {
  const CatalogEntry entries[] = {{prefix_of(1), 1, 7}, {prefix_of(2), 1, 6}};
  // Unlike the NamespaceCatalog constructor, encode_catalog_body does not sort, so ids 7 then 6
  // are refused.
  auto r = encode_catalog_body(0, entries);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "entries must be sorted ascending by file_id");
}

}  // namespace
}  // namespace pak
