// The Claude Code terminal backend's own thread store: one record per
// thread (folder, model, preview, times, archived flag and the Claude Code
// session it resumes), an advisory lock file marking the live owner, and
// the thread's turns as JSON lines.
//
//   <root>/<id>.json         the record, replaced whole on each save
//   <root>/<id>.lock         locked (flock) while a session owns the thread
//   <root>/<id>.turns.jsonl  turns appended; the last copy of each wins
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/backend.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/unique_fd.hpp"

namespace kelvo_ext_claude_code_backend::store {

namespace be = kelvo_api::backend;

inline constexpr std::size_t kMaxJsonFile = 1048576;
inline constexpr std::size_t kMaxHistoryRead = 8388608;

// The Claude Code session that belongs to a thread, as "session.json" of
// the hook bridge reports it.
struct NativeSession {
  std::string session_id;  // a UUID
  std::filesystem::path transcript_path;
  friend bool operator==(const NativeSession&, const NativeSession&) = default;
};
NativeSession native_session_from_json(const kelvo_base::Json& value);

struct Record {
  std::string id;  // lower-case hyphenated UUID
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> effort;
  std::string preview;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  bool archived = false;
  std::optional<NativeSession> native;

  // A new thread: a fresh id, the current time, nothing else known.
  static Record make(std::filesystem::path cwd, std::string model);
  be::BackendThreadSnapshot snapshot() const;
  friend bool operator==(const Record&, const Record&) = default;
};
kelvo_base::Json record_to_json(const Record& record);
// Throws kelvo_base::Error naming a missing or mistyped key.
Record record_from_json(const kelvo_base::Json& value);

// One JSON value from a file, reading at most 1 MiB (a longer file is cut
// and fails to parse).
kelvo_base::Json read_json_value(const std::filesystem::path& path);
// Replaces `path` with `data` through ".tmp" + 6 random characters in the
// same folder, renamed into place; the temporary file is removed on error.
void replace_file(const std::filesystem::path& path, const std::string& data, bool sync);

// Whole seconds since the Unix epoch.
std::int64_t now_seconds();

class Store {
 public:
  explicit Store(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const noexcept { return root_; }

  // Held while the handle lives. Fails at once when another handle (in
  // this process or another) holds the thread.
  kelvo_base::UniqueFd lock(const std::string& id) const;
  Record read(const std::string& id) const;
  void save(const Record& record) const;
  // Unarchived threads, newest update first.
  std::vector<be::BackendThreadSummary> list(std::optional<std::size_t> limit) const;
  std::vector<be::BackendHistoryTurn> history(const std::string& id) const;
  void save_turn(const std::string& id, const be::BackendHistoryTurn& turn) const;
  // Removes every file of a thread that never became usable; best effort.
  void forget(const std::string& id) const;

 private:
  std::filesystem::path root_;
};

}  // namespace kelvo_ext_claude_code_backend::store
