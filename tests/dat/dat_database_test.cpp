// The DAT reader against files built by the DAT writer: well-formed round trips, each directory
// and chain rule on a small hand-built fixture, and malformed trees and chains.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dat/dat_database.hpp"
#include "encode/dat_writer.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// One raw block: the next-block pointer and the payload as given (no padding).
Bytes block(std::uint32_t next, std::string_view payload) {
  // Writes the pointer little-endian ahead of the payload. For example, next = 0x10 gives bytes 10
  // 00 00 00. A 12-byte payload makes a 16-byte block, and a longer payload makes a block longer
  // than the block size, which ChainRules relies on.
  Bytes b(4 + payload.size());
  for (int k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(next >> (8 * k));
  std::ranges::copy(payload, b.begin() + 4);
  return b;
}

DatFileEntry entry(std::uint32_t id, std::uint32_t offset, std::uint32_t size,
                   std::uint32_t flags = 0) {
  DatFileEntry e;
  e.bit_flags = flags;
  e.id = id;
  e.offset = offset;
  e.size = size;
  return e;
}

// Sets entry_count from the vector so the node agrees with its entries, and leaves the branches at
// their defaults. Tests that need a count that disagrees with the entries build the node
// themselves.
DatDirectoryNode leaf(std::vector<DatFileEntry> entries) {
  DatDirectoryNode n;
  n.entry_count = static_cast<std::uint32_t>(entries.size());
  n.entries = std::move(entries);
  return n;
}

// Builds a DAT by hand: raw blocks and nodes are appended by the test, which then names the root
// (and, if it wants, a broken block size) for the header.
class HandBuiltDat : public ::testing::Test {
 protected:
  // Runs before each HandBuiltDat test, so every test starts with an empty writer. Each test takes
  // the offsets of its blocks and nodes from the writer's return values or position.
  void SetUp() override {
    DatWriterOptions o;
    o.block_size = 16;  // 12 payload bytes: chains show up with short texts
    // The writer is held in an optional so the fixture can exist before SetUp builds it from
    // create's result.
    writer_.emplace(std::move(*DatWriter::create(path(), o)));
  }
  std::filesystem::path path() const { return dir_ / "test.dat"; }
  DatWriter& w() { return *writer_; }
  // Returns the offset at which the bytes landed, which tests then use as a block pointer or an
  // entry offset.
  std::uint32_t raw(const Bytes& b) { return *w().append_raw(b); }

  // Finishes the writer, so a test calls this once and appends nothing afterwards. The header gets
  // only the block size and root offset. Passing a block_size other than 16 gives a header that
  // disagrees with how the blocks were laid out.
  DatResult<DatDatabase> open(std::uint32_t root, std::uint32_t block_size = 16) {
    DatHeader h;
    h.block_size = block_size;
    h.root_offset = root;
    EXPECT_TRUE(w().finish_with_header(h).has_value());
    return DatDatabase::open(path());
  }

  test::TempDir dir_;
  std::optional<DatWriter> writer_;
};

std::string error_text(const DatError& e) {
  return e.to_string();
}

TEST(DatRoundTrip, EveryFileReadsBackAcrossBlockAndWindowSizes) {
  struct Layout {
    std::uint32_t block_size;
    std::size_t window;
  };
  // Block size 5 leaves one payload byte per block, so every file becomes a long chain. The window
  // sizes vary the reader's window option between a small and a large value.
  for (const Layout layout : {Layout{256, 4096}, Layout{1024, 1u << 20}, Layout{5, 4096}}) {
    SCOPED_TRACE(layout.block_size);
    test::TempDir dir;
    DatWriterOptions o;
    o.block_size = layout.block_size;
    o.header.master_map_id = 7;
    o.header.version_string = {'v', '1'};
    auto w = DatWriter::create(dir / "a.dat", o);
    ASSERT_TRUE(w.has_value());
    // Seeded by block size, so each layout writes the same files on every run.
    std::mt19937 rng(layout.block_size);
    std::map<std::uint32_t, Bytes> files;
    // Enough files for a directory of three levels; sizes around block boundaries, some large.
    const int count = layout.block_size == 5 ? 200 : 4000;
    for (int k = 0; k < count; ++k) {
      // Ids step by 3 from 0x01000000. A repeated draw is skipped on the next line, because the
      // writer rejects duplicate ids at finish.
      const std::uint32_t id = 0x01000000u + static_cast<std::uint32_t>(rng() % 100000) * 3;
      if (files.contains(id)) continue;
      // One draw in three picks a size below 20000 and the rest pick a size below 1100. Each k
      // divisible by 97 (0, 97, 194, ...) gives an empty file.
      std::size_t size = rng() % 3 == 0 ? rng() % 20000 : rng() % 1100;
      if (k % 97 == 0) size = 0;
      Bytes data(size);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 5);
      ASSERT_TRUE(w->add_file(id, data, k % 3 == 0, k, k + 1).has_value());
      files.emplace(id, std::move(data));
    }
    ASSERT_TRUE(w->finish().has_value());

    DatReadOptions ro;
    ro.window_size = layout.window;
    auto db = DatDatabase::open(dir / "a.dat", ro);
    ASSERT_TRUE(db.has_value()) << error_text(db.error());
    EXPECT_EQ(db->header().master_map_id, 7u);
    EXPECT_EQ(db->header().block_size, layout.block_size);
    EXPECT_EQ(db->header().version_string, o.header.version_string);
    // The header's recorded file size must match the length of the file on disk.
    EXPECT_EQ(db->header().file_size, db->file_length());
    ASSERT_EQ(db->directory().size(), files.size());

    // These are compared in order against the std::map, so entries_by_id must return ids in
    // ascending order.
    const auto entries = db->entries_by_id();
    ASSERT_EQ(entries.size(), files.size());
    auto expected = files.begin();
    for (const auto& e : entries) {
      ASSERT_EQ(e.id, expected->first);
      auto data = db->read_entry(e);
      ASSERT_TRUE(data.has_value()) << error_text(data.error());
      ASSERT_EQ(*data, expected->second) << e.id;
      ++expected;
    }
    // Lookups by id in another order give the same bytes.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      auto data = db->get_file(it->first);
      ASSERT_TRUE(data.has_value());
      ASSERT_EQ(*data, it->second);
    }
  }
}

