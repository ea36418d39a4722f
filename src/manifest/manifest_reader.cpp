// manifest.json read back for both schemas and checked against what a bake writes.
#include "manifest/manifest_reader.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <set>

#include "common/text.hpp"
#include "common/try.hpp"
#include "dat/namespace.hpp"
#include "manifest/catalog.hpp"

namespace pak {

namespace {

namespace od = simdjson::ondemand;

using Fail = std::unexpected<std::string>;

Fail json_error(std::string_view field, simdjson::error_code e) {
  return Fail(fmt::format("{}: {}", field, simdjson::error_message(e)));
}

// Reads every member of an object in document order, calling `on(key, value)` for each; a key
// given twice or a key of `required` that never appears fails.
template <class On>
Result<void, std::string> for_each_member(od::object object, std::string_view where,
                                          std::initializer_list<std::string_view> required,
                                          On&& on) {
  // Holds owned copies of the keys; the transparent comparator lets contains() look up a
  // string_view without building a string.
  std::set<std::string, std::less<>> seen;
  for (auto field : object) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return json_error(where, e);
    // The repeat is detected before its value is read, so `on` never sees a second occurrence of a
    // key.
    if (!seen.emplace(key).second)
      return Fail(fmt::format("{}: member {} given twice", where, quote(key)));
    od::value value;
    if (auto e = field.value().get(value)) return json_error(fmt::format("{}.{}", where, key), e);
    // The callback's first error stops the walk and is returned as it is; keys the callback does
    // not recognise are its own concern (every caller here skips them).
    if (auto r = on(key, value); !r) return r;
  }
  // Required members are checked only after the whole object is read, so a missing member is
  // reported only when no earlier member failed.
  for (std::string_view name : required)
    if (!seen.contains(name)) return Fail(fmt::format("{}: member {} missing", where, quote(name)));
  return {};
}

Result<std::uint64_t, std::string> get_u64(od::value& v, std::string_view field) {
  std::uint64_t n = 0;
  if (auto e = v.get_uint64().get(n)) return json_error(field, e);
  return n;
}

// Reads the number as 64 bits first, so 4294967296 is reported as not fitting rather than as a
// type error.
Result<std::uint32_t, std::string> get_u32(od::value& v, std::string_view field) {
  auto n = get_u64(v, field);
  if (!n) return Fail(n.error());
  if (*n > UINT32_MAX) return Fail(fmt::format("{}: {} does not fit in 32 bits", field, *n));
  return static_cast<std::uint32_t>(*n);
}

Result<std::string_view, std::string> get_string(od::value& v, std::string_view field) {
  std::string_view s;
  if (auto e = v.get_string().get(s)) return json_error(field, e);
  return s;
}

// N bytes need exactly 2N digits: a full digest (N = 32) needs 64, and upper-case digits are
// refused by decode_hex_lower.
template <std::size_t N>
Result<std::array<std::uint8_t, N>, std::string> get_hex(od::value& v, std::string_view field) {
  auto s = get_string(v, field);
  if (!s) return Fail(s.error());
  std::array<std::uint8_t, N> out{};
  if (!decode_hex_lower(*s, out))
    return Fail(fmt::format("{}: {} is not {} lower-case hex digits", field, quote(*s), 2 * N));
  return out;
}

// All three iterations are required; any other member of "source" is read past without being
// stored.
Result<void, std::string> read_source(od::value& v, ManifestSource& source) {
  od::object o;
  if (auto e = v.get_object().get(o)) return json_error("source", e);
  return for_each_member(
      o, "source", {"portal_dat_iteration", "cell_dat_iteration", "local_dat_iteration"},
      [&](std::string_view key, od::value& m) -> Result<void, std::string> {
        std::uint32_t* target = key == "portal_dat_iteration"  ? &source.portal_dat_iteration
                                : key == "cell_dat_iteration"  ? &source.cell_dat_iteration
                                : key == "local_dat_iteration" ? &source.local_dat_iteration
                                                               : nullptr;
        // An unknown member is skipped without reading its value.
        if (target == nullptr) return {};
        *target = PAK_TRY(get_u32(m, fmt::format("source.{}", key)));
        return {};
      });
}

// Schema 1 also requires "covers"; in schema 2 a "covers" member matches no branch and is skipped.
Result<void, std::string> read_boot_pack(od::value& v, std::uint32_t version, BootPackV2& pack) {
  od::object o;
  if (auto e = v.get_object().get(o)) return json_error("boot_pack", e);
  std::initializer_list<std::string_view> required_v1 = {"url", "size", "sha256", "covers"};
  std::initializer_list<std::string_view> required_v2 = {"url", "size", "sha256"};
  return for_each_member(
      o, "boot_pack", version == 1 ? required_v1 : required_v2,
      [&](std::string_view key, od::value& m) -> Result<void, std::string> {
        if (key == "url") {
          const auto url = PAK_TRY(get_string(m, "boot_pack.url"));
          if (url != "boot.qfa")
            return Fail(fmt::format("boot_pack.url: {}, a bake writes \"boot.qfa\"", quote(url)));
          pack.url = std::string(url);
        } else if (key == "size") {
          pack.size = PAK_TRY(get_u64(m, "boot_pack.size"));
        } else if (key == "sha256") {
          // The text is validated as 64 lower-case hex digits and then stored in hex again, which
          // for valid input reproduces the same text.
          pack.sha256 = sha256_hex(PAK_TRY(get_hex<32>(m, "boot_pack.sha256")));
        } else if (key == "covers" && version == 1) {
          od::array covers;
          if (auto e = m.get_array().get(covers)) return json_error("boot_pack.covers", e);
          // The covers list of schema 1 is only checked to hold strings; nothing of it is kept.
          for (auto element : covers) {
            std::string_view s;
            if (auto e = element.get_string().get(s)) return json_error("boot_pack.covers", e);
          }
        }
        return {};
      });
}

// Labels are kept in document order; each must be a valid namespace label, and its slug must be
// usable as a file name and unique across the list.
Result<void, std::string> read_namespaces(od::value& v, std::vector<std::string>& out) {
  od::array a;
  if (auto e = v.get_array().get(a)) return json_error("namespaces", e);
  std::set<std::string, std::less<>> slugs;
  for (auto element : a) {
    std::string_view label;
    if (auto e = element.get_string().get(label)) return json_error("namespaces", e);
    if (auto ns = ResourceNamespace::make(label); !ns)
      return Fail(fmt::format("namespaces: {} is not a namespace label: {}", quote(label),
                              ns.error().to_string()));
    const std::string slug = namespace_slug(label);
    // For example, a label whose slug is "." or ".." would name the directory itself or its parent
    // rather than a file.
    if (slug == "." || slug == "..")
      return Fail(fmt::format("namespaces: {} has the slug {}, which is not a file name",
                              quote(label), quote(slug)));
    if (!slugs.insert(slug).second)
      return Fail(fmt::format("namespaces: {} repeats the slug {}", quote(label), quote(slug)));
    out.emplace_back(label);
  }
  return {};
}

// Each shard needs its digest, size and url; the url must be exactly the one derived from the
// digest, so it carries no information of its own.
Result<void, std::string> read_shards(od::value& v, std::vector<ListedShard>& out) {
  od::object shards;
  if (auto e = v.get_object().get(shards)) return json_error("shards", e);
  for (auto field : shards) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return json_error("shards", e);
    const std::string where = fmt::format("shards[{}]", quote(key));
    od::value value;
    if (auto e = field.value().get(value)) return json_error(where, e);
    od::object o;
    if (auto e = value.get_object().get(o)) return json_error(where, e);
    ListedShard shard;
    std::string url;
    PAK_CHECK(for_each_member(o, where, {"sha256", "size", "url"},
                              [&](std::string_view k, od::value& m) -> Result<void, std::string> {
                                const std::string field_name = fmt::format("{}.{}", where, k);
                                if (k == "sha256")
                                  shard.digest = PAK_TRY(get_hex<32>(m, field_name));
                                else if (k == "size")
                                  shard.size = PAK_TRY(get_u64(m, field_name));
                                else if (k == "url")
                                  url = std::string(PAK_TRY(get_string(m, field_name)));
                                return {};
                              }));
    // kMaxStoredFileSize is 0xFFFFFFFF, so a size of 4294967296 or more is refused.
    if (shard.size > kMaxStoredFileSize)
      return Fail(
          fmt::format("{}.size: {}, but no file a bake stores reaches 4 GiB", where, shard.size));
    // "url" is a required member, so by this point it has been read; the expected form is
    // "shards/" plus the 64 lower-case hex digits of the digest plus ".bin".
    const std::string expected_url = "shards/" + sha256_hex(shard.digest) + ".bin";
    if (url != expected_url)
      return Fail(
          fmt::format("{}.url: {}, a bake writes {}", where, quote(url), quote(expected_url)));
    out.push_back(shard);
  }
  return {};
}

