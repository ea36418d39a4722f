// Reads of an output folder's files bounded by what a bake writes, never by the size a file claims,
// and never through a link or into a FIFO: what verify, prune and a re-run read back.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "dat/namespace.hpp"

namespace pak {

// What verify and prune read of the root files is bounded by what a bake writes, never by the
// size a file claims: manifest.json is at most 1 GiB (schema 2 writes a few kilobytes plus one
// line per namespace, schema 1 about 240 bytes per shard).
inline constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{1} << 30;
// A catalog of `records` records is at most its 16-byte header, 26 bytes per record (a 32-bit id
// delta and a 32-bit size as LEB128 numbers of at most 5 bytes each, and the 16-byte digest
// prefix) and the 8 bytes of checksum and trailer.
std::uint64_t catalog_size_bound(std::uint32_t records);

// Why a file of the folder could not be read: the system's error number when a call failed (0
// when the file was read and judged: a link, a special file, too large), and the message.
struct ReadFailure {
  int code = 0;
  std::string message;
  bool missing() const { return code == ENOENT; }
};

// Reads a regular file below `dir` without following a link at its last component and without
// blocking on a FIFO. A link or special file fails with a message saying what stands there, a
// file of more than `max_bytes` with "larger than N bytes", memory that cannot be had with
// "out of memory reading N bytes: ...". For the folder's text files and catalogs, which a bake
// writes whole and which never hold a block of zero bytes: a file with a hole (where the file
// system reports them) fails before it is read, with "a hole (bytes never written) at offset N of
// S: ...".
Result<Bytes, ReadFailure> read_regular_file_at(int dir, const char* name,
                                                std::uint64_t max_bytes = UINT64_MAX);
// The same for a catalog, bounded by catalog_size_bound of the record count in its header: a
// larger file fails with "N bytes, more than the M bytes its R records can need", a smaller one
// than the records need at their shortest with the decoder's "R records announced, but the file
// has room for at most M", and a file with a hole (which reads as a block of zeros, no catalog a
// bake writes) as above, each before reading.
Result<Bytes, ReadFailure> read_catalog_at(int dir, const char* name);

}  // namespace pak
