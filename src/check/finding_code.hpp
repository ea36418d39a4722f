// The codes of verify's findings, declared once: each code's text, its severity and what it
// means. Every finding is made from a FindingCode; its text, the summaries and the documented
// table in docs/command-line.md (a test compares them) all follow this one table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace pak {

// Errors make a folder unfit to serve; warnings do not.
enum class Severity : std::uint8_t { Error, Warning };

enum class FindingCode : std::uint8_t {
  BadManifest,
  MissingBootPack,
  BootPackSize,
  BootPackDigest,
  BadBootPack,
  MissingCatalog,
  BadCatalogCrc,
  BadCatalog,
  MissingShard,
  NotAFile,
  SizeMismatch,
  DigestMismatch,
  MissingLink,
  WrongLink,
  OutsideLink,
  ReadError,
  Unreferenced,
  Leftover,
  Unreadable,
  BadGenerations,
  GenerationMissing,
  GenerationIncomplete,
  OldGenerationIncomplete,
};

// One row of the table. `text` is the stable kebab-case code a report prints.
struct FindingCodeInfo {
  FindingCode code;
  std::string_view text;
  Severity severity;
  std::string_view description;
};

// Every code, in the order of the documented table.
std::span<const FindingCodeInfo> finding_codes();
const FindingCodeInfo& info_of(FindingCode code);
inline std::string_view code_text(FindingCode code) {
  return info_of(code).text;
}
inline Severity severity_of(FindingCode code) {
  return info_of(code).severity;
}

}  // namespace pak
