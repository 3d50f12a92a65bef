// Archiving and deleting threads, and the checks that a thread folder is the
// store's own before anything destructive touches it: a real directory with
// no symbolic links, whose metadata names the same thread, and which does not
// hold the workspace the thread worked on.
#pragma once

#include <filesystem>
#include <string>

#include "kelvo_api/thread.hpp"
#include "kelvo_base/async/task.hpp"

namespace kelvo_ext_jsonl_thread_store::store {

namespace fs = std::filesystem;

// Blocking.
void check_thread_mutation(const fs::path& root, const std::string& thread_id, bool require_not_archived);
kelvo_api::thread::ThreadMetadata saved_metadata(const fs::path& root, const std::string& thread_id);

// Archives (moves into the archive root) or deletes the thread; false when
// there was no such thread. Deleting also removes an archived thread.
kelvo_base::Task<bool> remove_saved_thread(fs::path root, std::string thread_id, bool delete_thread);

}  // namespace kelvo_ext_jsonl_thread_store::store
