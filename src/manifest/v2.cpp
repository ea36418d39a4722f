// The schema-2 manifest and its JSON.
#include "manifest/v2.hpp"

namespace pak {

std::string ManifestV2::to_json() const {
  std::string out;
  // Reserves once: 768 bytes for keys, layout and numbers, each string's escaped size, and 4 for
  // "null" when no catalog template is set.
  std::size_t capacity = 768 + json_string_size(generated_at) + json_string_size(boot_pack.url) +
                         json_string_size(boot_pack.sha256) + json_string_size(shard_url_template) +
                         (catalog_url_template ? json_string_size(*catalog_url_template) : 4);
  for (const std::string& ns : namespaces) capacity += json_string_size(ns) + 8;
  out.reserve(capacity);

  JsonWriter w(out);
  write_manifest_head(w, version, generated_at, source);
  write_boot_pack_head(w, boot_pack.url, boot_pack.size, boot_pack.sha256);
  // Closes boot_pack, which write_boot_pack_head leaves open; schema 2 adds nothing after sha256.
  w.end_object();
  w.key("catalog_version");
  w.value(std::uint64_t{catalog_version});
  w.key("namespaces");
  w.begin_array();
  for (const std::string& ns : namespaces) {
    w.element();
    w.value(ns);
  }
  w.end_array();
  w.key("shard_url_template");
  w.value(shard_url_template);
  w.key("catalog_url_template");
  // An absent template is written as JSON null, which the reader accepts as the catalogs standing
  // at "manifest/{slug}.bin".
  if (catalog_url_template)
    w.value(*catalog_url_template);
  else
    w.null();
  // Closes the root object opened by write_manifest_head.
  w.end_object();
  return out;
}

}  // namespace pak
