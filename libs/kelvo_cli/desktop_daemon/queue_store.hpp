// The daemon's follow-up prompts in "queue.sqlite3": one SQLite connection,
// each operation one statement or one transaction, every commit synced. Not
// thread-safe: the queue service calls it only under its own mutex.
//
//   auto store = queue::Store::open(folder / "queue.sqlite3");
//   store.add("thread-1", "run the tests", {Json{{"type", "text"}, {"text", "run the tests"}}});
//   if (auto head = store.head("thread-1")) ...
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"

struct sqlite3;

namespace kelvo::desktop_daemon::queue {

inline constexpr std::string_view kDispatchedOrRemoved = "Prompt already dispatched or removed";
inline constexpr std::string_view kTargetDispatchedOrRemoved = "Target prompt already dispatched or removed";
inline constexpr std::string_view kMissingQueuedInput = "Missing queued input";

struct QueuedPrompt {
  std::string display;
  std::optional<std::string> error;
  kelvo_base::Json input;
  std::int64_t id = 0;
};

// The error text, " · ", then the display text; the display text alone
// without an error.
std::string row_label(const std::string& display, const std::optional<std::string>& error);

class Store {
 public:
  // Throws "Opening the Zinto follow-up queue" over SQLite's error when the
  // file cannot be opened; a schema failure unchanged.
  static Store open(const std::filesystem::path& path);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  void add(const std::string& thread, const std::string& display, const kelvo_base::JsonArray& input);
  std::optional<QueuedPrompt> head(const std::string& thread);
  QueuedPrompt prompt(const std::string& thread, std::int64_t id);
  std::vector<std::pair<std::int64_t, std::string>> rows(const std::string& thread);
  std::set<std::string> threads();
  std::vector<std::string> ready_threads();
  void move_prompt(const std::string& thread, std::int64_t id, std::int64_t target, bool after);
  void remove(const std::string& thread, std::int64_t id);
  void replace(const std::string& thread, std::int64_t id, const std::string& display,
               const kelvo_base::JsonArray& input);
  std::string edit_token();
  void set_error(const std::string& thread, std::int64_t id, const std::string& error);
  bool is_empty();

 private:
  explicit Store(sqlite3* db) noexcept : db_(db) {}
  template <typename F>
  void transaction(F&& body);

  sqlite3* db_ = nullptr;
};

}  // namespace kelvo::desktop_daemon::queue
