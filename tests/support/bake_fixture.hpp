// A tiny world written with the project's own format writers, the expected output of baking
// it, and helpers to run the built command and list an output tree.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dat/namespace.hpp"
#include "support/process.hpp"

namespace pak::test {

// (label, id) -> bytes of one input.
using Files = std::map<std::pair<std::string, std::uint32_t>, Bytes>;

// The fixture's files: a spawn landblock 0xA9B4 whose info places a setup model with one gfx
// obj part and one coloured surface, duplicate contents, a file far from the spawn, and local
// files.
Files tiny_world();

// Writes the files of each label into client_portal.dat / client_cell_1.dat /
// client_local_English.dat under `dir` (master_map_id 7, 8, 9).
void write_dats(const Files& files, const std::filesystem::path& dir);
// Writes all files as one archive.
void write_archive(const Files& files, const std::filesystem::path& path);

// Runs the built pak-slicer with `args` (and an optional wrapper command before it).
ProcessResult run_slicer(const std::vector<std::string>& args,
                         const std::vector<std::string>& wrap = {},
                         const std::map<std::string, std::string>& env = {});

// Every entry below `root`: "path" for folders ("/" appended), "path -> target" for links,
// "path: <size>" for files. Sorted.
std::vector<std::string> list_tree(const std::filesystem::path& root);

// The temporary and backup files and the journal left anywhere below `root`.
std::vector<std::string> temp_files(const std::filesystem::path& root);

// Every file and link below `root` with its contents ("-> target" for a link), the time in
// manifest.json masked and the contents of the lock file (a process id) and of the link ledger
// (folder identities and times) left out: two bakes of the same input compare equal. The history
// of generations (generations.json, generations/ and the root-file copies their indexes name)
// is left out too: generation_problems checks it.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// What is wrong with the folder's history of generations, one line each; "" when it is
// consistent: the current generation is manifest.json's, its index is there and its copies hold
// the published root files' bytes, and every older generation listed whose index is there has
// every copy it names with the recorded size and SHA-256.
std::string generation_problems(const std::filesystem::path& root);
// The root-file copies named by the indexes in the folder's generations/, relative to it.
std::set<std::string> generation_copies(const std::filesystem::path& root);
// The file name in generations/ of the index of generation `n` ("" when none there says so).
std::string generation_index_name(const std::filesystem::path& root, std::uint64_t n);
// Makes `root` a folder of the layout before generations: removes generations.json, the
// generations/ folder and the copies its indexes name (with the prefix folders they leave
// empty).
void drop_generations(const std::filesystem::path& root);
// The generation numbers generations.json lists, newest first (none without one).
std::vector<std::uint64_t> generation_numbers(const std::filesystem::path& root);

// The path of some contents' shard in a schema-2 folder, relative to it.
std::string v2_shard(std::string_view contents);

// manifest.json with its "generated_at" time replaced by "<time>".
std::string masked_time(std::string json);

}  // namespace pak::test
