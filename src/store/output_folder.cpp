// The output folder of one bake: created, locked, recovered; its root files staged and published.
#include "store/output_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "store/change_list.hpp"
#include "store/store.hpp"

namespace pak {

namespace {

ToolError folder_error(std::string_view what, const std::filesystem::path& p, const IoError& e) {
  return ToolError::io(fmt::format("{} {}: {}", what, quote_path(p), e.to_string()));
}

// The folder whose unlisted mark clear_unlisted_mark() removes, with its lock; then the folder
// whose mark it removed, kept open until the process ends (or another folder is opened), so that
// no system call of this program follows the removal.
struct PendingMark {
  std::filesystem::path root;
  DirFd dir;
  FolderLock lock;
};
PendingMark* pending_mark = nullptr;
PendingMark* cleared_mark = nullptr;

}  // namespace

bool clear_unlisted_mark() {
  if (pending_mark == nullptr) return false;
  if (::unlinkat(pending_mark->dir.get(), OutputLayout::kUnlistedName, 0) != 0 && errno != ENOENT)
    log::get("pak_slicer")
        ->warn("remove {}: {} (the next upload list names everything)",
               quote_path(pending_mark->root / OutputLayout::kUnlistedName),
               IoError::from_errno(errno).to_string());
  delete std::exchange(cleared_mark, std::exchange(pending_mark, nullptr));
  return true;
}

OutputFolder::~OutputFolder() {
  if (!delivered_ || !lock_) return;
  // A program that publishes a second folder has reported the first one's success by then.
  clear_unlisted_mark();
  // Without the memory for it, the folder keeps its mark: the next upload list names everything,
  // which is safe.
  pending_mark =
      new (std::nothrow) PendingMark{layout_.root(), std::move(root_), std::move(*lock_)};
}

ToolResult<FolderLock> lock_folder(const DirFd& root, const std::filesystem::path& dir,
                                   FolderLock::Mode mode,
                                   const std::function<ToolError(std::optional<long>)>& held) {
  auto lock = FolderLock::acquire(root, OutputLayout::kLockName, mode);
  if (lock) return std::move(*lock);
  if (const auto* h = std::get_if<FolderLock::Held>(&lock.error()))
    return std::unexpected(held(h->holder));
  return std::unexpected(
      folder_error("lock", dir / OutputLayout::kLockName, std::get<IoError>(lock.error())));
}

ToolResult<void> OutputFolder::open() {
  // An earlier publication of this process has reported its success by now: its mark goes and
  // its folder is released.
  clear_unlisted_mark();
  delete std::exchange(cleared_mark, nullptr);
  const auto& root = layout_.root();
  auto created = create_dir_all(root);
  auto dir = created ? DirFd::open(root) : std::unexpected(created.error());
  if (!dir) return std::unexpected(folder_error("create output dir", root, dir.error()));
  root_ = std::move(*dir);

  auto lock =
      lock_folder(root_, root, FolderLock::Mode::Exclusive, [&](std::optional<long> holder) {
        const auto who = holder ? fmt::format(" (process {})", *holder) : "";
        return ToolError::output_folder(
            fmt::format("output dir {} is locked by another run{}", quote_path(root), who));
      });
  if (!lock) return std::unexpected(std::move(lock).error());
  lock_.emplace(std::move(*lock));

  // Under the lock, whatever a killed run left is known to be stale.
  if (auto r = recover_journal(root_, OutputLayout::kJournalName); !r)
    return std::unexpected(
        folder_error("recover", layout_.path(OutputLayout::kJournalName), r.error()));
  if (auto r = remove_leftovers(root_); !r)
    return std::unexpected(folder_error("remove leftovers in", root, r.error()));
  auto catalogs = root_.open_beneath(OutputLayout::kCatalogDir);
  if (catalogs) {
    if (auto r = remove_leftovers(*catalogs); !r)
      return std::unexpected(
          folder_error("remove leftovers in", layout_.path(OutputLayout::kCatalogDir), r.error()));
  } else if (catalogs.error().code() != ENOENT && catalogs.error().code() != ENOTDIR &&
             catalogs.error().code() != ELOOP) {
    // A link there is refused when the catalogs are written.
    return std::unexpected(folder_error("remove leftovers in",
                                        layout_.path(OutputLayout::kCatalogDir), catalogs.error()));
  }
  struct stat st;
  unlisted_ = ::fstatat(root_.get(), OutputLayout::kUnlistedName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  return {};
}

ToolResult<DirFd> OutputFolder::make_dir(const DirFd& parent, const char* name,
                                         std::string_view relative, std::string_view what) {
  auto dir = parent.make_sub(name);
  if (dir) return std::move(*dir);
  const auto path = layout_.path(relative);
  if (dir.error().code() == ELOOP)
    return std::unexpected(ToolError::output_folder(fmt::format(
        "{} {}: a symbolic link stands where a folder belongs (links in the output folder are "
        "never followed)",
        what, quote_path(path))));
  return std::unexpected(folder_error(what, path, dir.error()));
}

ToolResult<const DirFd*> OutputFolder::shards_dir() {
  if (!shards_) {
    const std::string name(OutputLayout::kShardsDir);
    shards_ = PAK_TRY(make_dir(root_, name.c_str(), name, "create shards dir"));
  }
  return &*shards_;
}

ToolResult<const DirFd*> OutputFolder::catalog_dir() {
  if (!catalogs_) {
    const std::string name(OutputLayout::kCatalogDir);
    catalogs_ = PAK_TRY(make_dir(root_, name.c_str(), name, "create manifest dir"));
  }
  return &*catalogs_;
}

ToolResult<const DirFd*> OutputFolder::generations_dir() {
  if (!generations_) {
    const std::string name(OutputLayout::kGenerationsDir);
    generations_ = PAK_TRY(make_dir(root_, name.c_str(), name, "create generations dir"));
  }
  return &*generations_;
}

ToolResult<StoreOutcome> OutputFolder::store_copy(const StoredCopy& copy,
                                                  std::span<const std::uint8_t> bytes,
                                                  const LinkSource* source, bool check_contents) {
  const auto prefix = copy_prefix(copy);
  const auto folder = OutputLayout::prefix_dir(prefix[0]);
  const std::string name(base_of(copy.path));
  const DirFd dir =
      PAK_TRY(shards_sub_dir(OutputLayout::prefix_name(prefix[0]), "create shard prefix dir"));
  auto error = [&](const IoError& e) {
    return ToolError::io(
        fmt::format("write {}: {}", quote_path(layout_.path(copy.path)), e.to_string()));
  };
  struct stat st;
  const bool missing =
      ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  if (missing && source != nullptr &&
      ::linkat(source->dir, source->name.c_str(), dir.get(), name.c_str(), 0) == 0) {
    // The name is followed by nothing but this run, yet another program may have put something
    // else at the staged name meanwhile: only the file this run wrote may stand for its bytes.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == source->dev && st.st_ino == source->ino)
      return StoreOutcome::Created;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(error(IoError::from_errno(errno)));
  }
  // No link (none wanted, or the file system refuses one): the bytes are written.
  auto r = store_file_at(dir, name.c_str(), bytes,
                         StoreMode{.look_first = !missing, .check_contents = check_contents},
                         journal_.note_in(folder));
  if (!r) return std::unexpected(error(r.error()));
  return *r;
}

ToolResult<StoreOutcome> OutputFolder::store_index(const std::string& path, std::string_view json) {
  const DirFd& dir = *PAK_TRY(generations_dir());
  const std::string name(base_of(path));
  auto r = store_file_at(dir, name.c_str(), bytes_of(json),
                         StoreMode{.look_first = true, .check_contents = true},
                         journal_.note_in(std::string(OutputLayout::kGenerationsDir)));
  if (!r)
    return std::unexpected(ToolError::io(
        fmt::format("write {}: {}", quote_path(layout_.path(path)), r.error().to_string())));
  return *r;
}

ToolResult<DirFd> OutputFolder::shards_sub_dir(const std::string& name, std::string_view what) {
  const DirFd* shards = PAK_TRY(shards_dir());
  return make_dir(*shards, name.c_str(), std::string(OutputLayout::kShardsDir) + "/" + name, what);
}

ToolResult<Publication::Staged> RootFiles::stage(OutputLayout::Published kind,
                                                 std::string relative) {
  auto staged = publication_.stage(relative);
  if (!staged) return std::unexpected(layout().publish_error(kind, relative, staged.error()));
  UniqueFd reader(::fcntl(staged->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader.valid())
    return std::unexpected(layout().publish_error(kind, relative, IoError::from_errno(errno)));
  files_.push_back(File{kind, std::move(relative), std::move(reader), staged->dir, staged->name});
  return std::move(*staged);
}

ToolResult<void> RootFiles::stage_bytes(OutputLayout::Published kind, const std::string& relative,
                                        std::span<const std::uint8_t> bytes) {
  auto temp = PAK_TRY(stage(kind, relative));
  auto written = write_all_fd(temp.fd.get(), bytes);
  if (auto r = close_after_write(std::move(temp.fd), std::move(written)); !r)
    return std::unexpected(error(kind, relative, r.error()));
  return {};
}

std::vector<std::size_t> RootFiles::publication_order() const {
  std::vector<std::size_t> order;
  for (const auto kind : OutputLayout::kPublicationOrder)
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (files_[i].kind == kind) order.push_back(i);
  return order;
}

ToolResult<std::vector<RootFiles::Copied>> RootFiles::store_copies(bool check_contents) {
  using enum OutputLayout::Published;
  std::vector<Copied> copies;
  for (const auto& f : files_) {
    if (f.kind != BootPack && f.kind != Catalog && f.kind != Manifest) continue;
    struct stat st;
    if (::fstat(f.reader.get(), &st) != 0)
      return std::unexpected(error(f.kind, f.relative, IoError::from_errno(errno)));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    if (auto r = pread_exact(f.reader.get(), bytes, 0); !r)
      return std::unexpected(error(f.kind, f.relative, r.error()));
    auto copy = stored_copy_of(bytes);
    const OutputFolder::LinkSource source{f.dir->get(), f.temp, st.st_dev, st.st_ino};
    const auto outcome = PAK_TRY(folder_.store_copy(copy, bytes, &source, check_contents));
    copies.push_back(Copied{f.kind, f.relative, std::move(copy), outcome});
  }
  return copies;
}

std::vector<std::string> RootFiles::changed() {
  std::vector<std::string> changed;
  for (const std::size_t i : publication_order()) {
    const auto& f = files_[i];
    if (f.kind == OutputLayout::Published::LinkLedger) continue;  // bookkeeping, never uploaded
    // A copy that may lack anything gets every root file.
    auto same = folder_.unlisted() ? IoResult<bool>(false) : publication_.unchanged(i);
    if (!same || !*same) changed.push_back(f.relative);
  }
  return changed;
}

ToolResult<void> RootFiles::publish(ChangeList& changes) {
  const bool sync = folder_.sync();
  const auto& root = folder_.root();
  if (changes.enabled()) {
    for (const auto& path : changed()) PAK_CHECK(changes.add("", path));
    // Until the publication has succeeded, the folder records that its copies may not have got
    // a list matching it; the flush before the renames puts this mark on the disk first.
    auto mark = open_at(root.get(), OutputLayout::kUnlistedName,
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (!mark)
      return std::unexpected(ToolError::io(
          fmt::format("write {}: {}", quote_path(layout().path(OutputLayout::kUnlistedName)),
                      mark.error().to_string())));
    PAK_CHECK(changes.put_in_place(sync));
  }
  // The renames follow the declared order of the kinds, not the order the bake staged them in.
  publication_.set_order(publication_order());
  auto r = publication_.commit(sync);
  if (!r) {
    const auto& f = r.error();
    // A set published whose flush failed keeps the list that describes it; the folder stays
    // marked, since this run fails and its list is not delivered.
    if (f.committed)
      changes.finish();
    else
      changes.undo();
    if (f.index == Publication::Failure::kJournal)
      return std::unexpected(ToolError::io(fmt::format(
          "{} {}: {}", f.step, quote_path(f.path.empty() ? layout().root() : layout().path(f.path)),
          f.error.to_string())));
    const auto& file = files_.at(f.index);
    return std::unexpected(layout().publish_error(file.kind, file.relative, f.error));
  }
  if (changes.enabled()) changes.finish();
  // The set is published whatever happens now. A journal that cannot be removed fails the run
  // (the set stays published; the next run finds every rename done and cleans up).
  if (auto done = publication_.finish(); !done)
    return std::unexpected(ToolError::io(fmt::format(
        "remove {}: {} (the set is published; the next run removes it)",
        quote_path(layout().path(OutputLayout::kJournalName)), done.error().to_string())));
  // Nothing is left that a kill could interrupt but the program's report of its success: the
  // mark goes last (see clear_unlisted_mark).
  if (changes.enabled()) folder_.list_delivered();
  return {};
}

}  // namespace pak
