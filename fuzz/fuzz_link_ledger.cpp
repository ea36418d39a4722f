// Fuzz target: the link ledger reader of an output folder (a re-run trusts the links it vouches
// for). Anything it reads is a ledger its writer could have written: the written form reads back
// to the same ledger and writes the same bytes again.
#include <set>
#include <string>

#include "fuzz_support.hpp"
#include "store/link_ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ledger = pak::LinkLedger::parse(text);
  std::set<std::string> slugs;
  for (const auto& f : ledger.folders()) {
    FUZZ_CHECK(!f.slug.empty());
    FUZZ_CHECK(slugs.insert(f.slug).second);
    FUZZ_CHECK(f.ctime.tv_nsec >= 0 && f.ctime.tv_nsec < 1'000'000'000);
    FUZZ_CHECK(ledger.find(f.slug) == &f);
  }
  // Each folder takes a line of at least 2 + 1 + 64 + 4 * 1 bytes and 6 spaces.
  FUZZ_CHECK(ledger.folders().size() <= size / 77);

  const std::string written = ledger.text();
  const auto back = pak::LinkLedger::parse(written);
  FUZZ_CHECK(back.text() == written);
  FUZZ_CHECK(back.folders().size() == ledger.folders().size());
  for (std::size_t i = 0; i < back.folders().size(); ++i) {
    const auto& a = ledger.folders()[i];
    const auto& b = back.folders()[i];
    FUZZ_CHECK(a.slug == b.slug && a.links == b.links && a.digest == b.digest && a.dev == b.dev &&
               a.ino == b.ino && a.ctime.tv_sec == b.ctime.tv_sec &&
               a.ctime.tv_nsec == b.ctime.tv_nsec);
  }
  return 0;
}
