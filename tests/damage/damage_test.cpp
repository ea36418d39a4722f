// Damaged files: valid files of every format, with bytes flipped, counts overwritten with extreme
// values or the end cut off, must decode to a result or to an error with a text, without a
// crash, a hang or an allocation sized by a damaged count.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>

#include "archive/qfa_reader.hpp"
#include "assets/file_type/setup_model.hpp"
#include "assets/file_type/surface.hpp"
#include "assets/file_type/surface_texture.hpp"
#include "assets/file_type/texture.hpp"
#include "assets/landblock.hpp"
#include "assets/walk.hpp"
#include "common/result.hpp"
#include "dat/dat_database.hpp"
#include "dat/lrs.hpp"
#include "encode/sample_records.hpp"
#include "support/temp_dir.hpp"

// The largest single request made through operator new since the last reset: a decoder that
// trusts a damaged count or size asks for gigabytes here long before it touches the memory.
namespace {
std::atomic<std::size_t> g_largest_request{0};

void* tracked_alloc(std::size_t n) {
  std::size_t seen = g_largest_request.load(std::memory_order_relaxed);
  while (n > seen && !g_largest_request.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every non-aligned form is replaced, so that each allocation and its release meet in malloc and
// free (the library's temporary buffers use the nothrow form).
void* operator new(std::size_t n) {
  return tracked_alloc(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return tracked_alloc(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void* operator new[](std::size_t n) {
  return tracked_alloc(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace pak {
namespace {

using test::TempDir;

// Beyond the fixed buffers of the readers (the DAT window, the first zstd output step of 16 MiB),
// no allocation may grow with anything but the real size of the input.
constexpr std::size_t kAllocationAllowance = std::size_t{40} << 20;
constexpr int kRoundsPerSample = 400;

// The outcome of one decode: the error's display text, or empty for a result.
struct Outcome {
  bool ok = false;
  std::string error;
};

template <class T>
Outcome outcome_of(const DatResult<T>& r) {
  return r ? Outcome{true, {}} : Outcome{false, r.error().to_string()};
}
Outcome outcome_of(const Result<void, QfaLoadError>& r) {
  return r ? Outcome{true, {}} : Outcome{false, r.error().to_string()};
}
template <class T>
Outcome outcome_of(const RecordResult<T>& r) {
  return r ? Outcome{true, {}} : Outcome{false, r.error().report()};
}

// One kind of damage per round: flip a few bytes, write an extreme 32-bit value where a count or
// size may stand, cut the end off, or two of these.
Bytes damage(Bytes bytes, std::mt19937& rng) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const auto kind = pick(5);
  if (bytes.empty()) return bytes;
  if (kind == 0 || kind == 3) {
    const auto flips = 1 + pick(4);
    for (std::size_t i = 0; i < flips; ++i)
      bytes[pick(bytes.size())] ^= static_cast<std::uint8_t>(1 + pick(255));
  }
  if ((kind == 1 || kind == 3) && bytes.size() >= 4) {
    static constexpr std::uint32_t kExtremes[] = {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000,
                                                  0x10000,    0x40000000, 0};
    const auto at = pick(bytes.size() - 3);
    const auto v = kExtremes[pick(std::size(kExtremes))];
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  if (kind == 2 || kind == 4) bytes.resize(pick(bytes.size()));
  return bytes;
}

struct Format {
  std::string name;
  std::function<std::vector<Sample>()> samples;
  // Decodes the (damaged) bytes; `dir` is a scratch folder for the readers that open files.
  std::function<Outcome(const Bytes&, const TempDir& dir)> decode;
};

void PrintTo(const Format& f, std::ostream* os) {
  *os << f.name;
}

Outcome decode_dat(const Bytes& bytes, const TempDir& dir) {
  const auto path = dir / "damaged.dat";
  test::write_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  auto db = DatDatabase::open(path);
  if (!db) return outcome_of(db);
  Outcome last{true, {}};
  for (const auto& entry : db->entries_by_id()) {
    const auto r = db->read_entry(entry);
    if (r && !entry.is_compressed()) {
      EXPECT_EQ(r->size(), entry.size);
    }
    if (!r) last = outcome_of(r);
  }
  return last;
}

Outcome decode_archive(const Bytes& bytes, const TempDir& dir) {
  const auto path = dir / "damaged.qfa";
  test::write_file(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  auto reader = QfaReader::open(path);
  if (!reader) return outcome_of(reader);
  Outcome last{true, {}};
  for (const auto& span : reader->spans()) {
    for (std::uint32_t i = 0; i < span.entry_count && i < 64; ++i) {
      const auto entry = reader->read_entry_at(span.start_index + i);
      if (!entry) return outcome_of(entry);
      const auto r = reader->get_file_in_namespace(span.ns.as_str(), entry->file_id);
      if (!r) last = outcome_of(r);
    }
  }
  const auto loaded = reader->load_all(
      [](const QfaEntry&, const ResourceNamespace&, Bytes&&) { return DatResult<void>{}; });
  return loaded ? last : outcome_of(loaded);
}

Outcome decode_lrs(const Bytes& bytes, const TempDir&) {
  const auto out = decompress_lrs(bytes);
  if (bytes.size() >= 4) {
    const std::uint32_t declared =
        bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
    EXPECT_LE(out.size(), declared);
  }
  return {true, {}};
}

Outcome decode_gfx_obj(const Bytes& bytes, const TempDir&) {
  const auto ids = read_gfx_obj_surfaces(bytes);
  if (!ids) return {false, "incomplete surface list"};
  EXPECT_LE(ids->size() * 4, bytes.size());
  return {true, {}};
}

// A portal world whose files are damaged one at a time (the bytes decoded are the setup model
// at the root; the rest of the world stays intact).
class WorldSource : public ResourceSource {
 public:
  explicit WorldSource(const Bytes& root) {
    for (auto& [id, bytes] : sample_portal_files()) files_.emplace(id, std::move(bytes));
    files_[kSamplePortalRoot] = root;
  }
  DatResult<Bytes> get_file_by_key(const ResourceKey& key) const override {
    EXPECT_EQ(++fetches_[key.file_id], 1) << "file fetched twice: " << key.file_id;
    const auto it = files_.find(key.file_id);
    if (it == files_.end()) return std::unexpected(DatError::not_found(key.file_id));
    return it->second;
  }

 private:
  std::unordered_map<std::uint32_t, Bytes> files_;
  mutable std::unordered_map<std::uint32_t, int> fetches_;
};

Outcome walk_world(const Bytes& root, const TempDir&) {
  WorldSource source(root);
  KeepSet keep;
  walk_model(source, kSamplePortalRoot, keep, 0);
  EXPECT_TRUE(keep.contains(kPortalLabel, kSamplePortalRoot));
  ByteCursor c(root);
  return outcome_of(SetupModel::unpack(c));
}

std::vector<Sample> sample_dat_files() {
  TempDir dir;
  std::vector<Sample> out;
  for (std::uint32_t block_size : {64u, 1024u}) {
    const auto path = dir / "sample.dat";
    EXPECT_TRUE(write_sample_dat(path, block_size).has_value());
    const auto text = test::read_file(path);
    out.push_back({"blocks_" + std::to_string(block_size), Bytes(text.begin(), text.end())});
  }
  return out;
}

std::vector<Sample> root_models() {
  for (auto& [id, bytes] : sample_portal_files())
    if (id == kSamplePortalRoot) return {{"root", bytes}};
  return {};
}

const Format kFormats[] = {
    {"dat", sample_dat_files, decode_dat},
    {"archive", sample_archives, decode_archive},
    {"lrs", sample_lrs_streams, decode_lrs},
    {"setup_model", sample_setup_models,
     [](const Bytes& b, const TempDir&) {
       ByteCursor c(b);
       return outcome_of(SetupModel::unpack(c));
     }},
    {"surface", sample_surfaces,
     [](const Bytes& b, const TempDir&) { return outcome_of(Surface::unpack(b)); }},
    {"surface_texture", sample_surface_textures,
     [](const Bytes& b, const TempDir&) { return outcome_of(SurfaceTexture::unpack(b)); }},
    {"texture", sample_textures,
     [](const Bytes& b, const TempDir&) { return outcome_of(Texture::unpack(b)); }},
    {"gfx_obj", sample_gfx_objs, decode_gfx_obj},
    {"landblock", sample_landblock_infos,
     [](const Bytes& b, const TempDir&) { return outcome_of(LandblockInfo::unpack(b)); }},
    {"walk", root_models, walk_world},
};

class DamageTest : public ::testing::TestWithParam<Format> {};

TEST_P(DamageTest, EndsInAResultOrAnErrorWithText) {
  const auto& format = GetParam();
  const auto samples = format.samples();
  ASSERT_FALSE(samples.empty());
  TempDir dir;
  std::mt19937 rng(0x5eed);
  int errors = 0;
  int results = 0;
  for (const auto& sample : samples) {
    // The undamaged file decodes.
    const auto clean = format.decode(sample.bytes, dir);
    EXPECT_TRUE(clean.ok) << sample.name << ": " << clean.error;
    for (int round = 0; round < kRoundsPerSample; ++round) {
      const auto damaged = damage(sample.bytes, rng);
      g_largest_request = 0;
      const auto outcome = format.decode(damaged, dir);
      const std::size_t largest = g_largest_request;
      EXPECT_LE(largest, kAllocationAllowance + 64 * damaged.size())
          << sample.name << " round " << round << " asked for " << largest << " bytes at once";
      if (outcome.ok) {
        ++results;
      } else {
        ++errors;
        EXPECT_FALSE(outcome.error.empty()) << sample.name << " round " << round;
      }
      if (HasFailure()) return;  // one damaged input is enough to report
    }
  }
  // The damage is real: some rounds end in errors; and not all of it is fatal.
  if (format.name != "lrs") {
    EXPECT_GT(errors, 0);
  }
  EXPECT_GT(results, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, DamageTest, ::testing::ValuesIn(kFormats),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace pak
