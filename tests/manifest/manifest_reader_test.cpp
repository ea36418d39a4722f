// manifest.json read back: documents of both schemas as the writers produce them, and the damaged
// or foreign documents the reader must refuse with the field at fault.
#include "manifest/manifest_reader.hpp"

#include <gtest/gtest.h>

#include "dat/namespace.hpp"

namespace pak {
namespace {

// 64 lower-case hex digits, the only form the reader accepts for a hash.
const std::string kBootSha(64, 'a');

ManifestV2 sample_v2() {
  ManifestV2 m;
  m.generated_at = "2026-01-02T03:04:05Z";
  m.source = {1, 2, 3};
  m.boot_pack = BootPackV2("boot.qfa", 1234, kBootSha);
  m.namespaces = {"eor/cell", "eor/portal"};
  return m;
}

// `json` with the first occurrence of `from` replaced by `to`.
std::string edited(std::string json, std::string_view from, std::string_view to) {
  const auto at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) json.replace(at, from.size(), to);
  return json;
}

TEST(ManifestReader, ReadsBackSchemaTwo) {
  auto r = parse_manifest_json(sample_v2().to_json());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->version, 2u);
  EXPECT_EQ(r->generated_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(r->source, (ManifestSource{1, 2, 3}));
  EXPECT_EQ(r->boot_pack, BootPackV2("boot.qfa", 1234, kBootSha));
  EXPECT_EQ(r->namespaces, (std::vector<std::string>{"eor/cell", "eor/portal"}));
  // catalog_template_null tells whether the template was JSON null.
  EXPECT_FALSE(r->catalog_template_null);

  ManifestV2 null_template = sample_v2();
  null_template.catalog_url_template.reset();
  auto n = parse_manifest_json(null_template.to_json());
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_TRUE(n->catalog_template_null);

  // Member order is not relied on, and whitespace is free.
  auto reordered = parse_manifest_json(
      R"({"namespaces":[],"version":2,"catalog_version":1,"catalog_url_template":null,
          "shard_url_template":"shards/{sha256_prefix2}/{sha256}.bin","generated_at":"x",
          "source":{"local_dat_iteration":0,"cell_dat_iteration":0,"portal_dat_iteration":9},
          "boot_pack":{"sha256":")" +
      kBootSha + R"(","size":0,"url":"boot.qfa"}} )");
  ASSERT_TRUE(reordered.has_value()) << reordered.error();
  // Members are found by name, so portal_dat_iteration is read correctly even when written last.
  EXPECT_EQ(reordered->source.portal_dat_iteration, 9u);
}

TEST(ManifestReader, ReadsBackSchemaOne) {
  Manifest m;
  m.generated_at = "2026-01-02T03:04:05Z";
  m.boot_pack.size = 7;
  m.boot_pack.sha256 = kBootSha;
  m.boot_pack.covers = {"eor/portal:0x00000001"};
  // d1 is shared by two shards, so the shard at index 2 is what tells them apart.
  Sha256Digest d1{}, d2{};
  d1.fill(0x11);
  d2.fill(0x22);
  m.shards.add_shard("eor/portal", 1, d1, 10);
  m.shards.add_shard("eor/portal", 2, d2, 20);
  m.shards.add_shard("eor/cell", 3, d1, 10);
  auto r = parse_manifest_json(m.to_json());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->version, 1u);
  ASSERT_EQ(r->shards.size(), 3u);
  EXPECT_EQ(r->shards[0].digest, d1);  // eor/cell:0x00000003 sorts first
  EXPECT_EQ(r->shards[2].digest, d2);
  EXPECT_EQ(r->shards[2].size, 20u);
}

