// The table of finding codes: text, severity and meaning of each.
#include "check/finding_code.hpp"

#include <array>
#include <cstddef>

namespace pak {

namespace {

using enum FindingCode;
// Short names keep each row of the table on a line.
constexpr Severity E = Severity::Error;
constexpr Severity W = Severity::Warning;

// Indexed by the enum's value: the static_assert below keeps rows and enumerators in step.
constexpr std::array kTable = {
    FindingCodeInfo{BadManifest, "bad-manifest", E,
                    "manifest.json cannot be read or parsed, or differs from what a bake writes"},
    FindingCodeInfo{MissingBootPack, "missing-boot-pack", E, "no boot pack"},
    FindingCodeInfo{BootPackSize, "boot-pack-size", E,
                    "the boot pack has another size than the manifest says"},
    FindingCodeInfo{BootPackDigest, "boot-pack-digest", E,
                    "the boot pack has another SHA-256 than the manifest says"},
    FindingCodeInfo{BadBootPack, "bad-boot-pack", E,
                    "the boot pack is not a regular file, the archive reader refuses it, or it is "
                    "not laid out as a bake writes it"},
    FindingCodeInfo{MissingCatalog, "missing-catalog", E, "a listed namespace has no catalog"},
    FindingCodeInfo{BadCatalogCrc, "bad-catalog-crc", E,
                    "a catalog's stored CRC-32 does not match its bytes"},
    FindingCodeInfo{BadCatalog, "bad-catalog", E,
                    "a catalog cannot be decoded or lists what no bake writes"},
    FindingCodeInfo{MissingShard, "missing-shard", E, "a reached shard is not there"},
    FindingCodeInfo{NotAFile, "not-a-file", E,
                    "something other than a regular file stands where a shard belongs"},
    FindingCodeInfo{SizeMismatch, "size-mismatch", E,
                    "a shard has another size than the catalog or listing says"},
    FindingCodeInfo{DigestMismatch, "digest-mismatch", E,
                    "a shard's contents do not hash to its name"},
    FindingCodeInfo{MissingLink, "missing-link", E, "a catalog entry has no link"},
    FindingCodeInfo{WrongLink, "wrong-link", E, "a link points elsewhere, or is not a link"},
    FindingCodeInfo{OutsideLink, "outside-link", E,
                    "a prefix or link folder is a link leaving the folder"},
    FindingCodeInfo{ReadError, "read-error", E, "a file or folder could not be read"},
    FindingCodeInfo{Unreferenced, "unreferenced", W, "nothing reaches the entry"},
    FindingCodeInfo{Leftover, "leftover", W, "a temporary or backup file of an interrupted run"},
    FindingCodeInfo{Unreadable, "unreadable", W,
                    "a served file or folder another user could not read"},
    FindingCodeInfo{BadGenerations, "bad-generations", E,
                    "generations.json or a generation's index cannot be read or parsed, or they "
                    "disagree"},
    FindingCodeInfo{GenerationMissing, "generation-missing", E,
                    "the current generation's index is missing, or the current generation of "
                    "generations.json is not the one whose manifest.json is published"},
    FindingCodeInfo{GenerationIncomplete, "generation-incomplete", E,
                    "a file of the current generation is missing or not what its index records"},
    FindingCodeInfo{OldGenerationIncomplete, "old-generation-incomplete", W,
                    "a file an older generation the folder holds reaches is missing or not what "
                    "its index records"},
};

// Evaluated at compile time. It checks that each row's code equals its position and that the row
// count is the last enumerator plus one. For example, a row inserted before BadCatalog would put
// BadCatalog at index 8, not 7, and give false.
constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<std::size_t>(kTable[i].code) != i) return false;
  return kTable.size() == static_cast<std::size_t>(OldGenerationIncomplete) + 1;
}
// Adding, dropping or moving a row without changing the enum stops the build here.
static_assert(rows_follow_the_enum(), "one row per FindingCode, in the enum's order");

}  // namespace

// The rows come back in enum order, which is also the order of the documented table.
std::span<const FindingCodeInfo> finding_codes() {
  return kTable;
}

const FindingCodeInfo& info_of(FindingCode code) {
  // Direct indexing by the enum's value gives the right row for each enumerator, because the
  // static_assert above holds.
  return kTable[static_cast<std::size_t>(code)];
}

}  // namespace pak
