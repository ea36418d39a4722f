// Fuzz target: a DAT file opened from the input, every file of its directory read, one absent id
// looked up.
#include "dat/dat_database.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static pak::fuzz::MemFile file;
  file.assign({data, size});
  pak::DatReadOptions options;
  options.window_size = 4096;  // small, so that window refills are exercised too
  auto db = pak::DatDatabase::open(file.path(), options);
  if (!db) {
    FUZZ_CHECK(!db.error().to_string().empty());
    return 0;
  }
  for (const auto& entry : db->entries_by_id()) {
    auto r = db->read_entry(entry);
    if (r && !entry.is_compressed()) FUZZ_CHECK(r->size() == entry.size);
    if (!r) FUZZ_CHECK(!r.error().to_string().empty());
    auto again = db->get_file(entry.id);
    FUZZ_CHECK(again.has_value() == r.has_value());
    if (again && r) FUZZ_CHECK(*again == *r);
  }
  std::uint32_t absent = 0;
  while (db->directory().contains(absent)) ++absent;
  auto missing = db->get_file(absent);
  FUZZ_CHECK(!missing && missing.error().kind() == pak::DatError::Kind::NotFound);
  return 0;
}
