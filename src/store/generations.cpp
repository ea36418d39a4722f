// Generation indexes and the folder's history: written as JSON, parsed back, read from the folder.
#include "store/generations.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <set>

#include "common/json_string.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "dat/namespace.hpp"
#include "manifest/manifest_reader.hpp"
#include "store/bounded_read.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

// Each document's "format" member must equal one of these strings, and its "version" must equal
// kFormatVersion exactly. Because the two strings differ, a history fed to parse_generation_index,
// or an index fed to parse_generation_history, fails at its header.
constexpr std::string_view kIndexFormat = "pak-slicer-generation";
constexpr std::string_view kHistoryFormat = "pak-slicer-generations";
constexpr std::uint64_t kFormatVersion = 1;

using Fail = std::unexpected<std::string>;
namespace dom = simdjson::dom;

// Puts the dotted path of the field before simdjson's text, so a wrong type reads like
// "manifest.size: …" and a broken document like "document: …".
Fail json_error(std::string_view field, simdjson::error_code e) {
  return Fail(fmt::format("{}: {}", field, simdjson::error_message(e)));
}

// The members of `object`, each read once by name; a missing one fails naming it.
Result<dom::element, std::string> member(const dom::object& object, std::string_view where,
                                         std::string_view key) {
  // at_key reports a missing key as a nonzero error code, which get() returns. A missing key
  // becomes a message naming the object, such as "catalogs[]: member "slug" missing".
  dom::element e;
  if (object.at_key(key).get(e))
    return Fail(fmt::format("{}: member {} missing", where, quote(key)));
  return e;
}

// get_uint64 fails on a negative number, a fraction or a non-number. The error names "where.key",
// for example "document.generation".
Result<std::uint64_t, std::string> get_u64(const dom::object& o, std::string_view where,
                                           std::string_view key) {
  const auto e = PAK_TRY(member(o, where, key));
  std::uint64_t n = 0;
  if (auto err = e.get_uint64().get(n)) return json_error(fmt::format("{}.{}", where, key), err);
  return n;
}

// The view simdjson hands back points into the parser's buffers, which die with the parser, so the
// string is copied before it is returned.
Result<std::string, std::string> get_string(const dom::object& o, std::string_view where,
                                            std::string_view key) {
  const auto e = PAK_TRY(member(o, where, key));
  std::string_view s;
  if (auto err = e.get_string().get(s)) return json_error(fmt::format("{}.{}", where, key), err);
  return std::string(s);
}

Result<dom::object, std::string> get_object(const dom::element& e, std::string_view where) {
  dom::object o;
  if (auto err = e.get_object().get(o)) return json_error(where, err);
  return o;
}

// The format is checked before the version, so a document of the wrong kind is reported as a
// format mismatch, whatever its version says.
Result<void, std::string> check_header(const dom::object& o, std::string_view format) {
  const auto f = PAK_TRY(get_string(o, "document", "format"));
  if (f != format) return Fail(fmt::format("format: {}, expected {}", quote(f), quote(format)));
  const auto v = PAK_TRY(get_u64(o, "document", "version"));
  if (v != kFormatVersion) return Fail(fmt::format("version: {} is not {}", v, kFormatVersion));
  return {};
}

// Decoding into a Sha256Digest serves only as the check. On success the hex text is returned
// exactly as it was read.
Result<std::string, std::string> get_digest(const dom::object& o, std::string_view where,
                                            std::string_view key) {
  auto hex = PAK_TRY(get_string(o, where, key));
  Sha256Digest d;
  if (!decode_hex_lower(hex, d))
    return Fail(fmt::format("{}.{}: {} is not 64 lower-case hex digits", where, key, quote(hex)));
  return hex;
}

// sha256 must be read before path, because the path check rebuilds the expected content path from
// c.sha256 through copy_prefix.
Result<StoredCopy, std::string> get_copy(const dom::object& o, std::string_view where) {
  StoredCopy c;
  c.sha256 = PAK_TRY(get_digest(o, where, "sha256"));
  c.size = PAK_TRY(get_u64(o, where, "size"));
  c.path = PAK_TRY(get_string(o, where, "path"));
  if (c.path != OutputLayout::content_path(copy_prefix(c)))
    return Fail(fmt::format("{}.path: {} is not the path of its contents {}", where, quote(c.path),
                            OutputLayout::content_path(copy_prefix(c))));
  return c;
}

// simdjson reads a padded copy of the input. The returned element refers into `parser`, so the
// caller keeps both `parser` and `padded` alive as its own locals while it reads the document.
Result<dom::element, std::string> parse_document(dom::parser& parser, std::string_view json,
                                                 simdjson::padded_string& padded) {
  padded = simdjson::padded_string(json);
  dom::element root;
  if (auto e = parser.parse(padded).get(root)) return json_error("document", e);
  return root;
}

// The members of a copy, compact: "sha256":"…","size":N,"path":"…".
void append_copy(std::string& out, const StoredCopy& c) {
  out += "\"sha256\":";
  append_json_string(out, c.sha256);
  out += fmt::format(",\"size\":{},\"path\":", c.size);
  append_json_string(out, c.path);
}

}  // namespace

