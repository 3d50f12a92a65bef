#include "kelvo_core/hooks/trust.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_core/hooks/config.hpp"

namespace kelvo_core::hooks {

namespace fs = std::filesystem;

namespace {

// Reads and writes of the file in one process take turns.
std::mutex& file_mutex() {
  static std::mutex mutex;
  return mutex;
}

// And those of every process: the terminal UI and the desktop daemon may
// answer at the same moment, and each rewrites the whole list. An advisory
// lock on "<file>.lock" beside it, held from the read to the rename; the
// lock file stays, so that every process locks the same one.
class CrossProcessLock {
 public:
  // `writing`: a failure to lock is an error; a read goes on without it.
  CrossProcessLock(const fs::path& file, bool writing) {
    const fs::path path = file.string() + ".lock";
    std::error_code ignored;
    if (writing) kelvo_base::create_private_directories(path.parent_path(), ignored);
    fd_ = kelvo_base::open_private_file(path, O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
      if (!writing) return;
      throw kelvo_base::Error("could not lock " + path.string() + ": " + kelvo_base::os_error_message(errno));
    }
    while (::flock(fd_, writing ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      if (writing) {
        throw kelvo_base::Error("could not lock " + path.string() + ": " + kelvo_base::os_error_message(error));
      }
      return;
    }
  }
  ~CrossProcessLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CrossProcessLock(const CrossProcessLock&) = delete;
  CrossProcessLock& operator=(const CrossProcessLock&) = delete;

 private:
  int fd_ = -1;
};

std::string canonical_text(const fs::path& root) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(root, ec);
  return (ec ? root.lexically_normal() : canonical).string();
}

// The trusted roots the file lists. A missing file lists none. A file that
// cannot be read or holds no list of paths trusts nothing; with
// `for_update` it is refused instead, naming the file and the error: a
// write would replace it and lose what it held. `document` (when given)
// gets the file's whole object, so that a rewrite keeps its other members.
std::vector<std::string> read_trusted_locked(bool for_update = false, kelvo_base::Json* document = nullptr) {
  std::vector<std::string> out;
  const fs::path file = trusted_workspaces_file();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return out;
  try {
    if (!fs::is_regular_file(file, ec)) throw kelvo_base::Error("not a regular file");
    kelvo_base::Json json =
        kelvo_base::parse_json(kelvo_base::read_required_regular_file(file, kelvo_base::kMaxHandWrittenFileBytes));
    const kelvo_base::Json* list = json.is_object() ? json.find("workspaces") : nullptr;
    if (!json.is_object()) throw kelvo_base::Error("expected a JSON object with a \"workspaces\" list");
    if (document != nullptr) *document = json;
    if (list == nullptr) return out;
    if (!list->is_array()) throw kelvo_base::Error("\"workspaces\" is not a list");
    for (const auto& entry : list->get_array()) {
      if (!entry.is_string()) throw kelvo_base::Error("\"workspaces\" holds an entry that is not a path");
      out.push_back(entry.get_string());
    }
  } catch (const std::exception& error) {
    if (for_update) {
      throw kelvo_base::Error("refusing to change the trusted workspaces in " + file.string() +
                              ", which is malformed: " + error.what() + "; fix or remove the file");
    }
    out.clear();  // a broken file trusts nothing
  }
  return out;
}

}  // namespace

fs::path trusted_workspaces_file() {
  if (const char* data = std::getenv("KELVO_DATA_DIR"); data && *data) return fs::path(data) / "trusted_workspaces.json";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".kelvo" / "trusted_workspaces.json";
  return fs::path(".kelvo") / "trusted_workspaces.json";
}

bool workspace_trusted(const fs::path& workspace_root) {
  const std::string wanted = canonical_text(workspace_root);
  std::lock_guard lock(file_mutex());
  CrossProcessLock shared(trusted_workspaces_file(), false);
  for (const std::string& entry : read_trusted_locked()) {
    if (entry == wanted) return true;
  }
  return false;
}

namespace {

// `document`: the file's object as read, whose other members stay (in
// their places); null or not an object: the list alone.
void write_trusted_locked(std::vector<std::string> trusted, kelvo_base::Json document) {
  kelvo_base::JsonArray list;
  for (auto& entry : trusted) list.push_back(kelvo_base::Json(std::move(entry)));
  if (!document.is_object()) document = kelvo_base::Json::object();
  document["workspaces"] = kelvo_base::Json(std::move(list));
  const fs::path file = trusted_workspaces_file();
  try {
    kelvo_base::create_private_directories(file.parent_path());
    kelvo_base::write_file_atomic(file, kelvo_base::to_json_pretty(document) + "\n");
  } catch (const std::exception& error) {
    throw kelvo_base::Error("could not remember the trusted workspace in " + file.string() + ": " + error.what());
  }
}

}  // namespace

void trust_workspace(const fs::path& workspace_root) {
  const std::string wanted = canonical_text(workspace_root);
  std::lock_guard lock(file_mutex());
  CrossProcessLock exclusive(trusted_workspaces_file(), true);
  kelvo_base::Json document;
  std::vector<std::string> trusted = read_trusted_locked(true, &document);
  for (const std::string& entry : trusted) {
    if (entry == wanted) return;
  }
  trusted.push_back(wanted);
  write_trusted_locked(std::move(trusted), std::move(document));
}

void distrust_workspace(const fs::path& workspace_root) {
  const std::string wanted = canonical_text(workspace_root);
  std::lock_guard lock(file_mutex());
  CrossProcessLock exclusive(trusted_workspaces_file(), true);
  kelvo_base::Json document;
  std::vector<std::string> trusted = read_trusted_locked(true, &document);
  if (std::erase(trusted, wanted) == 0) return;
  write_trusted_locked(std::move(trusted), std::move(document));
}

std::optional<fs::path> untrusted_hooks_file(const fs::path& workspace_root) {
  auto found = hooks_path(workspace_root);
  if (!found || workspace_trusted(workspace_root)) return std::nullopt;
  return found->first;
}

}  // namespace kelvo_core::hooks