// add_file accepts the second use of id 5, and the duplicate is reported by finish.
TEST(DatWriterTest, RefusesDuplicateIdsAndBlocksWithoutRoom) {
  test::TempDir dir;
  auto w = DatWriter::create(dir / "d.dat");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_file(5, text("a"), false).has_value());
  ASSERT_TRUE(w->add_file(5, text("b"), true).has_value());
  auto done = w->finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "Duplicate File ID 00000005 detected");

  // Sizes 0 and 4 leave no room after the 4-byte next-block pointer, and create refuses both.
  for (std::uint32_t bs : {0u, 4u}) {
    DatWriterOptions o;
    o.block_size = bs;
    EXPECT_FALSE(DatWriter::create(dir / "e.dat", o).has_value()) << bs;
  }
}

// Each length cuts the file before the named field is complete, so the EOF error carries exactly
// one context naming that field. Lengths 0 and 322 both stop in magic.
TEST(DatOpen, ShortHeaderNamesTheFieldThatCouldNotBeRead) {
  struct Case {
    std::size_t length;
    const char* field;
  };
  for (const Case c :
       {Case{0, "magic"}, Case{322, "magic"}, Case{326, "block_size"}, Case{358, "new_lru"},
        Case{390, "version_string"}, Case{399, "version_minor"}}) {
    test::TempDir dir;
    test::write_file(dir / "short.dat", std::string(c.length, '\0'));
    auto db = DatDatabase::open(dir / "short.dat");
    ASSERT_FALSE(db.has_value());
    ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead) << c.length;
    const RecordError& r = *db.error().record();
    EXPECT_TRUE(r.is_eof());
    ASSERT_EQ(r.contexts().size(), 1u);
    EXPECT_EQ(r.contexts()[0].message,
              std::string("While parsing field '") + c.field + "' in DatHeader");
  }
}

