/*
 * Opens the output folder for a run and stages the root files that are published together at its
 * end. OutputFolder::open must succeed before anything is written: it creates the root and locks
 * it exclusively for the folder's lifetime. Only then does it finish the journal of an earlier run
 * and delete leftovers. RootFiles stages each file through a Publication and records its kind,
 * relative path and temporary path in staging order. changed() compares those records, and
 * publish() uses them to word a failure for the file at fault.
 */
#include "tool/output_folder.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "common/store.hpp"
#include "common/text.hpp"
#include "common/try.hpp"

namespace pak {

namespace {

ToolError folder_error(std::string_view what, const std::filesystem::path& p, const IoError& e) {
  return ToolError::validation(fmt::format("{} {}: {}", what, quote_path(p), e.to_string()));
}

}  // namespace

ToolResult<void> OutputFolder::open() {
  const auto& root = layout_.root();
  auto created = create_dir_all(root);
  auto dir = created ? DirFd::open(root) : std::unexpected(created.error());
  if (!dir) return std::unexpected(folder_error("create output dir", root, dir.error()));
  root_ = std::move(*dir);

  auto lock = FolderLock::acquire(root_, OutputLayout::kLockName, FolderLock::Mode::Exclusive);
  if (!lock) {
    // A lock held elsewhere is reported with the holder's process id when one is known; any other
    // failure is an I/O error on the lock file.
    if (const auto* held = std::get_if<FolderLock::Held>(&lock.error())) {
      const auto who = held->holder ? fmt::format(" (process {})", *held->holder) : "";
      return std::unexpected(ToolError::validation(
          fmt::format("output dir {} is locked by another run{}", quote_path(root), who)));
    }
    return std::unexpected(folder_error("lock", layout_.path(OutputLayout::kLockName),
                                        std::get<IoError>(lock.error())));
  }
  lock_.emplace(std::move(*lock));

  // Under the lock, whatever a killed run left is known to be stale.
  if (auto r = recover_journal(root_, OutputLayout::kJournalName); !r)
    return std::unexpected(
        folder_error("recover", layout_.path(OutputLayout::kJournalName), r.error()));
  if (auto r = remove_leftovers(root_); !r)
    return std::unexpected(folder_error("remove leftovers in", root, r.error()));
  // A catalog folder not yet created, or a non-folder under that name, is passed over here; any
  // other open failure ends the open.
  auto catalogs = root_.open_sub(std::string(OutputLayout::kCatalogDir).c_str());
  if (catalogs) {
    if (auto r = remove_leftovers(*catalogs); !r)
      return std::unexpected(
          folder_error("remove leftovers in", layout_.path(OutputLayout::kCatalogDir), r.error()));
  } else if (catalogs.error().code() != ENOENT && catalogs.error().code() != ENOTDIR) {
    return std::unexpected(folder_error("remove leftovers in",
                                        layout_.path(OutputLayout::kCatalogDir), catalogs.error()));
  }
  return {};
}

ToolResult<Publication::Staged> RootFiles::stage(OutputLayout::Published kind,
                                                 std::string relative) {
  // The file is recorded only after staging succeeds, so files_ holds exactly the staged files, in
  // the order the publication staged them.
  auto staged = publication_.stage(relative);
  if (!staged) return std::unexpected(layout_.publish_error(kind, relative, staged.error()));
  files_.push_back(File{kind, std::move(relative), staged->path});
  return std::move(*staged);
}

ToolResult<void> RootFiles::stage_bytes(OutputLayout::Published kind, std::string relative,
                                        std::span<const std::uint8_t> bytes) {
  auto temp = PAK_TRY(stage(kind, relative));
  auto written = write_all_fd(temp.fd.get(), bytes);
  // The write's result is handed to close_after_write together with the descriptor, and whatever
  // error comes back from the pair is worded for this file's kind.
  if (auto r = close_after_write(std::move(temp.fd), std::move(written)); !r)
    return std::unexpected(error(kind, relative, r.error()));
  return {};
}

std::vector<std::string> RootFiles::changed() const {
  std::vector<std::string> changed;
  for (const auto& f : files_)
    if (f.kind != OutputLayout::Published::LinkLedger &&  // bookkeeping, never uploaded
        !same_file_contents(layout_.path(f.relative), f.temp))
      changed.push_back(f.relative);
  return changed;
}

ToolResult<void> RootFiles::publish() {
  auto r = publication_.commit();
  if (r) return {};
  const auto& f = r.error();
  // A commit failure's index is either the journal marker or a position in staging order, which
  // files_.at maps back to the file's kind and path.
  if (f.index == Publication::Failure::kJournal)
    return std::unexpected(ToolError::validation(
        fmt::format("write {}: {}", quote_path(layout_.path(OutputLayout::kJournalName)),
                    f.error.to_string())));
  const auto& file = files_.at(f.index);
  return std::unexpected(layout_.publish_error(file.kind, file.relative, f.error));
}

}  // namespace pak
