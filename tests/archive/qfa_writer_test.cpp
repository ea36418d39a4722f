// The stream writer: exact bytes of small archives, round trips through the reader, refusals,
// I/O failures and the compression-failure warning.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "archive/qfa_reader.hpp"
#include "archive/qfa_writer.hpp"
#include "archive_fixtures.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "encode/qfa_image.hpp"
#include "support/log_env.hpp"

namespace pak {
namespace {

using test::bytes_of;
using test::error_text;
using test::TempDir;

Bytes file_bytes(const std::filesystem::path& p) {
  return bytes_of(test::read_file(p));
}

// Nothing is added, so `finish` alone must produce exactly these 28 bytes. The whole file is
// compared, so a change to any header field shows up here.
TEST(QfaStreamWriter, EmptyArchiveIsTheTwentyEightByteImage) {
  TempDir dir;
  auto w = QfaStreamWriter::create(dir / "a.qfa");
  ASSERT_TRUE(w);
  // `finish` takes the writer as an rvalue, so each test moves out of the returned value to call
  // it, and the writer is not used afterwards.
  ASSERT_TRUE(std::move(*w).finish());
  const Bytes expected = {'Q', 'F', 'A', 0, 2, 0, 0, 0, 0, 0, 0, 0, 28, 0,
                          0,   0,   0,   0, 0, 0, 4, 0, 0, 0, 0, 0, 0,  0};
  EXPECT_EQ(file_bytes(dir / "a.qfa"), expected);
}

TEST(QfaStreamWriter, DataKeepsAdditionOrderWhileIndexAndMetadataAreSorted) {
  TempDir dir;
  // The 100 compressible bytes are expected to be stored as a zstd frame (the `true` passed to
  // `add_file`), while the 10 random bytes are stored as they are.
  const Bytes portal = test::compressible_bytes(100, 7);
  const Bytes cell = test::random_bytes(10, 3);
  {
    auto w = QfaStreamWriter::create(dir / "a.qfa");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add("eor/portal", 0x01000001, 0, portal));
    ASSERT_TRUE(w->add("eor/cell", 0x0000FFFF, 0, cell));
    ASSERT_TRUE(std::move(*w).finish());
  }
  // The same layout built field by field: portal frame, cell bytes, then sorted metadata/index.
  QfaImage img;
  img.add_file("eor/portal", 0x01000001, portal, true);
  img.add_file("eor/cell", 0x0000FFFF, cell);
  // The expected image has to sort its index before `build`. The writer's file has a sorted index
  // even though the data was appended in call order.
  img.sort_index();
  const Bytes expected = img.build();
  const Bytes actual = file_bytes(dir / "a.qfa");
  ASSERT_EQ(actual, expected);