// The hex digest and the path come from the same digest. A copy built here therefore passes
// get_copy's check that its path is its content path.
StoredCopy stored_copy_of(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  const auto digest = sha.digest(bytes);
  return StoredCopy{sha256_hex(digest), bytes.size(),
                    OutputLayout::content_path(digest_prefix(digest))};
}

// Decodes only the first 32 hex digits (2 × 16 bytes). For a sha256 of "ab12…", p[0] is 0xab and
// p[1] is 0x12. The decode's result is dropped, so this relies on a sha256 already checked by
// get_digest or made by stored_copy_of.
DigestPrefix copy_prefix(const StoredCopy& copy) {
  DigestPrefix p{};
  (void)decode_hex_lower(std::string_view(copy.sha256).substr(0, 2 * p.size()), p);
  return p;
}

// In each catalog, the copy's members sit in the same object as "namespace" and "slug". That is
// why the parser reads the copy from the catalog object itself.
std::string GenerationIndex::to_json() const {
  std::string out = "{\"format\":";
  append_json_string(out, kIndexFormat);
  out += fmt::format(",\"version\":{},\"generation\":{},\"published_at\":", kFormatVersion,
                     generation);
  append_json_string(out, published_at);
  out += ",\"manifest\":{";
  append_copy(out, manifest);
  out += "},\"boot_pack\":{";
  append_copy(out, boot_pack);
  out += "},\"catalogs\":[";
  for (std::size_t i = 0; i < catalogs.size(); ++i) {
    // Every catalog except the first is preceded by a comma, so the array never holds an empty
    // slot or a trailing comma.
    out += i == 0 ? "{\"namespace\":" : ",{\"namespace\":";
    append_json_string(out, catalogs[i].label);
    out += ",\"slug\":";
    append_json_string(out, catalogs[i].slug);
    out += ",";
    append_copy(out, catalogs[i].file);
    out += "}";
  }
  out += "]}";
  return out;
}

// Each PAK_TRY returns at the first failure. The message therefore names the first bad field in
// reading order: header, generation, published_at, manifest, boot_pack, then catalogs.
Result<GenerationIndex, std::string> parse_generation_index(std::string_view json) {
  dom::parser parser;
  simdjson::padded_string padded;
  const auto root = PAK_TRY(parse_document(parser, json, padded));
  const auto o = PAK_TRY(get_object(root, "document"));
  PAK_CHECK(check_header(o, kIndexFormat));
  GenerationIndex index;
  index.generation = PAK_TRY(get_u64(o, "document", "generation"));
  if (index.generation == 0) return Fail("generation: 0 is not a generation number");
  index.published_at = PAK_TRY(get_string(o, "document", "published_at"));
  // The member is found, checked to be an object, then read as a copy. "manifest" is passed as
  // `where`, so errors read "manifest.sha256" and not "document.manifest.sha256".
  index.manifest = PAK_TRY(get_copy(
      PAK_TRY(get_object(PAK_TRY(member(o, "document", "manifest")), "manifest")), "manifest"));
  index.boot_pack = PAK_TRY(get_copy(
      PAK_TRY(get_object(PAK_TRY(member(o, "document", "boot_pack")), "boot_pack")), "boot_pack"));
  dom::array catalogs;
  if (auto e = PAK_TRY(member(o, "document", "catalogs")).get_array().get(catalogs))
    return json_error("catalogs", e);
  // Collects the slugs seen so far. std::less<> allows lookups by view without building a string.
  std::set<std::string, std::less<>> slugs;
  for (const dom::element c : catalogs) {
    const auto co = PAK_TRY(get_object(c, "catalogs[]"));
    CatalogCopy copy;
    copy.label = PAK_TRY(get_string(co, "catalogs[]", "namespace"));
    copy.slug = PAK_TRY(get_string(co, "catalogs[]", "slug"));
    // The checks run in order and stop at the first that fails. A slug is inserted only after it
    // has passed every other check, so a later duplicate of an accepted slug fails. Every failure
    // here gives one message naming both the slug and its label.
    if (copy.label.empty() || copy.slug != namespace_slug(copy.label) || copy.slug == "." ||
        copy.slug == ".." || copy.slug.find('\0') != std::string::npos ||
        !slugs.insert(copy.slug).second)
      return Fail(fmt::format("catalogs[].slug: {} is not the distinct slug of namespace {}",
                              quote(copy.slug), quote(copy.label)));
    // The copy is read from the catalog object itself, matching to_json, which writes the copy's
    // members beside "namespace" and "slug".
    copy.file = PAK_TRY(get_copy(co, "catalogs[]"));
    index.catalogs.push_back(std::move(copy));
  }
  return index;
}