// Opening the path succeeds, but the first field read then fails with the OS error. That error is
// wrapped as a BinRead carrying the parsing context and the source file that raised it.
TEST(DatOpen, AFolderFailsOnTheFirstHeaderFieldWithTheReadError) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "folder.dat");
  auto db = DatDatabase::open(dir / "folder.dat");
  ASSERT_FALSE(db.has_value());
  ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead) << db.error().to_string();
  const RecordError& r = *db.error().record();
  ASSERT_NE(r.io(), nullptr);
  EXPECT_EQ(r.io()->to_string(), "Is a directory (os error 21)");
  ASSERT_EQ(r.contexts().size(), 1u);
  EXPECT_EQ(r.contexts()[0].message, "While parsing field 'magic' in DatHeader");
  EXPECT_EQ(r.contexts()[0].file, "src/dat/dat_database.cpp");
}

// A failure to open is a PathError rather than a BinRead, and its text includes the path.
TEST(DatOpen, MissingFileIsAPathError) {
  test::TempDir dir;
  auto db = DatDatabase::open(dir / "absent.dat");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), DatError::Kind::PathError);
  EXPECT_NE(db.error().to_string().find("absent.dat"), std::string::npos);
}

// Root offset 0 means no directory node is read, so lookups report NotFound.
TEST_F(HandBuiltDat, EmptyRootGivesEmptyDirectory) {
  auto db = open(0);
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(db->directory().empty());
  auto f = db->get_file(0x2B);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().to_string(), "File ID 0000002B not found in provider");
}

// With 12 payload bytes per block, the 29-byte text needs three blocks: 12 + 12 + 5. Entry 3 has
// offset 0 and size 0, and reads back empty.
TEST_F(HandBuiltDat, LeafRootYieldsItsEntries) {
  const std::uint32_t a = *w().write_chain(text("alpha"));
  const std::uint32_t b = *w().write_chain(text("a longer text spanning blocks"));
  const std::uint32_t root =
      *w().write_node(leaf({entry(1, a, 5), entry(2, b, 29), entry(3, 0, 0)}));
  auto db = open(root);
  ASSERT_TRUE(db.has_value()) << error_text(db.error());
  EXPECT_EQ(db->directory().size(), 3u);
  EXPECT_EQ(*db->get_file(1), text("alpha"));
  EXPECT_EQ(*db->get_file(2), text("a longer text spanning blocks"));
  EXPECT_EQ(*db->get_file(3), Bytes{});
}

// An inner node with 2 entries follows only branches 0 to 2 (entry_count + 1 = 3). So ids 100 to
// 102 appear, 103 in branch 3 does not, and the offset in branch 4 is never read. The expected
// list is in ascending id order.
TEST_F(HandBuiltDat, InnerNodeVisitsAtMostEntryCountPlusOneBranches) {
  DatDirectoryNode inner = leaf({entry(10, 0, 0), entry(20, 0, 0)});
  for (std::uint32_t k = 0; k < 3; ++k)
    inner.branches[k] = *w().write_node(leaf({entry(100 + k, 0, 0)}));
  inner.branches[3] = *w().write_node(leaf({entry(103, 0, 0)}));
  inner.branches[4] = 0xFFFFFF00;  // would fail if it were read
  auto db = open(*w().write_node(inner));
  ASSERT_TRUE(db.has_value()) << error_text(db.error());
  std::vector<std::uint32_t> ids;
  for (const auto& e : db->entries_by_id()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{10, 20, 100, 101, 102}));
}

// Both nodes hold id 7, and the entry from the child branch is the one that is kept.
TEST_F(HandBuiltDat, ChildEntryReplacesParentEntryWithTheSameId) {
  const std::uint32_t parent_data = *w().write_chain(text("parent"));
  const std::uint32_t child_data = *w().write_chain(text("child"));
  DatDirectoryNode inner = leaf({entry(7, parent_data, 6)});
  inner.branches[0] = *w().write_node(leaf({entry(7, child_data, 5)}));
  auto db = open(*w().write_node(inner));
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(*db->get_file(7), text("child"));
}