  // After sorting, "eor/cell" comes before "eor/portal", so entry 1 is the portal and its
  // `comp_size` is the frame length.
  const std::uint32_t frame = img.entries()[1].comp_size;
  ASSERT_LT(frame, 100u);
  // Data starts at 24, as the portal offset shows. For example, a 40-byte frame gives 24 + 40 + 10
  // + 84 + 120 = 278 bytes.
  EXPECT_EQ(actual.size(), 24 + frame + 10 + 84 + 120);
  // The cell record comes first in the index but its data second in the file.
  EXPECT_EQ(img.entries()[0].offset, 24u + frame);
  EXPECT_EQ(img.entries()[1].offset, 24u);
  EXPECT_EQ(img.entries()[1].flags, kQfaFlagZstd);
  // The cell's raw bytes occupy [24 + frame, 34 + frame), directly after the portal frame.
  EXPECT_EQ(Bytes(actual.begin() + 24 + frame, actual.begin() + 34 + frame), cell);
}

TEST(QfaStreamWriter, IndexSortsByNamespaceThenIdAndSpansFollow) {
  TempDir dir;
  {
    auto w = QfaStreamWriter::create(dir / "a.qfa");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add("eor/portal", 5, 0, bytes_of("five")));
    ASSERT_TRUE(w->add("eor/cell", 9, 0, bytes_of("nine")));
    ASSERT_TRUE(w->add("eor/portal", 2, 0, bytes_of("two")));
    // "eor" is a prefix of the other labels and must sort before them.
    ASSERT_TRUE(w->add("eor", 1, 0, bytes_of("prefix label")));
    ASSERT_TRUE(std::move(*w).finish());
  }
  auto r = QfaReader::open(dir / "a.qfa");
  ASSERT_TRUE(r) << r.error().to_string();
  // Each offset follows from the earlier payload lengths in addition order: "five" at 24, "nine"
  // at 24+4 = 28, "two" at 28+4 = 32, "prefix label" at 32+3 = 35. These small payloads are
  // therefore stored uncompressed.
  const std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>> expected = {
      {"eor", 1, 35}, {"eor/cell", 9, 28}, {"eor/portal", 2, 32}, {"eor/portal", 5, 24}};
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    auto e = r->read_entry_at(i);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->namespace_id()->as_str(), std::get<0>(expected[i]));
    EXPECT_EQ(e->file_id, std::get<1>(expected[i]));
    EXPECT_EQ(e->offset, std::get<2>(expected[i]));
  }
  // There is one span per distinct namespace, each a run of consecutive sorted index positions.
  // "eor/portal" covers indices 2 and 3.
  ASSERT_EQ(r->spans().size(), 3u);
  const std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> spans = {
      {"eor", 0, 1}, {"eor/cell", 1, 1}, {"eor/portal", 2, 2}};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(r->spans()[i].ns.as_str(), std::get<0>(spans[i]));
    EXPECT_EQ(r->spans()[i].start_index, std::get<1>(spans[i]));
    EXPECT_EQ(r->spans()[i].entry_count, std::get<2>(spans[i]));
  }
}

// The cases cover zeros that must compress, random data that must stay raw, an empty payload, the
// maximum id, a 32-character label, UTF-8 bytes and non-zero type ids.
TEST(QfaStreamWriter, EverythingAddedReadsBackByteForByte) {
  struct File {
    std::string ns;
    std::uint32_t id;
    std::uint32_t type_id;
    Bytes data;
    std::uint8_t flags;  // how it must be stored
  };
  std::vector<File> files = {
      {"eor/portal", 0x06000001, 0, Bytes(4096, 0), kQfaFlagZstd},
      {"eor/portal", 0x06000000, 7, test::random_bytes(3000, 1), 0},
      {"eor/cell", 0xFFFFFFFF, 0, {}, 0},
      {"eor/cell", 0, 0, test::compressible_bytes(200000, 2), kQfaFlagZstd},
      {"abcdefghijklmnopqrstuvwxyz012345", 3, 9, bytes_of("x"), 0},
      {"eor/local", 0x21000001, 0, bytes_of("\xC3\xA9t\xC3\xA9"), 0},
  };
  // The ids 0x100 + 3i run up to 0x481, so they never collide with each other, with 0 or with
  // 0xFFFFFFFF. Sizes cycle from 0 to 16.
  for (std::uint32_t i = 0; i < 300; ++i)
    files.push_back({"eor/cell", 0x100 + i * 3, 0, test::random_bytes(i % 17, i), 0});

  TempDir dir;
  {
    auto w = QfaStreamWriter::create(dir / "a.qfa");
    ASSERT_TRUE(w);
    for (const auto& f : files) ASSERT_TRUE(w->add(f.ns, f.id, f.type_id, f.data));
    ASSERT_TRUE(std::move(*w).finish());
  }
  auto r = QfaReader::open(dir / "a.qfa");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->header().entry_count, files.size());
  // Records are keyed by (namespace, id), so the checks below do not depend on the order of the
  // index.
  std::map<std::pair<std::string, std::uint32_t>, QfaEntry> records;
  for (std::uint32_t i = 0; i < r->header().entry_count; ++i) {
    auto e = r->read_entry_at(i);
    ASSERT_TRUE(e);
    records[{std::string(e->namespace_id()->as_str()), e->file_id}] = *e;
  }
  for (const auto& f : files) {
    SCOPED_TRACE(f.ns + ":" + std::to_string(f.id));
    auto data = r->get_file_in_namespace(f.ns, f.id);
    ASSERT_TRUE(data) << data.error().to_string();
    EXPECT_EQ(*data, f.data);
    const QfaEntry& e = records.at({f.ns, f.id});
    EXPECT_EQ(e.flags, f.flags);
    EXPECT_EQ(e.type_id, f.type_id);
    EXPECT_EQ(e.size, f.data.size());
    // A raw entry must have `comp_size` equal to `size`. A compressed one must shrink to below
    // half its size.
    if (f.flags == 0)
      EXPECT_EQ(e.comp_size, e.size);
    else
      EXPECT_LT(e.comp_size, e.size / 2);
  }
}