TEST(ManifestReader, RefusesWhatABakeDoesNotWrite) {
  // The documents the edits below start from. The one v1 shard has a zeroed digest, so its url is
  // 64 zeros.
  const std::string v2 = sample_v2().to_json();
  Manifest v1_doc;
  v1_doc.boot_pack.sha256 = kBootSha;
  Sha256Digest d{};
  v1_doc.shards.add_shard("eor/portal", 1, d, 10);
  const std::string v1 = v1_doc.to_json();
  const std::string zero_url = "shards/" + std::string(64, '0') + ".bin";
  // In error paths a shard is named by its key inside shards[...].
  const std::string zero_key = "shards[\"eor/portal:0x00000001\"]";
  // Each damaged document and the exact error it gets: the field at fault, then why (for a
  // document that is no JSON or a value of the wrong type, in the JSON parser's words).
  const std::string wrong_type = "The JSON element does not have the requested type.";
  const std::string ended_early = "JSON document ended early in the middle of an object or array.";
  struct Case {
    std::string json;
    std::string message;
  };
  // Each error leads with the path of the field at fault, or with "manifest" for the whole
  // document and for a missing member. Duplicate members are refused. The "eor-portal" case shows
  // that "eor/portal" gets the slug "eor-portal", so an entry already spelled that way collides
  // with it. Sizes of 2^32 and above in v1, and iterations over 32 bits, are refused.
  const Case cases[] = {
      {"", "manifest: Empty: no JSON found"},
      {"[]", "manifest: " + wrong_type},
      {"{", "manifest: " + ended_early},
      {"\xff", "manifest: The input is not valid UTF-8"},
      {v2.substr(0, v2.size() - 1), "manifest: " + ended_early},  // cut short
      {v2 + "{}", "manifest: more after the end of the document"},
      {edited(v2, "\"version\": 2", "\"version\": 3"), "version: 3, this build reads 1 or 2"},
      {edited(v2, "\"version\": 2", "\"version\": \"2\""), "version: " + wrong_type},
      {edited(v2, "\"version\": 2,", ""),
       "version: The JSON field referenced does not exist in this object."},
      {edited(v2, "\"generated_at\"", "\"generated\""),
       "manifest: member \"generated_at\" missing"},
      {edited(v2, "\"generated_at\": \"", "\"generated_at\": 7, \"x\": \""),
       "generated_at: " + wrong_type},
      {edited(v2, "\"url\": \"boot.qfa\"", "\"url\": \"../boot.qfa\""),
       "boot_pack.url: \"../boot.qfa\", a bake writes \"boot.qfa\""},
      {edited(v2, kBootSha, std::string(64, 'A')),
       "boot_pack.sha256: \"" + std::string(64, 'A') + "\" is not 64 lower-case hex digits"},
      {edited(v2, kBootSha, std::string(62, 'a')),
       "boot_pack.sha256: \"" + std::string(62, 'a') + "\" is not 64 lower-case hex digits"},
      {edited(v2, "\"size\": 1234", "\"size\": -1"), "boot_pack.size: " + wrong_type},
      {edited(v2, "\"size\": 1234", "\"size\": 1234, \"size\": 1"),
       "boot_pack: member \"size\" given twice"},
      {edited(v2, "\"catalog_version\": 1", "\"catalog_version\": 2"),
       "catalog_version: 2, this build reads 1"},
      {edited(v2, "{sha256_prefix2}/", ""),
       "shard_url_template: \"shards/{sha256}.bin\", a bake writes "
       "\"shards/{sha256_prefix2}/{sha256}.bin\""},
      {edited(v2, "manifest/{namespace_slug}.bin", "../{namespace_slug}.bin"),
       "catalog_url_template: \"../{namespace_slug}.bin\", a bake writes "
       "\"manifest/{namespace_slug}.bin\" or null"},
      {edited(v2, "\"eor/cell\"", "\"..\""),
       "namespaces: \"..\" has the slug \"..\", which is not a file name"},
      {edited(v2, "\"eor/cell\"", "\"\""),
       "namespaces: \"\" is not a namespace label: Invalid namespace: namespace label cannot be "
       "empty"},
      {edited(v2, "\"eor/cell\"", "\"eor-portal\""),
       "namespaces: \"eor/portal\" repeats the slug \"eor-portal\""},
      {edited(v2, "\"eor/cell\"", "7"), "namespaces: " + wrong_type},
      {edited(v2, "\"portal_dat_iteration\": 1", "\"portal_dat_iteration\": 4294967296"),
       "source.portal_dat_iteration: 4294967296 does not fit in 32 bits"},
      {edited(v2, "\"source\": {", "\"source\": {\"cell_dat_iteration\": 1, "),
       "source: member \"cell_dat_iteration\" given twice"},
      {edited(v1, "\"url\": \"" + zero_url + "\"", "\"url\": \"/etc/passwd\""),
       zero_key + ".url: \"/etc/passwd\", a bake writes \"" + zero_url + "\""},
      {edited(v1, "\"size\": 10", "\"size\": 1.5"), zero_key + ".size: " + wrong_type},
      {edited(v1, "\"size\": 10", "\"size\": 4294967296"),
       zero_key + ".size: 4294967296, but no file a bake stores reaches 4 GiB"},
      {edited(v1, "\"covers\": []", "\"covers\": [1]"), "boot_pack.covers: " + wrong_type},
      {edited(v1, ",\n    \"covers\": []", ""), "boot_pack: member \"covers\" missing"},
  };
  for (const auto& c : cases) {
    // Traces the whole document, so a failure shows exactly what was parsed.
    SCOPED_TRACE(c.json);
    auto r = parse_manifest_json(c.json);
    ASSERT_FALSE(r.has_value());
    // The whole message is compared, path and reason together.
    EXPECT_EQ(r.error(), c.message);
  }
}

}  // namespace
}  // namespace pak
