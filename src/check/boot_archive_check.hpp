// The check of a boot pack's archive beyond what its reader refuses: the layout a bake writes
// (index order, one place per entry's stored bytes, sizes that decompress to what they say) and
// holes where its namespace table and index lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/qfa_reader.hpp"
#include "archive/zstd_codec.hpp"

namespace pak {

// Checks an opened boot pack (`fd` is the same file, read in pieces) as the archive loader reads
// it, within the same bounds, and within what a bake writes: the index sorted by namespace and
// file id with no key twice (so that each record is the one its key finds), each entry's stored
// bytes at a place of their own, and each entry's contents produced once, counted and not kept
// (an entry of 4 GiB costs no more than the decompressor's window and buffer). Returns the first
// problem, as the detail of a finding.
std::optional<std::string> check_boot_archive(const QfaReader& reader, int fd,
                                              ZstdDecompressor& zstd);

// A hole (bytes never written) in the part of an archive file where its header places the
// namespace table and the index, when the file system tells; the finding's detail. Leaves the
// file's offset at its beginning.
std::optional<std::string> hole_in_index(int fd, std::uint64_t file_size);

}  // namespace pak