// Only 61 entries are written but the count says 62, so reading the 62nd entry runs out of data at
// its first field.
TEST_F(HandBuiltDat, EntryCountAbove61FailsOnBitFlags) {
  DatDirectoryNode node;
  for (std::uint32_t k = 0; k < 61; ++k) node.entries.push_back(entry(k, 0, 0));
  node.entry_count = 62;
  auto db = open(*w().write_node(node));
  ASSERT_FALSE(db.has_value());
  ASSERT_EQ(db.error().kind(), DatError::Kind::BinRead);
  const RecordError& r = *db.error().record();
  EXPECT_TRUE(r.is_eof());
  ASSERT_FALSE(r.contexts().empty());
  EXPECT_EQ(r.contexts()[0].message, "While parsing field 'bit_flags' in DatFileEntry");
}

TEST_F(HandBuiltDat, ChainRules) {
  // Last block (pointer 0) holds more than one payload: read on to the end of the size.
  const std::uint32_t long_last = raw(block(0, "0123456789abcdefghij"));
  // A size ending exactly on a block boundary does not follow that block's pointer.
  const std::uint32_t boundary = raw(block(0xFFFFFFF0, "exactly12byt"));
  // Blocks need not be in file order: the second block comes first in the file.
  const std::uint32_t second = raw(block(0, "tail"));
  // This block is written after the second one so that its pointer can name the second block's
  // known offset; 12 bytes here plus 4 there give entry 3's 16.
  const std::uint32_t first = raw(block(second, "head-of-file"));
  // Entry 1 reads all 20 payload bytes of one block whose pointer is 0. Entry 2's 12 bytes fill
  // one block exactly, so its bogus pointer is never used. Entry 4 has size 0 at an offset past
  // the file, and reads nothing.
  const std::uint32_t root = *w().write_node(leaf({entry(1, long_last, 20), entry(2, boundary, 12),
                                                   entry(3, first, 16), entry(4, 0xFFFFFFF0, 0)}));
  auto db = open(root);
  ASSERT_TRUE(db.has_value()) << error_text(db.error());
  EXPECT_EQ(*db->get_file(1), text("0123456789abcdefghij"));
  EXPECT_EQ(*db->get_file(2), text("exactly12byt"));
  EXPECT_EQ(*db->get_file(3), text("head-of-filetail"));
  EXPECT_EQ(*db->get_file(4), Bytes{});
}

TEST_F(HandBuiltDat, MalformedChainsFailAndLeaveTheDatabaseUsable) {
  const std::uint32_t good = *w().write_chain(text("still fine"));
  // The current position is where the next raw block lands, so this block's pointer names itself.
  const std::uint32_t self = static_cast<std::uint32_t>(w().position());
  raw(block(self, "loops-on-its"));
  const std::uint32_t a = static_cast<std::uint32_t>(w().position());
  // A 12-byte payload makes a 16-byte block, so the second block lands at a + 16, and the two
  // blocks point at each other.
  const std::uint32_t b = a + 16;
  raw(block(b, "first-of-two"));
  raw(block(a, "second-of-tw"));
  // Its pointer lies far past the end of the file, so the chain is cut after its first 12 bytes.
  const std::uint32_t into_nowhere = raw(block(0x7FFFFFF0, "twelve bytes"));
  // The last block of the file, after the root node (1716 bytes in 143 blocks of 16).
  const auto past_end = static_cast<std::uint32_t>(w().position() + 143 * 16);
  const std::uint32_t root = *w().write_node(leaf({
      entry(1, good, 10),
      entry(2, self, 40),
      entry(3, a, 40),
      entry(4, past_end, 12),
      entry(5, into_nowhere, 20),
      entry(6, good, 0xFFFFFFFF),
  }));
  // Written after the root, so its offset equals past_end, as asserted. It holds only 5 payload
  // bytes, so entry 4's 12 bytes run off the end of the file.
  ASSERT_EQ(raw(block(0, "short")), past_end);
  auto db = open(root);
  ASSERT_TRUE(db.has_value()) << error_text(db.error());

  struct Case {
    std::uint32_t id;
    DatError::Kind kind;
    const char* text;
  };
  for (const Case c : {
           // Entry 2 wants 40 bytes but returns to its own block after 12. Entry 3 goes a, b, a.
           // Entry 5 reads 12 bytes and then follows its pointer past the file.
           Case{2, DatError::Kind::Corruption, "leads back to block"},
           Case{3, DatError::Kind::Corruption, "leads back to block"},
           Case{4, DatError::Kind::Io, "IO error: failed to fill whole buffer"},
           Case{5, DatError::Kind::Io, "IO error: failed to fill whole buffer"},
           // Far more than the file holds: the chain's last block reaches past the end.
           Case{6, DatError::Kind::Io, "IO error: failed to fill whole buffer"},
       }) {
    // Every failing lookup is followed by a good one on the same database.
    auto f = db->get_file(c.id);
    ASSERT_FALSE(f.has_value()) << c.id;
    EXPECT_EQ(f.error().kind(), c.kind) << c.id;
    EXPECT_NE(f.error().to_string().find(c.text), std::string::npos) << f.error().to_string();
    // The failure leaves the database usable.
    EXPECT_EQ(*db->get_file(1), text("still fine"));
  }
}

