/*
 * Archives a saved thread by renaming its folder into the archive root, or deletes it from disk. A
 * removal first checks the id and folder with blocking work, then probes whether there is anything
 * to remove, and only then enters the index transaction, where the folder is moved or erased and
 * the matching index change is returned. Paths are looked at without following links, and a
 * doubtful state throws before any thread data is moved or erased. The metadata reader serves both
 * the early check and the transaction, which reads it afresh.
 */
#include "kelvo_ext_jsonl_thread_store/store/removal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_ext_jsonl_thread_store/history/history.hpp"
#include "kelvo_ext_jsonl_thread_store/store/files.hpp"
#include "kelvo_ext_jsonl_thread_store/store/index.hpp"
#include "kelvo_ext_jsonl_thread_store/store/metadata.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace {

using kelvo_api::thread::ThreadMetadata;

[[noreturn]] void throw_code(const std::error_code& ec) { throw kelvo_base::Error(ec.message()); }

// lstat: true for a directory, false when not found; otherwise throws.
bool directory_or_missing(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Some libraries set the error code for a missing path too, so the file type decides and only
  // other failures throw.
  if (ec && status.type() != fs::file_type::not_found) throw_code(ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (!fs::is_directory(status)) throw kelvo_base::Error("invalid thread directory");
  return true;
}

void refuse_links_inside(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw_code(ec);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) throw_code(ec);
    if (fs::is_symlink(status)) throw kelvo_base::Error("invalid link in saved thread");
  }
  // A failed increment turns the iterator into the end one, which leaves the loop before its own
  // check; the error is caught here.
  if (ec) throw_code(ec);
}

// Compares whole components, not characters: /a/b/c is within /a/b, but /a/bc is not. Equal paths
// count as within.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void refuse_workspace_inside(const fs::path& canonical_dir, const std::string& workspace) {
  if (workspace.empty()) return;
  std::error_code ec;
  fs::path resolved = fs::canonical(workspace, ec);
  // A workspace that cannot be resolved, such as one already deleted, is compared as it was
  // written.
  if (ec) resolved = fs::path(workspace);
  if (path_within(resolved, canonical_dir)) throw kelvo_base::Error("thread directory contains its workspace");
}

// Removes an archived thread folder (the delete of an archived thread).
bool remove_archived(const fs::path& root, const std::string& thread_id) {
  const fs::path archived = archived_thread_dir(root, thread_id);
  if (!directory_or_missing(archived)) return false;
  history::forget_connection(archived);
  std::error_code ec;
  fs::remove_all(archived, ec);
  if (ec) throw std::move(kelvo_base::Error(ec.message()).context("delete saved thread data"));
  return true;
}

// Runs as the index transaction's operation; false means nothing was moved or erased, so the index
// stays as it is.
bool remove_in_transaction(const fs::path& root, const std::string& thread_id, bool delete_thread) {
  const fs::path dir = thread_dir(root, thread_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw_code(ec);
    // Archiving a missing thread does nothing, while deleting goes on to an archived copy,
    // including what a failed delete left there.
    return delete_thread && remove_archived(root, thread_id);
  }
  if (!directory_or_missing(dir)) return false;
  const ThreadMetadata metadata = saved_metadata(root, thread_id);
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) throw_code(ec);
  refuse_workspace_inside(canonical_dir, metadata.workspace);
  if (metadata.workspace_fork) refuse_workspace_inside(canonical_dir, metadata.workspace_fork->workspace);

  const fs::path archive_root = archived_threads_root(root);
  kelvo_base::create_private_directories(archive_root, ec);
  if (ec) throw_code(ec);
  // Checked without following links, so a link standing at the archive root is refused rather than
  // moved into.
  if (!fs::is_directory(fs::symlink_status(archive_root, ec))) throw kelvo_base::Error("invalid archive root");
  const fs::path archived = archived_thread_dir(root, thread_id);
  const bool taken = fs::exists(fs::symlink_status(archived, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) throw_code(ec);
  // Needed because a POSIX rename silently replaces an empty directory.
  if (taken) throw kelvo_base::Error("archived thread already exists");

  history::forget_connection(dir);
  if (!delete_thread) {
    fs::rename(dir, archived, ec);
    if (ec) throw std::move(kelvo_base::Error(ec.message()).context("archive thread"));
    return true;
  }
  // Private while it briefly holds the thread on its way out.
  if (::mkdir(archived.c_str(), 0700) != 0) throw_code(std::error_code(errno, std::system_category()));
  // One rename takes the thread out of its live place, so an erase that fails halfway leaves its
  // remains under the archive, where a repeated delete finds them.
  fs::rename(dir, archived / "deleting", ec);
  if (ec) {
    std::error_code ignored;
    // Removes only an empty directory, and uses its own error code so that the rename's error is
    // the one reported.
    fs::remove(archived, ignored);
    throw std::move(kelvo_base::Error(ec.message()).context("retire thread"));
  }
  fs::remove_all(archived, ec);
  if (ec) throw std::move(kelvo_base::Error(ec.message()).context("delete saved thread data"));
  return true;
}

}  // namespace

