/*
 * Chooses which saved threads the picker offers and writes each of them as one line of text.
 * filtered_threads returns positions into the caller's vector instead of copies, so they hold only
 * as long as that vector is unchanged. thread_line builds the columns from small helpers for time,
 * folder, model and message count, and cuts each with truncate. thread_title serves both the
 * search and the row, so the title shown is also the title searched. Besides the threads, the
 * results depend on HOME, the local time zone and the file system, through which folders are
 * resolved.
 */
#include "kelvo_cli/resume_picker/filter.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "kelvo_base/text.hpp"

namespace kelvo::resume_picker::filter {

namespace {

namespace fs = std::filesystem;

bool blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

std::string short_id(std::string_view id) {
  // Byte 8 inside a multi-byte character: the whole id.
  if (id.size() <= 8 || (static_cast<unsigned char>(id[8]) & 0xC0) == 0x80) return std::string(id);
  return std::string(id.substr(0, 8));
}

// Resolves symbolic links, so two routes to one folder compare equal. A folder that no longer
// exists cannot be resolved and keeps its stored spelling instead of raising an error.
fs::path canonical_or_same(const std::string& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? fs::path(path) : canonical;
}

// Whether `inner`'s components begin with all of `outer`'s.
bool inside(const fs::path& inner, const fs::path& outer) {
  // Compares whole components and not characters, so /home/alan does not count as inside /home/al.
  // Equal paths count as inside.
  auto o = outer.begin();
  for (auto i = inner.begin(); o != outer.end(); ++i, ++o) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::string local_time_text(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The cast back catches a time_t too narrow for the value. In that case, or when the local
  // conversion fails, the epoch in UTC is shown.
  if (static_cast<std::int64_t>(t) != seconds || ::localtime_r(&t, &tm) == nullptr) {
    t = 0;
    if (::gmtime_r(&t, &tm) == nullptr) return "1970-01-01 00:00";
  }
  char text[32];
  // Years outside 0 to 9999 get the fixed text as well, which keeps the time to its usual 16
  // characters.
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm) == 0 || tm.tm_year + 1900 > 9999 ||
      tm.tm_year + 1900 < 0) {
    return "1970-01-01 00:00";
  }
  return text;
}

std::string folder_text(const std::string& cwd) {
  if (blank(cwd)) return "(unknown directory)";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const fs::path dir = canonical_or_same(cwd);
    const fs::path home_dir = canonical_or_same(home);
    // With home /home/al, /home/al/src/x becomes "~/src/x" and home itself "~". A folder elsewhere
    // is returned as it was stored, not in its resolved form.
    if (inside(dir, home_dir)) {
      const fs::path rest = dir.lexically_relative(home_dir);
      if (rest.empty() || rest == ".") return "~";
      return (fs::path("~") / rest).string();
    }
  }
  return cwd;
}

std::string model_text(const kelvo_protocol::Thread& thread) {
  if (blank(thread.model)) return thread.model_provider;
  if (blank(thread.model_provider)) return thread.model;
  return thread.model_provider + "/" + thread.model;
}

// The stored count wins. Without it, user and agent messages in the loaded turns are counted and
// other items left out; with no turns loaded the result is 0, which here can also mean unknown.
std::uint64_t message_count(const kelvo_protocol::Thread& thread) {
  if (thread.message_count) return *thread.message_count;
  std::uint64_t count = 0;
  if (thread.turns) {
    for (const auto& turn : *thread.turns) {
      for (const auto& item : turn.items) {
        if (std::holds_alternative<kelvo_api::thread::UserMessage>(item) ||
            std::holds_alternative<kelvo_api::thread::AgentMessage>(item)) {
          ++count;
        }
      }
    }
  }
  return count;
}

}  // namespace

std::string thread_title(const kelvo_protocol::Thread& thread) {
  if (thread.name && !blank(*thread.name)) return *thread.name;
  if (!blank(thread.preview)) return thread.preview;
  return "Thread " + short_id(thread.id);
}

std::string truncate(std::string_view text, std::size_t maximum) {
  if (kelvo_base::char_count(text) <= maximum) return std::string(text);
  // Up to 3 characters leave no room for text beside the dots, so the text is simply cut. With a
  // maximum of 10, a text of 12 characters keeps 7 and gets "...".
  if (maximum <= 3) return std::string(kelvo_base::truncate_chars(text, maximum));
  return std::string(kelvo_base::truncate_chars(text, maximum - 3)) + "...";
}

std::vector<std::size_t> filtered_threads(const std::vector<kelvo_protocol::Thread>& threads, std::string_view query,
                                          bool folder_scope, const std::optional<std::string>& current_folder) {
  // Lower-casing covers ASCII letters only, on both sides of the comparison. A query of nothing
  // but blanks leaves an empty needle, which skips the text test.
  const std::string needle = kelvo_base::to_ascii_lower(kelvo_base::trim(query));
  std::optional<fs::path> folder;
  if (current_folder) folder = canonical_or_same(*current_folder);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const kelvo_protocol::Thread& thread = threads[i];
    // A terminal UI opened and left at once stores a thread with no message;
    // there is nothing in it to resume, and each would push real ones down.
    if (thread.message_count && *thread.message_count == 0) continue;
    if (folder_scope && (!folder || !inside(canonical_or_same(thread.cwd), *folder))) continue;
    if (!needle.empty()) {
      // The fields are joined by single spaces, so a query can run from one into the next, as with
      // a provider, a space and the start of the model.
      const std::string haystack = kelvo_base::to_ascii_lower(thread_title(thread) + " " + thread.cwd + " " +
                                                              thread.model_provider + " " + thread.model + " " +
                                                              thread.id);
      if (haystack.find(needle) == std::string::npos) continue;
    }
    out.push_back(i);
  }
  std::stable_sort(out.begin(), out.end(),
                   [&](std::size_t a, std::size_t b) { return threads[a].updated_at > threads[b].updated_at; });
  return out;
}

std::string thread_line(const kelvo_protocol::Thread& thread, std::size_t width) {
  // For a width of 79, avail is 56 and the columns get 22, 15, 10 and the remaining 9 characters.
  // At 23 or less avail is 0 and the minimums 12, 10, 8 and 1 apply; these can exceed the width,
  // so the finished line is cut once more at the end.
  const std::size_t avail = width > 23 ? width - 23 : 0;
  const std::size_t title_width = std::max<std::size_t>(avail * 40 / 100, 12);
  const std::size_t folder_width = std::max<std::size_t>(avail * 28 / 100, 10);
  const std::size_t model_width = std::max<std::size_t>(avail * 18 / 100, 8);
  const std::size_t used = title_width + folder_width + model_width;
  const std::size_t count_width = std::max<std::size_t>(avail > used ? avail - used : 0, 1);
  const std::uint64_t count = message_count(thread);
  const std::string count_text =
      std::to_string(count) + " msg" + (count == 1 ? "" : "s") + " [" + short_id(thread.id) + "]";
  const std::string line = local_time_text(thread.updated_at) + "  " + truncate(thread_title(thread), title_width) +
                           "  |  " + truncate(folder_text(thread.cwd), folder_width) + "  |  " +
                           truncate(model_text(thread), model_width) + "  |  " + truncate(count_text, count_width);
  return truncate(line, width);
}

}  // namespace kelvo::resume_picker::filter
