// Interchange with the zstd command line: its frames (with and without a recorded content size)
// read back through the reader, and the writer's frames decompress with `zstd -d`.
#include <gtest/gtest.h>
#include <zstd.h>

#include "archive/qfa_reader.hpp"
#include "archive/qfa_writer.hpp"
#include "archive_fixtures.hpp"
#include "encode/qfa_image.hpp"
#include "support/process.hpp"

namespace pak {
namespace {

using test::TempDir;

// Input read from stdin has no known length, so zstd leaves the content size out of the frame. The
// reader must then decompress without a size hint.
TEST(QfaZstdCli, FramesFromTheCommandLineReadBack) {
  // 300 KiB spans several output steps when the frame does not declare its size.
  const std::vector<std::pair<const char*, Bytes>> contents = {
      {"small", test::compressible_bytes(1000, 1)},
      {"large", test::compressible_bytes(300 * 1024, 2)},
  };
  for (const auto& [name, data] : contents) {
    for (const bool from_stdin : {false, true}) {
      SCOPED_TRACE(std::string(name) + (from_stdin ? " from stdin" : " from file"));
      TempDir dir;
      test::write_bytes(dir / "in.bin", data);
      const std::string in = (dir / "in.bin").string();
      const std::string out = (dir / "in.zst").string();
      // The paths are wrapped in single quotes so the shell takes each one as a single word.
      const std::string cmd = from_stdin ? "zstd -q -c < '" + in + "' > '" + out + "'"
                                         : "zstd -q -c '" + in + "' > '" + out + "'";
      const auto p = test::run_process({"sh", "-c", cmd});
      ASSERT_EQ(p.status, 0) << p.err;
      const Bytes frame = test::bytes_of(test::read_file(out));
      // The content size must be unknown exactly when the input came from stdin. This proves both
      // frame kinds are actually exercised.
      EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()) == ZSTD_CONTENTSIZE_UNKNOWN,
                from_stdin);

      QfaImage img;
      QfaEntry e;
      e.ns = QfaImage::label("eor/portal");
      e.file_id = 0x0E000002;
      // `add_data` returns the offset where the frame landed. The entry then points at it with the
      // zstd flag, and `size` is the decompressed length.
      e.offset = img.add_data(frame);
      e.comp_size = static_cast<std::uint32_t>(frame.size());
      e.size = static_cast<std::uint32_t>(data.size());
      e.flags = kQfaFlagZstd;
      img.add_entry(e);
      auto r = QfaReader::open(test::write_bytes(dir / "a.qfa", img.build()));
      ASSERT_TRUE(r);
      auto got = r->get_file_in_namespace("eor/portal", 0x0E000002);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, data);
    }
  }
}

TEST(QfaZstdCli, WriterFramesDecompressWithTheCommandLine) {
  TempDir dir;
  const Bytes data = test::compressible_bytes(50000, 3);
  {
    auto w = QfaStreamWriter::create(dir / "a.qfa");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add("eor/cell", 7, 0, data));
    ASSERT_TRUE(std::move(*w).finish());
  }
  auto r = QfaReader::open(dir / "a.qfa");
  ASSERT_TRUE(r);
  auto e = r->read_entry_at(0);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->flags, kQfaFlagZstd);
  const std::string archive = test::read_file(dir / "a.qfa");
  // The entry's bytes are cut from the archive using `offset` and `comp_size`, so zstd sees
  // exactly one frame.
  test::write_file(dir / "entry.zst", archive.substr(e->offset, e->comp_size));
  const auto p = test::run_process({"zstd", "-d", "-q", "-c", (dir / "entry.zst").string()});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, test::as_text(data));
}

}  // namespace
}  // namespace pak
