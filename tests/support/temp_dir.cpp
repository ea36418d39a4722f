// Temporary folders for tests, and helpers that write and list files in them.
#include "support/temp_dir.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace pak::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pak-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder; on failure
  // the test is marked failed but goes on with the unreplaced path.
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload: a removal that fails is ignored rather than throwing from a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  // Bare names, sorted so that the order does not depend on the directory's iteration order.
  std::ranges::sort(names);
  return names;
}

}  // namespace pak::test
