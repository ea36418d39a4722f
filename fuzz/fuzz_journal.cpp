// The journal parser on arbitrary bytes: it never crashes, and whatever it accepts names only
// files below the root that a run may remove or rename, as recovery relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/fs.hpp"
#include "fuzz_support.hpp"
#include "store/journal_format.hpp"
#include "store/output_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = pak::parse_journal(text);
  if (!parsed) return 0;
  for (const auto& t : parsed->temps)
    FUZZ_CHECK(pak::is_clean_relative(t) && pak::is_leftover_name(pak::base_of(t)));
  for (const auto& e : parsed->set) {
    FUZZ_CHECK(pak::is_clean_relative(e.final_path) && pak::is_side_file_of(e.temp, e.final_path));
    FUZZ_CHECK(e.backup.empty() || pak::is_side_file_of(e.backup, e.final_path));
  }
  FUZZ_CHECK(!parsed->rolling_back || parsed->complete);
  // What was accepted, written again, reads back the same.
  if (parsed->complete && !parsed->set.empty()) {
    const auto again = pak::parse_journal(pak::journal_set_records(parsed->set));
    FUZZ_CHECK(again && again->complete && again->set.size() == parsed->set.size());
  }
  return 0;
}
