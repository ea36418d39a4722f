// Fuzz target: an archive opened from the input, every index record looked up by key, keys next
// to them looked up, and the whole archive loaded, whose results must equal the lookups'.
#include <map>

#include "archive/qfa_reader.hpp"
#include "fuzz_support.hpp"

namespace {

// Index records visited by lookups; archives may declare millions.
constexpr std::uint32_t kMaxRecordsVisited = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pak::fuzz::MemFile file;
  file.assign({data, size});
  auto reader = pak::QfaReader::open(file.path());
  if (!reader) {
    FUZZ_CHECK(!reader.error().to_string().empty());
    return 0;
  }

  // Every lookup's outcome, keyed by (namespace label, id), for the comparison with load_all.
  std::map<std::pair<std::string, std::uint32_t>, std::string> lookups;
  auto outcome = [](const pak::DatResult<pak::Bytes>& r) {
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error().to_string();
  };
  std::uint32_t visited = 0;
  for (const auto& span : reader->spans()) {
    const std::string ns(span.ns.as_str());
    for (std::uint32_t i = 0; i < span.entry_count && visited < kMaxRecordsVisited;
         ++i, ++visited) {
      const auto entry = reader->read_entry_at(span.start_index + i);
      if (!entry) {
        FUZZ_CHECK(!entry.error().to_string().empty());
        break;
      }
      for (std::uint32_t id : {entry->file_id, entry->file_id + 1}) {
        const auto r = reader->get_file_in_namespace(ns, id);
        if (r) FUZZ_CHECK(id != entry->file_id || r->size() <= 0xFFFFFFFFu);
        lookups.emplace(std::make_pair(ns, id), outcome(r));
      }
    }
  }
  (void)reader->get_file_in_namespace("no such namespace", 1);

  const auto loaded = reader->load_all(
      [&](const pak::QfaEntry& e, const pak::ResourceNamespace& ns, pak::Bytes&& bytes) {
        const auto it = lookups.find({std::string(ns.as_str()), e.file_id});
        if (it != lookups.end()) FUZZ_CHECK(it->second == std::string(bytes.begin(), bytes.end()));
        return pak::DatResult<void>{};
      });
  if (!loaded) FUZZ_CHECK(!loaded.error().to_string().empty());
  return 0;
}
