// What a folder should hold, loaded: manifest.json, each catalog, and the table of shards.
#include "check/expected_folder.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "common/try.hpp"
#include "dat/namespace.hpp"
#include "manifest/catalog_reader.hpp"
#include "store/bounded_read.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

// The keys come from the folder's files, which choose every byte of them: a table that placed
// them by a fixed function of their bytes would let a catalog pile all its records onto one slot.
// They are placed by SipHash-1-3 of the whole key under a key drawn at random once per process.
// Tables from this size on get pages of their own, huge where the system allows.
constexpr std::size_t kTableOwnPagesFrom = std::size_t{4} << 20;

struct SipKey {
  std::uint64_t k0, k1;
};

SipKey random_sip_key() {
  std::uint64_t k[2] = {0, 0};
  if (::getrandom(k, sizeof k, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof k)) {
    // No entropy yet (early boot): the clock and an address still vary between runs.
    k[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k[1] = reinterpret_cast<std::uintptr_t>(&k) ^ static_cast<std::uint64_t>(::getpid());
  }
  return {k[0], k[1]};
}

std::uint64_t keyed_hash(const ShardTable::Key& key) {
  static const SipKey sk = random_sip_key();
  std::uint64_t v0 = sk.k0 ^ 0x736f6d6570736575ull, v1 = sk.k1 ^ 0x646f72616e646f6dull,
                v2 = sk.k0 ^ 0x6c7967656e657261ull, v3 = sk.k1 ^ 0x7465646279746573ull;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  for (std::size_t at = 0; at < key.size(); at += 8) {
    std::uint64_t m;
    std::memcpy(&m, key.data() + at, sizeof m);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  const std::uint64_t last = std::uint64_t{key.size()} << 56;
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

void* allocate_table(std::size_t bytes) {
  if (bytes < kTableOwnPagesFrom) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without huge pages the table works the same, more slowly.
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void free_table(void* p, std::size_t bytes) {
  if (bytes < kTableOwnPagesFrom)
    ::operator delete(p);
  else
    ::munmap(p, bytes);
}

std::uint64_t ShardTable::hash(const Key& key) const {
  return keyed_hash(key);
}

ShardTable::Slot& ShardTable::insert(const Key& key, std::uint64_t hash, std::uint64_t size,
                                     bool* inserted) {
  if (!fits(size_ + 1, slots_.size())) grow(std::max<std::size_t>(1024, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) {
      s = Slot{key, size, true, false};
      ++size_;
      first_bytes_[key[0]] = true;
      *inserted = true;
      return s;
    }
    if (s.key == key) {
      *inserted = false;
      return s;
    }
  }
}

ShardTable::Slot* ShardTable::find(const Key& key, std::uint64_t hash) {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key == key) return &s;
  }
}

void ShardTable::reserve(std::uint64_t keys) {
  std::size_t slots = std::max<std::size_t>(1024, slots_.size());
  while (!fits(keys, slots)) slots *= 2;
  if (slots != slots_.size()) grow(slots);
}

void ShardTable::grow(std::size_t slots) {
  std::vector<Slot, TableAllocator<Slot>> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  size_ = 0;
  bool inserted;
  for (const auto& s : old)
    if (s.used) {
      auto& slot = insert(s.key, s.size, &inserted);
      slot.seen = s.seen;
      slot.reach = s.reach;
    }
}

ShardTable::Key key_of(const DigestPrefix& prefix) {
  ShardTable::Key k{};
  std::copy(prefix.begin(), prefix.end(), k.begin());
  return k;
}

ShardTable::Key key_of(const Sha256Digest& digest) {
  return digest;
}

namespace {

// manifest.json read within its bound and parsed.
Result<ParsedManifest, LoadProblem> read_manifest(const DirFd& root) {
  const std::string manifest(OutputLayout::kManifestName);
  auto json = read_regular_file_at(root.get(), manifest.c_str(), kMaxManifestBytes);
  if (!json)
    return std::unexpected(LoadProblem{FindingCode::BadManifest, manifest, json.error().message});
  auto parsed = parse_manifest_json(
      std::string_view(reinterpret_cast<const char*>(json->data()), json->size()));
  if (!parsed)
    return std::unexpected(LoadProblem{FindingCode::BadManifest, manifest, parsed.error()});
  return std::move(*parsed);
}

// The shard table of a schema-1 folder, from the manifest's listing (then dropped: the table
// holds what is needed).
Result<void, LoadProblem> table_from_listing(ExpectedFolder& out) {
  bool inserted;
  for (const ListedShard& s : out.manifest.shards) {
    auto& slot = out.shards.insert(key_of(s.digest), s.size, &inserted);
    if (!inserted && slot.size != s.size)
      return std::unexpected(LoadProblem{FindingCode::BadManifest,
                                         std::string(OutputLayout::kManifestName),
                                         fmt::format("shard {} is listed with sizes {} and {}",
                                                     sha256_hex(s.digest), slot.size, s.size)});
  }
  out.manifest.shards = {};
  return {};
}

// The bytes of one namespace's catalog, read within its bound from the catalog folder (or the
// reason that folder could not be opened, for every catalog).
Result<Bytes, LoadProblem> read_catalog(const IoResult<DirFd>& catalogs, const std::string& slug,
                                        const std::string& path) {
  auto bytes = [&]() -> Result<Bytes, ReadFailure> {
    if (catalogs) return read_catalog_at(catalogs->get(), OutputLayout::catalog_name(slug).c_str());
    const int err = catalogs.error().code();
    if (err == ELOOP)
      return std::unexpected(ReadFailure{
          0, fmt::format("{}/ is a symbolic link (not followed)", OutputLayout::kCatalogDir)});
    return std::unexpected(ReadFailure{err, IoError::from_errno(err).to_string()});
  }();
  if (bytes) return std::move(*bytes);
  const bool missing = bytes.error().missing();
  return std::unexpected(
      LoadProblem{missing ? FindingCode::MissingCatalog : FindingCode::BadCatalog, path,
                  missing ? std::string() : std::move(bytes).error().message});
}

// Decodes a catalog into `ns` and adds its shards to the table. Each problem goes to `problems`;
// a catalog that cannot be decoded, or that lists a size no bake writes, leaves the namespace
// without entries.
void take_catalog(const Bytes& bytes, const std::string& path, ExpectedNamespace& ns,
                  ShardTable& shards, std::vector<LoadProblem>& problems) {
  auto catalog = decode_catalog(bytes);
  if (!catalog) {
    problems.push_back({catalog.error().kind == CatalogReadError::Kind::BadCrc
                            ? FindingCode::BadCatalogCrc
                            : FindingCode::BadCatalog,
                        path, catalog.error().message});
    return;
  }
  ns.entries = std::move(catalog->entries);
  for (std::size_t i = 1; i < ns.entries.size(); ++i)
    if (ns.entries[i].file_id == ns.entries[i - 1].file_id) {
      problems.push_back({FindingCode::BadCatalog, path,
                          fmt::format("file id 0x{:08X} listed twice", ns.entries[i].file_id)});
      break;
    }
  // A size no bake writes reaches no shard a bake wrote, and would have the walk hash a file of
  // any size.
  if (auto large = std::ranges::find_if(
          ns.entries, [](const CatalogEntry& e) { return e.size > kMaxStoredFileSize; });
      large != ns.entries.end()) {
    problems.push_back(
        {FindingCode::BadCatalog, path,
         fmt::format("file 0x{:08X} has size {}, but no file a bake stores reaches 4 GiB",
                     large->file_id, large->size)});
    ns.entries.clear();
    return;
  }
  ns.catalog_ok = true;
  shards.reserve(shards.size() + ns.entries.size());
  shards.insert_each(
      ns.entries, [](const CatalogEntry& e) { return std::pair(key_of(e.digest_prefix), e.size); },
      [&](const CatalogEntry& e, const ShardTable::Slot& slot, bool inserted) {
        if (!inserted && slot.size != e.size)
          problems.push_back(
              {FindingCode::BadCatalog, path,
               fmt::format("file 0x{:08X} has size {}, another file with content address {} "
                           "has size {}",
                           e.file_id, e.size, hex_encode_16(e.digest_prefix), slot.size)});
      });
  ns.seen.assign(ns.entries.size(), false);
}

}  // namespace

Result<ExpectedFolder, LoadProblem> load_expected_folder(const DirFd& root,
                                                         std::vector<LoadProblem>& problems,
                                                         std::uint64_t* catalog_bytes) {
  ExpectedFolder out;
  out.manifest = PAK_TRY(read_manifest(root));
  if (out.manifest.version == 1) {
    PAK_CHECK(table_from_listing(out));
    return out;
  }
  const auto catalogs = root.open_beneath(OutputLayout::kCatalogDir);
  for (const std::string& label : out.manifest.namespaces) {
    ExpectedNamespace& ns = out.namespaces.emplace_back();
    ns.label = label;
    ns.slug = namespace_slug(label);
    const std::string path = OutputLayout::catalog_path_of_slug(ns.slug);
    auto bytes = read_catalog(catalogs, ns.slug, path);
    if (!bytes) {
      problems.push_back(std::move(bytes).error());
      continue;
    }
    *catalog_bytes += bytes->size();
    ns.sha256 = sha256_hex(std::span<const std::uint8_t>(*bytes));
    take_catalog(*bytes, path, ns, out.shards, problems);
  }
  return out;
}

}  // namespace pak