// An output buffer that remembers the largest size it was asked for.
class RecordingOutput final : public OutputBuffer {
 public:
  // Keeps the largest size ever requested, so a test can bound how far the reader grew the output
  // before failing.
  IoResult<std::span<std::uint8_t>> resize(std::size_t n) override {
    largest = std::max(largest, n);
    bytes_.resize(n);
    return std::span<std::uint8_t>(bytes_);
  }
  std::span<std::uint8_t> bytes() override { return bytes_; }
  std::size_t largest = 0;

 private:
  Bytes bytes_;
};

TEST_F(HandBuiltDat, StoredSizesBeyondTheFileCostOnlyWhatTheReadsDeliver) {
  // Blocks 4 bytes apart overlap: each one's payload holds the next ones' pointers. A chain of
  // 1,000 such blocks yields 12 bytes per block from 4,012 bytes of file, more than the whole
  // file holds.
  const std::uint32_t start = static_cast<std::uint32_t>(w().position());
  constexpr std::uint32_t kBlocks = 1000;
  Bytes region;
  for (std::uint32_t j = 0; j < kBlocks; ++j) {
    // Word j is block j's pointer: block j + 1 starts 4 bytes further on. The last word is 0, so
    // block 999's payload is read on up to the size.
    const std::uint32_t next = j + 1 < kBlocks ? start + 4 * (j + 1) : 0;
    for (int k = 0; k < 4; ++k) region.push_back(static_cast<std::uint8_t>(next >> (8 * k)));
  }
  // The 12 letters give the last block a payload that lies inside the written region.
  for (int k = 0; k < 12; ++k) region.push_back(static_cast<std::uint8_t>('a' + k));
  ASSERT_EQ(raw(region), start);
  Bytes expected;
  // Block j's payload is bytes 4j + 4 to 4j + 16; for block 0, these are the pointers of blocks 1
  // to 3. So 1,000 blocks give a size of 12,000 from a 4,012-byte region.
  for (std::uint32_t j = 0; j < kBlocks; ++j)
    expected.insert(expected.end(), region.begin() + 4 * j + 4, region.begin() + 4 * j + 16);
  const auto size = static_cast<std::uint32_t>(expected.size());
  const std::uint32_t root =
      *w().write_node(leaf({entry(1, start, size), entry(2, start, 0xFFFFFFF0)}));
  auto db = open(root);
  ASSERT_TRUE(db.has_value()) << error_text(db.error());
  // The stored size exceeds the file length, yet the read below succeeds because the overlapping
  // blocks deliver every byte.
  ASSERT_GT(size, db->file_length());

  auto whole = db->get_file(1);
  ASSERT_TRUE(whole.has_value()) << error_text(whole.error());
  EXPECT_EQ(*whole, expected);

  // A size the chain cannot fill fails where the file ends, as any short chain does, and the
  // buffer never grew far past what was read: not the 4 GiB the entry claims.
  RecordingOutput out;
  // Entry 2 claims 0xFFFFFFF0 bytes from the same chain, which can deliver only what the chain and
  // the rest of the file hold.
  DatFileEntry huge = db->directory().at(2);
  auto r = db->read_entry_into(huge, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "IO error: failed to fill whole buffer");
  // The bound allows twice what the chain and the file could deliver, plus 1 MiB, which is far
  // below the size the entry claims.
  EXPECT_LE(out.largest, 2 * (size + db->file_length()) + (std::size_t{1} << 20));
}

