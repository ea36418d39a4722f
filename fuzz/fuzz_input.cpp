// Fuzz target: input assembly. The input is one archive or one retail DAT file (told by its
// first byte), loaded as a run would load it, with the bundle's storage capped so that a small
// input claiming gigabytes takes the out-of-memory path instead of the fuzzer's memory. A loaded
// bundle must be in key order without duplicates, and every key must be found again.
#include <string_view>

#include "bake/input.hpp"
#include "fuzz_support.hpp"

namespace {

// The most the bundle's storage may map here; beyond it the load reports running out of memory.
constexpr std::uint64_t kBundleLimit = std::uint64_t{256} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static pak::fuzz::MemFile file;
  file.assign({data + 1, size - 1});
  pak::PakSlicerOptions options;
  if (data[0] & 1)
    options.eor_portal = file.path();
  else
    options.input = file.path();

  auto loaded = pak::read_input_bundle(options, kBundleLimit);
  if (!loaded) {
    const std::string text = loaded.error().render();
    FUZZ_CHECK(text.starts_with("DatOpen(") || text.starts_with("Validation("));
    return 0;
  }
  const pak::BundleMap& bundle = loaded->bundle;
  std::uint64_t total = 0;
  const pak::BundleMap::Item* previous = nullptr;
  for (const auto& item : bundle.items()) {
    FUZZ_CHECK(item.ns < bundle.labels().size());
    if (previous != nullptr)
      FUZZ_CHECK(previous->ns < item.ns ||
                 (previous->ns == item.ns && previous->file_id < item.file_id));
    previous = &item;
    total += item.bytes.size();
    const auto found = bundle.find(bundle.label(item.ns).as_str(), item.file_id);
    FUZZ_CHECK(found.has_value() && found->data() == item.bytes.data());
  }
  FUZZ_CHECK(total <= kBundleLimit);
  for (std::size_t k = 1; k < bundle.labels().size(); ++k)
    FUZZ_CHECK(bundle.labels()[k - 1] < bundle.labels()[k]);
  return 0;
}
