// Content files and links stored in an output folder that a server reads while runs write it:
// a new file is created exclusively, an existing one is kept when it is right and otherwise
// replaced by a rename, never opened for writing in place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "common/fs.hpp"
#include "common/io_error.hpp"
#include "store/pending_file.hpp"

namespace pak {

// What storing one file or link did; a later step lists the created and replaced ones.
enum class StoreOutcome { Created, Kept, Replaced };

struct StoreMode {
  // Look at the name before trying to create it: cheaper when most names exist (a re-run).
  bool look_first = false;
  // Keep an existing file only when its bytes are equal, not on its type and size alone.
  bool check_contents = false;
};

// Stores `data` under `name` in `dir`. A missing name is created exclusively and written; a
// failed write removes the partial file before the error is returned. A regular file of
// `data`'s size standing there (not followed through a link) is kept untouched, unless
// `mode.check_contents` finds other bytes in it. Anything else but a folder (a link, a FIFO, a
// file of another size or contents) is replaced by a temporary file renamed over it; a folder
// fails with EISDIR. `note` is told the name of each temporary file before it is created.
IoResult<StoreOutcome> store_file_at(const DirFd& dir, const char* name,
                                     std::span<const std::uint8_t> data, StoreMode mode,
                                     const TempNote& note = {});

// True when a regular file of `size` bytes stands at `name` in `dir` (not followed through a
// link): what store_file_at keeps without `check_contents`. Changes nothing, so a re-run can
// look at many names at once before storing what is missing.
bool file_of_size_at(const DirFd& dir, const char* name, std::uint64_t size);

// Makes `name` in `dir` a symbolic link to `target`. A link that already has this target is
// kept; whatever else stands there is removed first, and a failed removal is the error returned
// (EISDIR for a folder). `look_first` reads an existing link before trying to create one.
IoResult<StoreOutcome> store_symlink_at(const DirFd& dir, const char* name,
                                        const std::string& target, bool look_first);

// True when `name` in `dir` is a symbolic link whose target is exactly `target`.
bool symlink_matches_at(const DirFd& dir, const char* name, const std::string& target);

// True when the regular files `a` and `b` (neither followed through a link) hold the same bytes.
// Anything that keeps either from being read (missing, a link, a FIFO, a read error) counts as
// a difference.
bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b);
// The same for `a` in the folder `dir_a` and `b` in the folder `dir_b`.
bool same_file_contents_at(int dir_a, const char* a, int dir_b, const char* b);

}  // namespace pak