std::string GenerationHistory::to_json() const {
  std::string out = "{\"format\":";
  append_json_string(out, kHistoryFormat);
  out += fmt::format(",\"version\":{},\"current\":{},\"generations\":[", kFormatVersion, current);
  for (std::size_t i = 0; i < generations.size(); ++i) {
    const auto& g = generations[i];
    // In fmt, "{{" writes a literal brace. Every entry after the first gets a leading comma.
    out += fmt::format("{}{{\"generation\":{},\"published_at\":", i == 0 ? "" : ",", g.generation);
    append_json_string(out, g.published_at);
    out += ",\"manifest_sha256\":";
    append_json_string(out, g.manifest_sha256);
    out += ",\"index\":";
    append_json_string(out, g.index);
    out += "}";
  }
  out += "]}";
  return out;
}

// A linear search that returns the first entry with that manifest digest, or null when no entry
// has it.
const HistoryEntry* GenerationHistory::find_manifest(std::string_view manifest_sha256) const {
  const auto it = std::ranges::find(generations, manifest_sha256, &HistoryEntry::manifest_sha256);
  return it == generations.end() ? nullptr : &*it;
}

// Returns 0 for an empty list. The result is not necessarily `current`: for entries numbered 7 and
// 9, it returns 9.
std::uint64_t GenerationHistory::largest_number() const {
  std::uint64_t n = 0;
  for (const auto& g : generations) n = std::max(n, g.generation);
  return n;
}

Result<GenerationHistory, std::string> parse_generation_history(std::string_view json) {
  dom::parser parser;
  simdjson::padded_string padded;
  const auto root = PAK_TRY(parse_document(parser, json, padded));
  const auto o = PAK_TRY(get_object(root, "document"));
  PAK_CHECK(check_header(o, kHistoryFormat));
  GenerationHistory history;
  history.current = PAK_TRY(get_u64(o, "document", "current"));
  dom::array list;
  if (auto e = PAK_TRY(member(o, "document", "generations")).get_array().get(list))
    return json_error("generations", e);
  // Rejects both 0 and a number seen earlier in the list. A list of 3, 2, 3 fails at the second 3.
  std::set<std::uint64_t> numbers;
  for (const dom::element g : list) {
    const auto go = PAK_TRY(get_object(g, "generations[]"));
    HistoryEntry entry;
    entry.generation = PAK_TRY(get_u64(go, "generations[]", "generation"));
    if (entry.generation == 0 || !numbers.insert(entry.generation).second)
      return Fail(
          fmt::format("generations[].generation: {} is 0 or listed twice", entry.generation));
    entry.published_at = PAK_TRY(get_string(go, "generations[]", "published_at"));
    entry.manifest_sha256 = PAK_TRY(get_digest(go, "generations[]", "manifest_sha256"));
    entry.index = PAK_TRY(get_string(go, "generations[]", "index"));
    // The index path is not free: it must be generation_index_path of the manifest digest's first
    // 16 bytes. get_digest has already checked that hex, so decoding it here cannot see bad
    // digits.
    DigestPrefix p{};
    (void)decode_hex_lower(std::string_view(entry.manifest_sha256).substr(0, 2 * p.size()), p);
    if (entry.index != OutputLayout::generation_index_path(p))
      return Fail(fmt::format("generations[].index: {} is not the index of manifest {}",
                              quote(entry.index), entry.manifest_sha256));
    history.generations.push_back(std::move(entry));
  }
  // An empty list fails too, because `current` must be the first entry. With current 5, a list of
  // [5, 4] passes and [4, 5] fails. Only the first entry is checked against `current`.
  if (history.generations.empty() || history.generations.front().generation != history.current)
    return Fail(fmt::format("current: {} is not the first generation listed", history.current));
  return history;
}

// Sorts the outcome into three cases. A missing file gives the default state, Missing. Any other
// read failure, or a parse failure, gives Damaged with its message. A history that parses gives
// Read.
FolderHistory read_folder_history(const DirFd& root) {
  FolderHistory out;
  const std::string name(OutputLayout::kHistoryName);
  auto bytes = read_regular_file_at(root.get(), name.c_str(), kMaxGenerationFileBytes);
  if (!bytes && bytes.error().missing()) return out;
  if (!bytes) {
    out.state = FolderHistory::State::Damaged;
    out.problem = bytes.error().message;
    return out;
  }
  auto parsed = parse_generation_history(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) {
    out.state = FolderHistory::State::Damaged;
    out.problem = parsed.error();
    return out;
  }
  out.state = FolderHistory::State::Read;
  out.history = std::move(*parsed);
  return out;
}

// Splits at the last slash. "generations/ab.json" opens the folder "generations" and reads
// "ab.json". A path without a slash is read from the root itself.
Result<GenerationIndex, IndexProblem> read_generation_index(const DirFd& root,
                                                            const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dir = root.open_beneath(folder);
  if (!dir)
    return std::unexpected(IndexProblem{dir.error().code() == ENOENT, dir.error().to_string()});
  auto bytes = read_regular_file_at(dir->get(), name.c_str(), kMaxGenerationFileBytes);
  if (!bytes) return std::unexpected(IndexProblem{bytes.error().missing(), bytes.error().message});
  auto parsed = parse_generation_index(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  // A file that was read but does not parse is never reported as missing, only as damaged with the
  // parser's message.
  if (!parsed) return std::unexpected(IndexProblem{false, parsed.error()});
  return std::move(*parsed);
}

}  // namespace pak
