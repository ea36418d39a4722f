// The one way verify and prune open a bake's folder: descriptor, lock, refusals.
#include "check/open_for_check.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>

#include "common/text.hpp"
#include "store/output_folder.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

// Called by lock_folder when another run holds the lock. `holder` is that run's process id when
// known. Verify and prune word the refusal each their own way.
ToolError lock_held(const std::filesystem::path& dir, CheckRun run, std::optional<long> holder) {
  const std::string process = holder ? fmt::format(" (process {})", *holder) : "";
  if (run == CheckRun::Verify)
    return ToolError::output_folder(fmt::format(
        "{} is being written by a bake or prune{} (its lock {} is held): try again when that run "
        "has finished",
        quote_path(dir), process, OutputLayout::kLockName));
  return prune_refusal(dir, fmt::format("it is being written or checked by another run{} (its "
                                        "lock {} is held); try again when that run has finished",
                                        process, OutputLayout::kLockName));
}

// The same reason is worded for each command: a verify error, or a prune refusal.
ToolError not_a_bake(const std::filesystem::path& dir, CheckRun run) {
  const std::string why =
      fmt::format("is not the output folder of a bake: it has no {}", OutputLayout::kManifestName);
  if (run == CheckRun::Verify)
    return ToolError::output_folder(fmt::format("{} {}", quote_path(dir), why));
  return prune_refusal(dir, "it " + why);
}

}  // namespace

ToolError prune_refusal(const std::filesystem::path& dir, const std::string& why,
                        ToolError::Category category) {
  // Every prune refusal is a validation error with the "cannot prune DIR" prefix. Only its
  // category can vary.
  return ToolError::validation(fmt::format("cannot prune {}: {}", quote_path(dir), why), category);
}

ToolResult<FolderForCheck> open_folder_for_check(const std::filesystem::path& dir, CheckRun run) {
  auto root = DirFd::open(dir);
  if (!root)
    return std::unexpected(
        ToolError::io(fmt::format("open {}: {}", quote_path(dir), root.error().to_string())));
  // Verify shares the lock with other readers; prune needs it alone. Neither waits: when the lock
  // is held, the callback's refusal is returned.
  auto lock = lock_folder(
      *root, dir, run == CheckRun::Verify ? FolderLock::Mode::Shared : FolderLock::Mode::Exclusive,
      [&](std::optional<long> holder) { return lock_held(dir, run, holder); });
  if (!lock) return std::unexpected(std::move(lock).error());
  struct stat st;
  // The journal is looked at without following a link, so any entry of that name, even a link,
  // counts as a pending publication.
  if (run == CheckRun::Prune &&
      ::fstatat(root->get(), OutputLayout::kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0)
    return std::unexpected(prune_refusal(
        dir, fmt::format("a publication is pending ({}): run a bake into this folder first to "
                         "finish or undo it",
                         OutputLayout::kJournalName)));
  FolderForCheck out{std::move(*root), std::move(*lock), std::nullopt};
  const std::string manifest(OutputLayout::kManifestName);
  // Only a missing manifest.json refuses the folder. Any other fstatat failure leaves `manifest`
  // empty and still returns the folder.
  if (::fstatat(out.root.get(), manifest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    out.manifest = st;
  else if (errno == ENOENT)
    return std::unexpected(not_a_bake(dir, run));
  return out;
}

}  // namespace pak
