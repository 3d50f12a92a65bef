// The Pi commands' pure parts: catalogue rows, argument parsers, the texts
// they show, the branch picker's entries and the export file.
#include "kelvo_tui/app/slash/pi.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/frame/text.hpp"

namespace kelvo_tui::app::commands {

namespace {

// One fixed command. The views refer to string literals, so the rows own no memory and can be
// constexpr.
struct PiRow {
  std::string_view name;
  std::string_view argument_hint;  // empty: none
  std::string_view description;
};

// This table decides both which names are reserved and which catalogue entries are added. The
// array size must follow the number of rows: a size too large would leave rows with empty names
// that still reach the catalogue.
constexpr std::array<PiRow, 7> kPiRows{{
    {"branch", "[clone|saved-turn-id]", "Pick a Pi branch point or clone the conversation in the same workspace."},
    {"export", "<file.html>", "Save the Pi conversation as an HTML file."},
    {"pi-automation", "[compaction|retry on|off]", "Show or change Pi's automatic compaction and retry."},
    {"queue-clear", "", "Recover pending Pi input without interrupting the active turn."},
    {"queue-mode", "[steering|follow-up all|one-at-a-time]", "Show or change Pi's native queue delivery modes."},
    {"rename", "<name>", "Change the Pi conversation's display name."},
    {"stats", "", "Show Pi's session usage and current context."},
}};

// Sources that belong to Pi itself; their entries are replaced without a shadowing note.
bool pi_own_source(std::string_view source) {
  return source == "pi:skill" || source == "pi:prompt" || source == "pi:extension";
}

}  // namespace

// Exact, case-sensitive match against the table, without the leading slash.
bool is_pi_command_name(std::string_view name) {
  return std::any_of(kPiRows.begin(), kPiRows.end(), [&](const PiRow& row) { return row.name == name; });
}

// Replaces same-named entries with the fixed rows and sorts the result. Removal comes before
// insertion, so each fixed name ends up in the catalogue once. A repeated call gives the same
// commands and adds no notes, because its own rows carry the source "built-in". Pass null for
// shadowed when the notes are not wanted.
void add_pi_commands(std::vector<kelvo_protocol::CommandDescriptor>& catalog, std::vector<std::string>* shadowed) {
  std::erase_if(catalog, [&](const kelvo_protocol::CommandDescriptor& command) {
    if (!is_pi_command_name(command.name)) return false;
    // The dispatcher runs these words itself while Pi is the backend, so a
    // server command of the same name could never run.
    if (shadowed != nullptr && !pi_own_source(command.source) && command.source != "built-in") {
      shadowed->push_back("command /" + command.name + " from " + command.source +
                          " is shadowed by the built-in command");
    }
    return true;
  });
  for (const PiRow& row : kPiRows) {
    kelvo_protocol::CommandDescriptor descriptor;
    descriptor.name = std::string(row.name);
    descriptor.description = std::string(row.description);
    // Left unset for an empty hint, so a command without arguments carries no hint at all instead
    // of a blank one.
    if (!row.argument_hint.empty()) descriptor.argument_hint = std::string(row.argument_hint);
    descriptor.source = "built-in";
    catalog.push_back(std::move(descriptor));
  }
  // Sorts the whole catalogue by name, not just the new rows. Entries with equal names keep their
  // previous order.
  std::stable_sort(catalog.begin(), catalog.end(),
                   [](const auto& a, const auto& b) { return std::string_view(a.name) < std::string_view(b.name); });
}

}  // namespace kelvo_tui::app::commands

namespace kelvo_tui::app::thread_queue {

// Expects exactly two words, a queue and a mode, in lower case. "steering all" sets the steering
// mode and leaves the follow-up mode unassigned. Anything else gives nullopt, so a half-valid text
// changes nothing.
std::optional<kelvo_api::backend::queue::BackendQueueModesUpdate> parse_update(std::string_view text) {
  using kelvo_api::backend::queue::BackendQueueMode;
  const std::vector<std::string> parts = slash::words(text);
  if (parts.size() != 2) return std::nullopt;
  BackendQueueMode mode = BackendQueueMode::All;
  if (parts[1] == "all") {
    mode = BackendQueueMode::All;
  } else if (parts[1] == "one-at-a-time") {
    mode = BackendQueueMode::OneAtATime;
  } else {
    return std::nullopt;
  }
  kelvo_api::backend::queue::BackendQueueModesUpdate update;
  if (parts[0] == "steering") {
    update.steering_mode = mode;
  } else if (parts[0] == "follow-up") {
    update.follow_up_mode = mode;
  } else {
    return std::nullopt;
  }
  return update;
}

}  // namespace kelvo_tui::app::thread_queue

