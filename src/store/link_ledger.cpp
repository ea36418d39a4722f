// The link ledger: what each link folder held at the last publication, written and read.
#include "store/link_ledger.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "manifest/manifest_reader.hpp"
#include "store/bounded_read.hpp"

namespace pak {

namespace {

// A ledger's first line must be exactly this text followed by a newline. Any other first line
// makes parse return an empty ledger.
constexpr std::string_view kHeader = "pak-slicer link ledger 1";
// A bake writes one short line per namespace; anything much larger is not a ledger.
constexpr std::size_t kMaxLedgerBytes = 1 << 20;

// The whole string must be a number. Empty text, "12x" and " 12" fail. For an unsigned T, "-1"
// fails as well.
template <class T>
bool parse_number(std::string_view s, T* out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc{} && end == s.data() + s.size();
}

// Splits `line` at single spaces into exactly `out.size()` fields.
template <std::size_t N>
bool split_fields(std::string_view line, std::array<std::string_view, N>& out) {
  // Each field except the last must end at a space, and the last must hold none. With N = 3, "a b
  // c" splits, while "a b" and "a b c d" fail. A doubled space yields an empty field, which the
  // callers' checks then reject.
  for (std::size_t k = 0; k < N; ++k) {
    const auto space = line.find(' ');
    const bool last = k + 1 == N;
    if (last != (space == std::string_view::npos)) return false;
    out[k] = line.substr(0, space);
    if (!last) line.remove_prefix(space + 1);
  }
  return true;
}

}  // namespace

// Hashes each entry as 20 bytes: the file id's low four bytes, least significant first, then its
// 16-byte digest prefix. The records are hashed in batches of up to 4096. The result depends on
// the order of the entries. With no entries, it is the digest of empty input.
Sha256Digest link_set_digest(std::span<const CatalogEntry> entries) {
  constexpr std::size_t kRecord = 4 + std::tuple_size_v<DigestPrefix>;
  constexpr std::size_t kBatch = 4096;
  std::vector<std::uint8_t> buf(kRecord *
                                std::min(kBatch, std::max<std::size_t>(1, entries.size())));
  Sha256 sha;
  sha.begin();
  std::size_t fill = 0;
  for (const auto& e : entries) {
    std::uint8_t* p = buf.data() + fill;
    for (int k = 0; k < 4; ++k) p[k] = static_cast<std::uint8_t>(e.file_id >> (8 * k));
    std::memcpy(p + 4, e.digest_prefix.data(), e.digest_prefix.size());
    fill += kRecord;
    if (fill == buf.size()) {
      sha.update(buf);
      fill = 0;
    }
  }
  sha.update(std::span(buf.data(), fill));
  return sha.finish();
}

// Any flaw gives an empty ledger rather than an error, so a damaged ledger is treated as if it
// recorded no folders.
LinkLedger LinkLedger::parse(std::string_view text) {
  LinkLedger ledger;
  // The size check guards the index text[kHeader.size()]. Because the text must end in a newline,
  // every line below has one, so eol is never npos.
  if (!text.starts_with(kHeader) || text.size() == kHeader.size() || text[kHeader.size()] != '\n' ||
      !text.ends_with('\n'))
    return {};
  text.remove_prefix(kHeader.size() + 1);
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const auto line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    std::array<std::string_view, 7> f;
    if (!split_fields(line, f)) return {};
    Folder folder;
    // The slug is stored in hex, so it can hold spaces or newlines without breaking the line.
    // "6162" decodes to "ab", and an empty or odd-length field is rejected.
    if (f[0].empty() || f[0].size() % 2 != 0) return {};
    std::string slug(f[0].size() / 2, '\0');
    if (!decode_hex_lower(f[0],
                          std::span(reinterpret_cast<std::uint8_t*>(slug.data()), slug.size())))
      return {};
    folder.slug = std::move(slug);
    std::int64_t sec = 0;
    long nsec = 0;
    // The fields, in order: link count, set digest, device, inode, then change time as seconds and
    // nanoseconds. The nanoseconds must lie in [0, 1e9).
    if (!parse_number(f[1], &folder.links) || !decode_hex_lower(f[2], folder.digest) ||
        !parse_number(f[3], &folder.dev) || !parse_number(f[4], &folder.ino) ||
        !parse_number(f[5], &sec) || !parse_number(f[6], &nsec) || nsec < 0 ||
        nsec >= 1'000'000'000)
      return {};
    folder.ctime = timespec{static_cast<time_t>(sec), nsec};
    // A slug listed twice discards the whole ledger.
    if (ledger.find(folder.slug)) return {};
    ledger.folders_.push_back(std::move(folder));
  }
  return ledger;
}

// A missing, oversized or unreadable file gives an empty ledger, exactly like damaged text.
LinkLedger LinkLedger::read(const DirFd& root, const char* name) {
  const auto bytes = read_regular_file_at(root.get(), name, kMaxLedgerBytes);
  if (!bytes) return {};
  return parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

const LinkLedger::Folder* LinkLedger::find(std::string_view slug) const {
  const auto it = std::ranges::find(folders_, slug, &Folder::slug);
  return it == folders_.end() ? nullptr : &*it;
}

void LinkLedger::add(std::string slug, std::span<const CatalogEntry> entries,
                     const struct stat& st) {
  // A change time in whole seconds comes from a file system that keeps no finer time (ext4 with
  // small inodes, FAT): a change later in the same second would not show.
  if (st.st_ctim.tv_nsec == 0) return;
  // A folder skipped by the check above has no line, so find returns null for it when this ledger
  // is read back.
  folders_.push_back(Folder{std::move(slug), entries.size(), link_set_digest(entries),
                            static_cast<std::uint64_t>(st.st_dev),
                            static_cast<std::uint64_t>(st.st_ino), st.st_ctim});
}

// Writes the same seven fields per line, in the order parse reads them, with the slug in
// lower-case hex.
std::string LinkLedger::text() const {
  std::string out(kHeader);
  out += '\n';
  for (const auto& f : folders_) {
    out += hex_encode(bytes_of(f.slug));
    out += ' ' + std::to_string(f.links) + ' ' + sha256_hex(f.digest) + ' ' +
           std::to_string(f.dev) + ' ' + std::to_string(f.ino) + ' ' +
           std::to_string(static_cast<std::int64_t>(f.ctime.tv_sec)) + ' ' +
           std::to_string(f.ctime.tv_nsec) + '\n';
  }
  return out;
}

// Compares only the folder's identity and change time, exactly. The link count and set digest are
// left to the caller.
bool LinkLedger::unchanged(const Folder& f, const struct stat& st) {
  return f.dev == static_cast<std::uint64_t>(st.st_dev) &&
         f.ino == static_cast<std::uint64_t>(st.st_ino) && f.ctime.tv_sec == st.st_ctim.tv_sec &&
         f.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// Sleeps until the clock has passed the newest recorded change time plus the margin, but never
// longer than the margin. With a newest change 30 ms ago and a margin of 100 ms, it sleeps 70 ms.
// A change time further ahead of the clock is still capped at 100 ms.
void wait_past_recorded_changes(const LinkLedger& ledger, int margin_ms) {
  using namespace std::chrono;
  if (ledger.empty()) return;
  nanoseconds newest{0};
  for (const auto& f : ledger.folders())
    newest = std::max(newest, seconds(f.ctime.tv_sec) + nanoseconds(f.ctime.tv_nsec));
  const auto now = system_clock::now().time_since_epoch();
  const auto wait = newest + milliseconds(margin_ms) - duration_cast<nanoseconds>(now);
  if (wait > nanoseconds(0))
    std::this_thread::sleep_for(std::min(wait, nanoseconds(milliseconds(margin_ms))));
}

}  // namespace pak