// Reads in two passes: first "version" alone, then every member of the root with the required list
// chosen by that version.
Result<ParsedManifest, std::string> parse_document(od::document& doc) {
  od::object root;
  if (auto e = doc.get_object().get(root)) return json_error("manifest", e);
  ParsedManifest m;
  // The version decides which members are required; it comes first in every document a bake
  // writes, but a reader does not rely on member order: the other members are read in a second
  // pass.
  {
    std::uint64_t version = 0;
    if (auto e = root.find_field_unordered("version").get_uint64().get(version))
      return json_error("version", e);
    if (version != 1 && version != 2)
      return Fail(fmt::format("version: {}, this build reads 1 or 2", version));
    m.version = static_cast<std::uint32_t>(version);
  }
  // The on-demand iterator moves only forward, and looking up "version" may have consumed other
  // members, so the object is rewound before the full pass.
  if (auto e = root.reset().error()) return json_error("manifest", e);
  std::initializer_list<std::string_view> required_v1 = {"version", "generated_at", "source",
                                                         "boot_pack", "shards"};
  std::initializer_list<std::string_view> required_v2 = {"version",
                                                         "generated_at",
                                                         "source",
                                                         "boot_pack",
                                                         "catalog_version",
                                                         "namespaces",
                                                         "shard_url_template",
                                                         "catalog_url_template"};
  PAK_CHECK(for_each_member(
      root, "manifest", m.version == 1 ? required_v1 : required_v2,
      [&](std::string_view key, od::value& v) -> Result<void, std::string> {
        // "version" matches no branch here because it was read in the first pass; it stays in the
        // required list so that the duplicate check still covers it.
        if (key == "generated_at") {
          m.generated_at = std::string(PAK_TRY(get_string(v, "generated_at")));
        } else if (key == "source") {
          PAK_CHECK(read_source(v, m.source));
        } else if (key == "boot_pack") {
          PAK_CHECK(read_boot_pack(v, m.version, m.boot_pack));
        } else if (m.version == 1 && key == "shards") {
          PAK_CHECK(read_shards(v, m.shards));
        } else if (m.version == 2 && key == "catalog_version") {
          m.catalog_version = PAK_TRY(get_u32(v, "catalog_version"));
          if (m.catalog_version != kCatalogVersionOfSchema2)
            return Fail(fmt::format("catalog_version: {}, this build reads {}", m.catalog_version,
                                    kCatalogVersionOfSchema2));
        } else if (m.version == 2 && key == "namespaces") {
          PAK_CHECK(read_namespaces(v, m.namespaces));
        } else if (m.version == 2 && key == "shard_url_template") {
          const auto t = PAK_TRY(get_string(v, "shard_url_template"));
          if (t != kShardUrlTemplate)
            return Fail(fmt::format("shard_url_template: {}, a bake writes {}", quote(t),
                                    quote(kShardUrlTemplate)));
        } else if (m.version == 2 && key == "catalog_url_template") {
          // The null test comes first because this member may be null instead of a string; whether
          // it was null is recorded in the result.
          bool is_null = false;
          if (auto e = v.is_null().get(is_null)) return json_error("catalog_url_template", e);
          m.catalog_template_null = is_null;
          if (!is_null) {
            const auto t = PAK_TRY(get_string(v, "catalog_url_template"));
            if (t != kCatalogUrlTemplate)
              return Fail(fmt::format("catalog_url_template: {}, a bake writes {} or null",
                                      quote(t), quote(kCatalogUrlTemplate)));
          }
        }
        return {};
      }));
  // Past the root value the iterator is out of bounds, unless something follows it.
  if (!doc.current_location().error()) return Fail("manifest: more after the end of the document");
  return m;
}

}  // namespace