namespace kelvo_tui::app::thread_automation {

// Same two-word shape as the queue parser, with "on" or "off" second. "retry off" assigns false to
// the retry setting and does not touch compaction, so an explicit off stays distinct from a
// setting that was not named.
std::optional<kelvo_api::backend::automation::BackendAutomationUpdate> parse_update(std::string_view text) {
  const std::vector<std::string> parts = slash::words(text);
  if (parts.size() != 2) return std::nullopt;
  bool on = false;
  if (parts[1] == "on") {
    // "off" needs no assignment because on starts as false; any other word is rejected by the next
    // test.
    on = true;
  } else if (parts[1] != "off") {
    return std::nullopt;
  }
  kelvo_api::backend::automation::BackendAutomationUpdate update;
  if (parts[0] == "compaction") {
    update.auto_compaction_enabled = on;
  } else if (parts[0] == "retry") {
    update.auto_retry_enabled = on;
  } else {
    return std::nullopt;
  }
  return update;
}

// An empty retry means the state is unknown and must not be read as off: (true, nullopt) gives "Pi
// automation: compaction on; retry not reported."
std::string settings_text(bool compaction, std::optional<bool> retry) {
  const char* retry_text = !retry ? "not reported" : (*retry ? "on" : "off");
  return std::string("Pi automation: compaction ") + (compaction ? "on" : "off") + "; retry " + retry_text + ".";
}

}  // namespace kelvo_tui::app::thread_automation

