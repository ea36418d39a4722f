// Fuzz target: the namespace catalog reader of an output folder (verify, prune and re-runs read
// catalogs back). A catalog it accepts describes no more records than its bytes can hold, and the
// writer's form of the decoded entries reads back to the same entries.
#include "fuzz_support.hpp"
#include "manifest/catalog.hpp"
#include "manifest/catalog_reader.hpp"

namespace {

struct Collect : pak::ByteSink {
  pak::Bytes out;
  pak::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    out.insert(out.end(), data.begin(), data.end());
    return data.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = pak::decode_catalog(std::span(data, size));
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().message.empty());
    return 0;
  }
  // Header, checksum and trailer take 24 bytes, each record at least 18.
  FUZZ_CHECK(size >= 24 && decoded->entries.size() <= (size - 24) / 18);
  FUZZ_CHECK(decoded->flags == 0);
  for (std::size_t i = 1; i < decoded->entries.size(); ++i)
    FUZZ_CHECK(decoded->entries[i - 1].file_id <= decoded->entries[i].file_id);

  // Written again (the minimal number forms), the entries read back unchanged and take no more
  // bytes than the input did.
  Collect sink;
  FUZZ_CHECK(pak::NamespaceCatalog("fuzz", 0, decoded->entries).write_to(sink).has_value());
  FUZZ_CHECK(sink.out.size() <= size);
  const auto again = pak::decode_catalog(sink.out);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->entries == decoded->entries);
  return 0;
}