// The blocks were laid out with size 16, but the header says 4, which leaves no payload after the
// pointer, so open fails.
TEST_F(HandBuiltDat, BlockSizeWithoutPayloadIsCorruption) {
  const std::uint32_t data = *w().write_chain(text("x"));
  const std::uint32_t root = *w().write_node(leaf({entry(1, data, 1)}));
  auto db = open(root, 4);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "Corruption detected: block size 4 leaves no room for data");
}

TEST(DatBlockSize, ZeroBlockSizeFailsOnFirstRead) {
  test::TempDir dir;
  auto w = DatWriter::create(dir / "z.dat");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add_file(9, text("nine"), false).has_value());
  DatHeader h;
  h.block_size = 0;
  ASSERT_TRUE(w->finish_with_header(h).has_value());
  // An empty directory needs no block: the file opens, and reads nothing.
  auto db = DatDatabase::open(dir / "z.dat");
  ASSERT_TRUE(db.has_value());
  // A direct read of 4 bytes at offset 1024 hits the block-size check and fails with a Corruption
  // error.
  auto data = db->read_file_data(1024, 4);
  ASSERT_FALSE(data.has_value());
  EXPECT_EQ(data.error().to_string(), "Corruption detected: block size 0 leaves no room for data");
}

TEST_F(HandBuiltDat, MalformedTreesAreCorruption) {
  // A node whose branch points back at itself.
  const std::uint32_t self = static_cast<std::uint32_t>(w().position());
  DatDirectoryNode looping = leaf({entry(1, 0, 0)});
  looping.branches[0] = self;
  ASSERT_EQ(*w().write_node(looping), self);
  auto db = open(self);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption);
  EXPECT_NE(db.error().to_string().find("reached twice"), std::string::npos);
}

TEST(DatTree, SharedChildAndExcessiveDepthAreCorruption) {
  test::TempDir dir;
  // Each call rewrites t.dat and returns the result of opening it; shared picks which malformed
  // tree is built.
  const auto build = [&](bool shared) {
    auto w = DatWriter::create(dir / "t.dat");
    const std::uint32_t child = *w->write_node(leaf({entry(1, 0, 0)}));
    std::uint32_t top;
    if (shared) {
      DatDirectoryNode parent = leaf({entry(2, 0, 0)});
      parent.branches[0] = child;
      // Both branches name the same child. There is no cycle, but the second visit is still
      // reported as reached twice.
      parent.branches[1] = child;
      top = *w->write_node(parent);
    } else {
      // A straight line of 100 inner nodes, each with one child and no entry.
      top = child;
      // Each of these nodes has no entries, so it follows only branch 0. The result is a line of
      // 100 inner nodes above the leaf, past the 64-level limit.
      for (int k = 0; k < 100; ++k) {
        DatDirectoryNode n;
        n.branches[0] = top;
        top = *w->write_node(n);
      }
    }
    DatHeader h;
    // The header uses the writer's own block size, so only the tree is malformed.
    h.block_size = w->block_size();
    h.root_offset = top;
    EXPECT_TRUE(w->finish_with_header(h).has_value());
    return DatDatabase::open(dir / "t.dat");
  };
  auto shared = build(true);
  ASSERT_FALSE(shared.has_value());
  EXPECT_NE(shared.error().to_string().find("reached twice"), std::string::npos);
  auto deep = build(false);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), DatError::Kind::Corruption);
  EXPECT_NE(deep.error().to_string().find("deeper than 64 levels"), std::string::npos);
}

}  // namespace
}  // namespace pak
