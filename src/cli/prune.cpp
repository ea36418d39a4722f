// `pak-slicer prune`: the removed paths, the entries left alone and the totals as lines, NUL-ended
// paths or JSON objects, and the exit status.
#include "cli/prune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>

#include "check/output_tree.hpp"
#include "cli/exit_status.hpp"
#include "common/json_string.hpp"
#include "common/text.hpp"

namespace pak {

std::string format_prune_summary_json(const PruneResult& r, bool dry_run) {
  return fmt::format(R"({{"summary":{{"paths":{},"bytes":{},"kept":{},"dry_run":{}}}}})", r.paths,
                     r.bytes, r.kept, dry_run);
}

std::string format_generations(std::string_view label, const std::vector<HistoryEntry>& list) {
  std::string line(label);
  line += ":";
  for (std::size_t i = 0; i < list.size(); ++i)
    line += fmt::format("{} {} ({}{})", i == 0 ? "" : ",", list[i].generation, list[i].published_at,
                        i == 0 ? ", current" : "");
  return line;
}

std::string format_generations_json(std::string_view key, const std::vector<HistoryEntry>& list) {
  std::string out = "{";
  append_json_string(out, key);
  out += ":[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += fmt::format("{}{{\"generation\":{},\"published_at\":", i == 0 ? "" : ",",
                       list[i].generation);
    append_json_string(out, lossy_utf8(list[i].published_at));
    out += "}";
  }
  out += "]}";
  return out;
}

namespace {

constexpr std::string_view kNotBakeMade = "not a name a bake makes";

// {"key":"PATH"} or {"key":"PATH","detail":"..."}: paths that are not UTF-8 are shown lossily,
// as verify's JSON shows them.
std::string json_path_line(std::string_view key, const std::string& path,
                           std::string_view detail = {}) {
  std::string out = "{";
  append_json_string(out, key);
  out += ":";
  append_json_string(out, lossy_utf8(path));
  if (!detail.empty()) {
    out += ",\"detail\":";
    append_json_string(out, detail);
  }
  out += "}\n";
  return out;
}

}  // namespace

int run_prune_command(const PruneOptions& options) {
  // The NUL form holds nothing but paths, so its summary goes where the left-alone lines go.
  std::FILE* summary_stream = options.null_separated ? stderr : stdout;
  // The left-alone lines are gathered and written in blocks: standard error is unbuffered, and a
  // folder can hold a million foreign names. They are all out before the first path is listed.
  std::string left_alone;
  const auto flush_left_alone = [&] {
    if (left_alone.empty()) return;
    std::fwrite(left_alone.data(), 1, left_alone.size(), stderr);
    left_alone.clear();
  };
  auto retention = options.retention;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  retention.now = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  auto result = prune_output(
      options.dir, options.dry_run, retention,
      [&](const std::string& path) {
        flush_left_alone();
        if (options.json) {
          fmt::print("{}", json_path_line(options.dry_run ? "would_remove" : "removed", path));
        } else if (options.null_separated) {
          fmt::print("{}", path);
          fmt::print("{}", '\0');
        } else {
          fmt::print("{}\n", listed_path(path));
        }
      },
      [&](const std::string& path) {
        if (options.json) {
          fmt::print("{}", json_path_line("left_alone", path, kNotBakeMade));
          return;
        }
        fmt::format_to(std::back_inserter(left_alone), "prune: left alone {}: {}\n", quote(path),
                       kNotBakeMade);
        if (left_alone.size() >= 64 * 1024) flush_left_alone();
      });
  flush_left_alone();
  if (!result) {
    std::fflush(stdout);
    fmt::print(stderr, "Error: {}\n", result.error().render());
    return kExitFailure;
  }
  std::fflush(stdout);
  if (!result->retained.empty()) {
    if (options.json)
      fmt::print("{}\n", format_generations_json("generations_kept", result->retained));
    else
      fmt::print(summary_stream, "{}\n",
                 format_generations("prune: generations kept", result->retained));
  }
  if (options.json)
    fmt::print("{}\n", format_prune_summary_json(*result, options.dry_run));
  else
    fmt::print(summary_stream, "prune: {} paths, {} bytes {}\n", result->paths, result->bytes,
               options.dry_run ? "would be removed" : "removed");
  return kExitSuccess;
}

}  // namespace pak
