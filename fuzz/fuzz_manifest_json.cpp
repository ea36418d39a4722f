// Fuzz target: the manifest.json reader of an output folder (verify and prune trust every path
// they derive from it). What it accepts holds only values a bake writes, and a schema-2 document
// it accepts, written again by the bake's own writer, reads back to the same fields.
#include <set>
#include <string>

#include "dat/namespace.hpp"
#include "fuzz_support.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest_reader.hpp"
#include "manifest/v2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  const auto parsed = pak::parse_manifest_json(json);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return 0;
  }
  const auto& m = *parsed;
  FUZZ_CHECK(m.version == 1 || m.version == 2);
  FUZZ_CHECK(m.boot_pack.url == "boot.qfa");
  FUZZ_CHECK(m.boot_pack.sha256.size() == 64);
  // Every slug names a distinct file inside the folder.
  std::set<std::string> slugs;
  for (const auto& label : m.namespaces) {
    const std::string slug = pak::namespace_slug(label);
    FUZZ_CHECK(!slug.empty() && slug != "." && slug != "..");
    FUZZ_CHECK(slug.find('/') == std::string::npos && slug.find('\0') == std::string::npos);
    FUZZ_CHECK(slugs.insert(slug).second);
  }
  if (m.version == 1) {
    FUZZ_CHECK(m.namespaces.empty());
    return 0;
  }
  FUZZ_CHECK(m.shards.empty());
  FUZZ_CHECK(m.catalog_version == pak::kCatalogVersionOfSchema2);

  pak::ManifestV2 again;
  again.generated_at = m.generated_at;
  again.source = m.source;
  again.boot_pack = m.boot_pack;
  again.namespaces = m.namespaces;
  if (m.catalog_template_null) again.catalog_url_template.reset();
  const auto back = pak::parse_manifest_json(again.to_json());
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->generated_at == m.generated_at);
  FUZZ_CHECK(back->source == m.source);
  FUZZ_CHECK(back->boot_pack == m.boot_pack);
  FUZZ_CHECK(back->namespaces == m.namespaces);
  FUZZ_CHECK(back->catalog_template_null == m.catalog_template_null);
  return 0;
}