TEST(QfaStreamWriter, RefusedAddsWriteNothing) {
  TempDir dir;
  const auto path = dir / "a.qfa";
  auto w = QfaStreamWriter::create(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add("eor/portal", 0x01000001, 0, bytes_of("first")));
  // The size is taken after a successful add, so the comparison at the end shows that none of the
  // three refused adds wrote anything.
  const auto size_before = std::filesystem::file_size(path);
  EXPECT_EQ(error_text(w->add("eor/portal", 0x01000001, 0, bytes_of("second"))),
            "Duplicate namespaced file eor/portal:01000001 detected");
  EXPECT_EQ(error_text(w->add("", 1, 0, bytes_of("x"))),
            "Invalid namespace: namespace label cannot be empty");
  // An explicit length of 3 keeps the embedded NUL, which a C string would cut off.
  EXPECT_EQ(error_text(w->add(std::string_view("a\0b", 3), 1, 0, bytes_of("x"))),
            std::string("Invalid namespace: namespace label 'a") + '\0' + "b' contains a NUL byte");
  EXPECT_EQ(std::filesystem::file_size(path), size_before);
  ASSERT_TRUE(std::move(*w).finish());

  auto r = QfaReader::open(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header().entry_count, 1u);
  auto data = r->get_file_in_namespace("eor/portal", 0x01000001);
  ASSERT_TRUE(data);
  EXPECT_EQ(test::as_text(*data), "first");
}

// The writer is destroyed without `finish`. The file keeps the placeholder header with metadata
// offset 0, and the reader refuses to open it.
TEST(QfaStreamWriter, UnfinishedArchiveKeepsThePlaceholderThatReadersReject) {
  TempDir dir;
  {
    auto w = QfaStreamWriter::create(dir / "a.qfa");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add("eor/portal", 1, 0, bytes_of("data")));
  }
  EXPECT_EQ(error_text(QfaReader::open(dir / "a.qfa")),
            "Corruption detected: QFA metadata offset 0 is within header area");
}

TEST(QfaStreamWriter, CreateFailuresAreReported) {
  TempDir dir;
  // The parent directory does not exist, so opening the file fails before anything is written.
  EXPECT_EQ(error_text(QfaStreamWriter::create(dir / "missing" / "a.qfa")),
            "IO error: No such file or directory (os error 2)");
  // The placeholder header is the first write; on a full device it fails as a record write.
  EXPECT_EQ(error_text(QfaStreamWriter::create("/dev/full")),
            "Binary read error: No space left on device (os error 28)");
}