// A length mismatch fails before anything is written; otherwise `out` is overwritten even when the
// result is false.
bool decode_hex_lower(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  // Every shard's name is decoded on each walk: one table look-up per digit, 0x10 for a byte
  // that is no lower-case hex digit, checked once at the end.
  static constexpr auto kNibble = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(0x10);
    for (int c = '0'; c <= '9'; ++c)
      t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
      t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return t;
  }();
  // Valid nibbles are at most 0x0F, so bit 4 of `bad` is set only by an invalid digit: "a5" gives
  // 0xA5, while "3g" sets `bad` to 0x10 and the call fails.
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t hi = kNibble[static_cast<unsigned char>(hex[2 * i])];
    const std::uint8_t lo = kNibble[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    // Masking `lo` keeps an invalid digit's 0x10 from reaching the high nibble; the byte written
    // in that case is meaningless, but the call fails anyway.
    out[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0F));
  }
  return (bad & 0x10) == 0;
}

// The padded copy and the parser live only for this call, so every string kept in ParsedManifest
// is copied into a std::string before parse_document returns.
Result<ParsedManifest, std::string> parse_manifest_json(std::string_view json) {
  // simdjson reads a few bytes past the end of its input: it gets its own padded copy.
  const simdjson::padded_string padded(json);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return json_error("manifest", e);
  return parse_document(doc);
}

}  // namespace pak
