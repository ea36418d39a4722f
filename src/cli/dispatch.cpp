// A bake run by its manifest schema, and every way a command can end turned into a status.
#include "cli/dispatch.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include "common/text.hpp"

namespace pak {

BakeSummary summarize(const BakeOutput& out) {
  if (const auto* v1 = std::get_if<BakeOutputV1>(&out))
    return BakeSummary{1, v1->manifest.shards.size(), v1->manifest.boot_pack.covers.size()};
  const auto& v2 = std::get<BakeV2>(out);
  return BakeSummary{v2.manifest.version, v2.unique_shards, v2.boot_covers};
}

namespace {

// The bake of the manifest schema the options ask for.
ToolResult<BakeOutput> bake_of_schema(const PakSlicerOptions& options) {
  switch (options.manifest_version) {
    case 1: {
      auto manifest = shard_bundle(options);
      if (!manifest) return std::unexpected(std::move(manifest).error());
      return BakeOutput(BakeOutputV1{std::move(*manifest)});
    }
    case 2: {
      auto v2 = shard_bundle_v2(options);
      if (!v2) return std::unexpected(std::move(v2).error());
      return BakeOutput(std::move(*v2));
    }
    default:
      return std::unexpected(ToolError::usage(
          fmt::format("unsupported manifest version {}: this build supports 1 or 2",
                      options.manifest_version)));
  }
}

}  // namespace

ToolResult<BakeOutput> shard_bundle_dispatch(const PakSlicerOptions& options) {
  // Loading reports running out of memory as a value, naming the input. Past it, the bake's own
  // bookkeeping (a few hundred bytes per file) can still meet a refused allocation: that ends
  // the run with its error line too, never with an exception escaping the command.
  try {
    return bake_of_schema(options);
  } catch (const std::bad_alloc&) {
    const auto& input = options.input ? options.input : options.eor_portal;
    return std::unexpected(ToolError::io(
        fmt::format("bake {}: out of memory: {}", input ? quote_path(*input) : std::string("\"\""),
                    IoError::from_errno(ENOMEM).to_string())));
  }
}

namespace {

// The error line, written without anything that could throw: when standard error cannot take it
// either, the status alone tells.
int fail_with(const std::string& message, int status) {
  const std::string line = "Error: " + ToolError::io(message).render() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return status;
}

int stdout_failed(int err, int status) {
  return fail_with("write standard output: " + IoError::from_errno(err).to_string(), status);
}

}  // namespace

int run_command_guarded(const std::function<int()>& command, int failure_status) {
  int status = 0;
  try {
    status = command();
  } catch (const std::bad_alloc&) {
    return fail_with("out of memory: " + IoError::from_errno(ENOMEM).to_string(), failure_status);
  } catch (const std::system_error& e) {
    // fmt's print throws when the stream refuses bytes; standard output is the one that can
    // (standard error failing leaves nothing to tell anyone with).
    if (std::ferror(stdout)) return stdout_failed(e.code().value(), failure_status);
    return fail_with(e.what(), failure_status);
  }
  // What is still buffered leaves here: a failure now fails the command as much as one earlier.
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    return stdout_failed(errno != 0 ? errno : EIO, failure_status);
  return status;
}

}  // namespace pak