ThreadMetadata saved_metadata(const fs::path& root, const std::string& thread_id) {
  const fs::path path = thread_dir(root, thread_id) / kMetadataFile;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) throw_code(ec);
  if (status.type() == fs::file_type::not_found) {
    throw kelvo_base::Error(std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  if (!fs::is_regular_file(status)) throw kelvo_base::Error("invalid thread metadata");
  const std::string text = kelvo_base::read_required_regular_file(path, kMaxMetadataBytes);
  ThreadMetadata metadata;
  try {
    metadata = kelvo_base::from_json_text<ThreadMetadata>(text);
  } catch (const std::exception& error) {
    throw kelvo_base::Error("thread metadata invalid for " + path.string() + ": " + error.what());
  }
  // A folder copied or renamed by hand to another id is refused here.
  if (metadata.thread_id != thread_id) throw kelvo_base::Error("mismatched thread metadata");
  return metadata;
}

// A missing root or thread folder passes, as there is nothing to protect. The metadata is read
// only when archived threads are allowed.
void check_thread_mutation(const fs::path& root, const std::string& thread_id, bool require_not_archived) {
  kelvo_api::thread::validate_saved_thread_id(thread_id);
  if (thread_id == kReservedDirectory) throw kelvo_base::Error("reserved thread directory");
  if (require_not_archived) ensure_thread_not_archived(root, thread_id);
  if (!directory_or_missing(root)) return;
  const fs::path dir = thread_dir(root, thread_id);
  if (!directory_or_missing(dir)) return;
  refuse_links_inside(dir);
  if (require_not_archived) return;
  (void)saved_metadata(root, thread_id);
}

// Takes its arguments by value, since the coroutine uses them after suspending.
kelvo_base::Task<bool> remove_saved_thread(fs::path root, std::string thread_id, bool delete_thread) {
  auto check = kelvo_base::spawn_blocking([root, thread_id] { check_thread_mutation(root, thread_id, false); });
  co_await std::move(check);
  auto probe = kelvo_base::spawn_blocking([root, thread_id, delete_thread] {
    std::error_code ec;
    const bool in_root = fs::exists(fs::symlink_status(thread_dir(root, thread_id), ec));
    if (in_root || !delete_thread) return in_root;
    return fs::exists(fs::symlink_status(archived_thread_dir(root, thread_id), ec));
  });
  const bool present = co_await std::move(probe);
  if (!present) co_return false;

  // Shared, because the operation hands back only an index change and the coroutine needs the
  // outcome afterwards.
  auto removed = std::make_shared<bool>(false);
  std::function<ThreadIndexChange()> operation = [root, thread_id, delete_thread, removed]() -> ThreadIndexChange {
    *removed = remove_in_transaction(root, thread_id, delete_thread);
    // The folder may have gone between the probe and the transaction.
    if (!*removed) return IndexUnchanged{};
    return IndexRemove{thread_id};
  };
  auto transaction = mutate_thread_index(root, std::move(operation));
  co_await std::move(transaction);
  co_return *removed;
}

}  // namespace kelvo_ext_jsonl_thread_store::store
