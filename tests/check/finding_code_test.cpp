// The finding codes: one table, and the table users read says the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "check/finding_code.hpp"

namespace pak {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each code has one stable text of its own: two codes printed alike could not be told apart in a
// report or a summary.
TEST(FindingCodes, EachCodeHasItsOwnKebabCaseText) {
  std::set<std::string_view> texts;
  const std::regex kebab("[a-z]+(-[a-z]+)*");
  for (const auto& c : finding_codes()) {
    EXPECT_TRUE(std::regex_match(std::string(c.text), kebab)) << c.text;
    EXPECT_TRUE(texts.insert(c.text).second) << c.text << " twice";
    EXPECT_EQ(code_text(c.code), c.text);
    EXPECT_FALSE(c.description.empty()) << c.text;
  }
}

// The codes and their severities are declared once; the table users read must say the same,
// code for code.
TEST(FindingCodes, TheDocumentedTableMatchesTheDeclaredCodes) {
  const auto page = read_text(std::filesystem::path(PAK_SOURCE_DIR) / "docs/command-line.md");
  std::map<std::string, std::string> documented;
  const std::regex row(R"(^\| `([a-z-]+)` \| (error|warning) \|)");
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);)
    if (std::smatch m; std::regex_search(line, m, row)) documented[m[1]] = m[2];
  std::map<std::string, std::string> declared;
  for (const auto& c : finding_codes())
    declared[std::string(c.text)] = c.severity == Severity::Error ? "error" : "warning";
  EXPECT_EQ(documented, declared);
}

}  // namespace
}  // namespace pak
