// manifest.json read back (both schemas): the fields a bake writes, checked for the values a bake
// writes, so that a checker or cleaner can trust every path it derives from them to stay inside
// the output folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest_v1.hpp"
#include "manifest/v2.hpp"

namespace pak {

// One member of a schema-1 "shards" object, reduced to what names and checks its file.
struct ListedShard {
  Sha256Digest digest{};
  std::uint64_t size = 0;
};

// The parsed document. Members of the other schema stay empty.
struct ParsedManifest {
  std::uint32_t version = 0;  // 1 or 2
  std::string generated_at;
  ManifestSource source;
  BootPackV2 boot_pack;  // url is always "boot.qfa"
  // Schema 2.
  std::uint32_t catalog_version = 0;
  std::vector<std::string> namespaces;  // as listed; every slug is a usable, distinct file name
  // A template of null means the catalogs stand at the bake's own place ("manifest/{slug}.bin").
  bool catalog_template_null = false;
  // Schema 1: one member per key, in document order.
  std::vector<ListedShard> shards;
};

// Parses manifest.json. Fails with a message naming the first field that is missing, of the wrong
// type or other than a bake writes it: a version other than 1 or 2, a boot pack url other than
// "boot.qfa", digests that are not lower-case hex of the right length, a shard url other than
// "shards/{sha256}.bin", a catalog_version other than 1, templates other than the bake's own (the
// catalog template may be null), a namespace label that is empty or whose slug is "." or "..",
// holds a NUL byte or repeats an earlier label's slug. The document must be one JSON value with
// nothing after it.
Result<ParsedManifest, std::string> parse_manifest_json(std::string_view json);

// Decodes `hex` (lower-case only) into `out`; false when the length or a character is wrong.
bool decode_hex_lower(std::string_view hex, std::span<std::uint8_t> out);

}  // namespace pak