namespace kelvo_tui::app::thread_stats {

namespace {

// Rounds to the given number of places, so 0.01234 with 4 gives "0.0123". The buffer fits the 4
// and 1 places used below; many more places could cut the text short, though snprintf would still
// end it within the buffer.
std::string fixed_decimals(double value, int decimals) {
  // Room for any double in fixed notation (DBL_MAX has 309 digits).
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

}  // namespace

// Builds a text of four lines without a final line break: messages and tools, tokens, cost,
// context.
std::string format_pi_stats(const kelvo_api::backend::BackendSessionStats& stats) {
  using std::to_string;
  std::string out = "Pi session: " + to_string(stats.total_messages) + " messages (" + to_string(stats.user_messages) +
                    " user, " + to_string(stats.assistant_messages) + " assistant), " + to_string(stats.tool_calls) +
                    " tool calls, " + to_string(stats.tool_results) + " tool results\n";
  const auto& tokens = stats.tokens;
  out += "Tokens: " + to_string(tokens.total) + " total, " + to_string(tokens.input) + " input, " +
         to_string(tokens.output) + " output, " + to_string(tokens.cache_read) + " cache read, " +
         to_string(tokens.cache_write) + " cache write\n";
  out += "Estimated cost: $" + fixed_decimals(stats.cost, 4) + "\n";
  out += "Context: ";
  // Three cases must stay apart: no usage at all, a known window whose token count is still
  // missing, and a known count. The optional fields are read only after these tests.
  if (!stats.context_usage) {
    out += "unavailable";
  } else if (!stats.context_usage->tokens) {
    out += "pending estimate (" + to_string(stats.context_usage->context_window) + " token window)";
  } else {
    out += to_string(*stats.context_usage->tokens) + " / " + to_string(stats.context_usage->context_window) + " tokens";
    // The value is already a percentage and is not scaled: 12.5 prints as "(12.5%)". It is left
    // out when absent.
    if (stats.context_usage->percent) out += " (" + fixed_decimals(*stats.context_usage->percent, 1) + "%)";
  }
  return out;
}

}  // namespace kelvo_tui::app::thread_stats

namespace kelvo_tui::app::thread_export {

namespace {

// Copies the message into a string at once, because strerror returns a pointer to storage that a
// later call may overwrite.
std::string system_error_text(int error) { return std::strerror(error); }

// Runs on the blocking pool. O_EXCL refuses anything already at the path,
// a dangling symbolic link included, so an export never replaces a file.
void write_new_file(const std::string& path, const std::string& html) {
  // Mode 0600 limits the new file to its owner, as it holds a whole conversation. A failed open
  // throws before anything is created, so a file already at the path is not touched or unlinked.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw kelvo_base::Error(system_error_text(errno));
  std::size_t done = 0;
  int failure = 0;
  // One write may take fewer bytes than asked: of 10 bytes the first call may store 4, and the
  // next starts at offset 4 with 6 left. An empty text skips the loop and leaves an empty file.
  while (done < html.size()) {
    const ::ssize_t wrote = ::write(fd, html.data() + done, html.size() - done);
    if (wrote < 0) {
      // Interrupted by a signal before any byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      // Saved at once because close and unlink below may change errno.
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Close can report a delayed write error, so its result counts, but an earlier write failure
  // keeps priority. An interrupted close is not counted as a failure and is not repeated, since
  // the descriptor may already be released and its number reused.
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  if (failure != 0) {
    // The file is ours (O_EXCL): a half-written export would only block the
    // next attempt at the same path.
    ::unlink(path.c_str());
    throw kelvo_base::Error(system_error_text(failure));
  }
}

}  // namespace

// Both strings are taken by value and moved into the closure, which then owns them on the worker
// thread, independent of the caller's buffers. Awaiting the work keeps the file writing off the
// calling thread.
kelvo_base::Task<void> save_export(std::string path, std::string html) {
  // The text is moved, never copied: an export can be as large as the
  // conversation.
  auto writing = kelvo_base::spawn_blocking(
      [path = std::move(path), html = std::move(html)]() { write_new_file(path, html); });
  co_await std::move(writing);
}

// Looks at the last path component only, so a dot in a folder name does not count.
// "out/report.HTML" passes; ".html", "report.html.bak" and "site.html/report" do not.
bool has_html_extension(std::string_view path) {
  const std::size_t slash_at = path.rfind('/');
  const std::string_view name = slash_at == std::string_view::npos ? path : path.substr(slash_at + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return kelvo_base::equals_ignore_ascii_case(name.substr(dot + 1), "html");
}

}  // namespace kelvo_tui::app::thread_export

namespace kelvo_tui::app::forks {

namespace {

// Applied to the raw text before collapsing, which bounds the work for a very long prompt. The
// collapsed text may therefore be shorter than this.
constexpr std::size_t kPiBranchTextChars = 2048;
// Limits the saved text shown in a title; the entry's keyword keeps the longer collapsed text.
constexpr std::size_t kPiBranchTitleChars = 100;

// Covers the ASCII controls, DEL and the range 0x80 to 0x9F. Tab and line break fall in here too,
// so the caller has to test for white space first or words would run together.
bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The first 2048 characters, controls other than white space dropped, white
// space runs made single blanks, trimmed.
std::string collapse_branch_text(std::string_view text) {
  const std::string_view head = kelvo_base::truncate_chars(text, kPiBranchTextChars);
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < head.size();) {
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(head, i);
    if (kelvo_base::is_whitespace(c.value)) {
      // The blank is only noted here and written once another visible character follows, which
      // trims both ends without a second pass. "  a\t\n b " becomes "a b".
      pending_blank = !out.empty();
    } else if (!is_control_char(c.value)) {
      if (pending_blank) out += ' ';
      pending_blank = false;
      kelvo_base::append_utf8(out, c.value);
    }
    // Advances by the bytes of the decoded character, since i is a byte offset.
    i += c.length;
  }
  return out;
}

}  // namespace

// Puts the entry for cloning the whole conversation first, then one per branch point in the given
// order. An empty list of points still offers the clone.
std::vector<palette::PaletteEntry> pi_branch_entries(const std::string& thread_id,
                                                     const std::vector<kelvo_api::backend::BackendBranchPoint>& points) {
  std::vector<palette::PaletteEntry> out;
  out.reserve(points.size() + 1);
  auto entry = [&](std::string id, std::string title, std::string keyword, std::optional<std::string> turn) {
    palette::PaletteEntry made;
    made.source = "pi-branches";
    made.source_title = "Pi branches";
    made.item.id = std::move(id);
    made.item.title = std::move(title);
    made.item.keywords.push_back(std::move(keyword));
    // Copied here because the next use moves turn into the action. A clone has no turn, and that
    // empty value is what tells it apart from a branch.
    made.item.detail = turn;
    made.action = palette::palette_action::BranchPiThread{thread_id, std::move(turn)};
    out.push_back(std::move(made));
  };
  entry("clone", "Clone entire conversation", "copy", std::nullopt);
  for (const auto& point : points) {
    std::string collapsed = collapse_branch_text(point.text);
    std::string title = "Branch before saved prompt";
    // A prompt made up of white space and controls collapses to nothing, so the generic title
    // stays in place.
    if (!collapsed.empty()) {
      title = "Branch before: " + frame::truncate(collapsed, kPiBranchTitleChars);
    }
    // The title is finished before collapsed is moved into the keyword. The turn id serves both as
    // the entry's id and as the branch target.
    entry(point.turn_id, std::move(title), std::move(collapsed), point.turn_id);
  }
  return out;
}

}  // namespace kelvo_tui::app::forks