// Runs in a child: exit status 0 when the write fails with EFBIG as an Io error, in add() or in
// finish().
int write_with_size_limit(const std::filesystem::path& path, rlim_t limit, bool fail_in_add) {
  // Once SIGXFSZ is ignored, going past RLIMIT_FSIZE makes the write fail with EFBIG instead of
  // terminating the child.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit lim{limit, limit};
  setrlimit(RLIMIT_FSIZE, &lim);
  auto w = QfaStreamWriter::create(path);
  // Exit codes 2 and 3 separate setup failures from a wrong error text, which gives 1.
  if (!w) return 2;
  auto added = w->add("eor/portal", 1, 0, test::random_bytes(100, 5));
  std::string text = error_text(added);
  // When the failure is meant for `finish`, the add must succeed first. Otherwise the test would
  // not reach the metadata write.
  if (!fail_in_add) {
    if (!added) return 3;
    text = error_text(std::move(*w).finish());
  }
  // The error text goes to stderr so it appears in the death-test output when the exit code is not
  // 0.
  std::fprintf(stderr, "%s\n", text.c_str());
  return text == "IO error: File too large (os error 27)" ? 0 : 1;
}

// Write failures midway, reached with a file-size limit in a child process (SIGXFSZ ignored, so
// the write fails with EFBIG instead of killing it).
TEST(QfaStreamWriter, WriteFailuresAfterCreateAreIoErrors) {
  struct Case {
    const char* name;
    rlim_t limit;
    bool fail_in_add;
  };
  // A limit of 24+50 stops partway through the 100-byte payload. With 24+100 the payload ends
  // exactly at the limit when stored raw, so the first write from `finish` is the one that exceeds
  // it.
  const std::vector<Case> cases = {
      {"data write cut short", 24 + 50, true},
      {"metadata flush", 24 + 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // `EXPECT_EXIT` runs the body in a child process, so the file-size limit and the ignored
    // signal never reach the test process itself.
    EXPECT_EXIT(std::exit(write_with_size_limit(dir / "a.qfa", c.limit, c.fail_in_add)),
                ::testing::ExitedWithCode(0), "");
  }
}

// Compression that always fails, to reach the store-as-is path.
class FailingCompressor final : public EntryCompressor {
 public:
  Result<Bytes, std::string> compress(std::span<const std::uint8_t>) override {
    return std::unexpected(std::string("simulated failure"));
  }
};

TEST(QfaStreamWriter, FailedCompressionStoresRawAndWarnsWhenTheFilterAllows) {
  // `nullptr` leaves the log setting unset. The warning must appear only for filters that allow
  // warn level, whether global or aimed at the archive target.
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false},
      {"error", false},
      {"warn", true},
      {"info", true},
      {"quillfen_dat::archive=warn", true},
      {"quillfen_dat::archive=error", false},
  };
  // The id is printed with a 0x prefix and eight hex digits.
  const std::string line = "Compression failed for eor/portal:0x01000001: simulated failure";
  for (const auto& [value, shown] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    TempDir dir;
    std::string err;
    {
      // The writer and the log setting live only in this block. The archive is then reopened
      // outside it, after the writer is gone.
      test::ScopedLogEnv env(value, /*install=*/true);
      auto w = QfaStreamWriter::create(dir / "a.qfa", std::make_unique<FailingCompressor>());
      ASSERT_TRUE(w);
      ::testing::internal::CaptureStderr();
      auto added = w->add("eor/portal", 0x01000001, 0, Bytes(4096, 0));
      err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(added) << added.error().to_string();
      ASSERT_TRUE(std::move(*w).finish());
    }
    EXPECT_EQ(err.find(line) != std::string::npos, shown) << err;
    if (shown) {
      EXPECT_NE(err.find("warn"), std::string::npos) << err;
      EXPECT_NE(err.find("quillfen_dat::archive"), std::string::npos) << err;
    }
    auto r = QfaReader::open(dir / "a.qfa");
    ASSERT_TRUE(r);
    auto e = r->read_entry_at(0);
    ASSERT_TRUE(e);
    // Even 4096 zeros, which would compress, are stored raw: flags 0 and `comp_size` equal to the
    // size.
    EXPECT_EQ(e->flags, 0);
    EXPECT_EQ(e->comp_size, 4096u);
    auto data = r->get_file_in_namespace("eor/portal", 0x01000001);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, Bytes(4096, 0));
  }
}

}  // namespace
}  // namespace pak
