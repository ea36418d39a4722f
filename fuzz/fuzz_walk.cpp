// Fuzz target: the model dependency walk over portal files taken from the input; every file is
// fetched at most once and every fetched id ends up in the set.
#include <unordered_map>

#include "assets/walk.hpp"
#include "fuzz_support.hpp"

namespace {

class FuzzSource : public pak::ResourceSource {
 public:
  explicit FuzzSource(pak::fuzz::PortalFiles files) {
    for (auto& [id, bytes] : files.files) files_.emplace(id, std::move(bytes));
  }
  pak::DatResult<pak::Bytes> get_file_by_key(const pak::ResourceKey& key) const override {
    FUZZ_CHECK(key.ns == pak::kPortalLabel);
    FUZZ_CHECK(++fetches_[key.file_id] == 1);
    const auto it = files_.find(key.file_id);
    if (it == files_.end()) return std::unexpected(pak::DatError::not_found(key.file_id));
    return it->second;
  }
  const std::unordered_map<std::uint32_t, int>& fetches() const { return fetches_; }

 private:
  std::unordered_map<std::uint32_t, pak::Bytes> files_;
  mutable std::unordered_map<std::uint32_t, int> fetches_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = pak::fuzz::split_portal_files({data, size});
  const auto root = files.root;
  FuzzSource source(std::move(files));
  pak::KeepSet keep;
  pak::walk_model(source, root, keep, 0);
  FUZZ_CHECK(keep.contains(pak::kPortalLabel, root));
  for (const auto& [id, n] : source.fetches()) FUZZ_CHECK(keep.contains(pak::kPortalLabel, id));
  // A second walk from the same root with the same set adds and fetches nothing.
  const auto before = keep.size();
  pak::walk_model(source, root, keep, 0);
  FUZZ_CHECK(keep.size() == before);
  return 0;
}
