/*
 * Builds the rows of a palette: each builder turns protocol data, catalog entries or fixed text
 * into one StaticPaletteSource, whose entries pair a PaletteItem to show with a PaletteAction to
 * run. The builders do not depend on one another and keep no state between calls; they share only
 * small text helpers. Where display_text is used, it cleans the text to show, while ids, keywords
 * and actions keep the raw value, so that an action still names what the server knows. Two
 * builders reach the disk: theme_source reads each stylesheet for its color preview, and
 * file_source lists the project, asking git first and walking the folders itself when git gives
 * nothing usable. That listing can block its caller, for git alone up to a fixed time limit.
 */
#include "kelvo_tui/app/palette/sources.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <set>

#include "kelvo_api/catalog.hpp"

#include "kelvo_base/child_signals.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::palette {

namespace {

using kelvo_api::policy_mode::PolicyMode;
namespace skills = kelvo_api::skills;

// Appended straight to a finished title, so the leading blank is part of the mark.
constexpr std::string_view kActive = " (active)";

// The high four bits pick the first digit and the low four the second, so the result is two digits
// wide even for small values: 10 gives "0a". swatch_hint relies on that width to build a six-digit
// color.
std::string hex2(std::uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[v >> 4], kDigits[v & 0xF]};
}

// The alternatives not tested here fall through to "built-in". skill_source uses the result both
// in the detail line and as a search keyword, so a changed word changes what a user can search
// for.
std::string source_label(const skills::SkillSource& source) {
  if (std::holds_alternative<skills::skill_source::Workspace>(source)) return "workspace";
  if (std::holds_alternative<skills::skill_source::User>(source)) return "user";
  if (const auto* p = std::get_if<skills::skill_source::Plugin>(&source)) return "plugin:" + p->plugin_id;
  if (const auto* i = std::get_if<skills::skill_source::Imported>(&source)) return "imported:" + i->import_id;
  return "built-in";
}

// The switch has no default case, so a compiler that warns about unhandled enumerators can point
// here when a state is added. A value outside the enumerators reads as "enabled".
std::string_view activation_label(skills::SkillActivationState state) {
  switch (state) {
    case skills::SkillActivationState::Enabled: return "enabled";
    case skills::SkillActivationState::Disabled: return "disabled";
    case skills::SkillActivationState::Experimental: return "experimental";
  }
  return "enabled";
}

// skill_source calls this twice for a skill: for the exposure it has now, and for the one its
// exposure row would set.
std::string_view exposure_label(skills::SkillExposure exposure) {
  return exposure == skills::SkillExposure::Global ? "global" : "direct-only";
}

// Runs of white space folded to one blank, the ends trimmed.
std::string fold_whitespace(std::string_view text) {
  std::string out;
  // The blank is only owed here and gets written just before the next kept character, so one at
  // the end is not written. "  a \n b " gives "a b".
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // While nothing has been kept yet no blank is owed, which trims the start.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

// Names a color in a form short enough for a detail line. RGB 255, 128, 0 gives "#ff8000", index 9
// gives "lightred" and index 200 gives "ansi200".
std::string swatch_hint(const kelvo_term::Color& color) {
  static constexpr std::string_view kNamed[] = {"black",    "red",        "green",       "yellow",
                                                "blue",     "magenta",    "cyan",        "gray",
                                                "darkgray", "lightred",   "lightgreen",  "lightyellow",
                                                "lightblue", "lightmagenta", "lightcyan", "white"};
  switch (color.kind) {
    case kelvo_term::Color::Kind::Reset: return "reset";
    case kelvo_term::Color::Kind::Rgb: return "#" + hex2(color.r) + hex2(color.g) + hex2(color.b);
    // Leaves the switch for the index handling below, which therefore sees indexed colors only.
    case kelvo_term::Color::Kind::Indexed: break;
  }
  // The table has exactly 16 names, one for each index from 0 to 15, in index order. The bound
  // here and the table must change together, or the lookup reads past its end.
  if (color.index < 16) return std::string(kNamed[color.index]);
  return "ansi" + std::to_string(color.index);
}

// Makes one row per command in the order given. The title carries the slash, while the id and the
// action keep the bare name.
StaticPaletteSource command_source(const std::vector<kelvo_protocol::CommandDescriptor>& commands) {
  StaticPaletteSource source{"commands", "Commands", {}};
  for (const auto& command : commands) {
    PaletteItem item;
    item.id = command.name;
    item.title = "/" + command.name;
    // The description wins; the argument hint stands in only when there is none. With neither, the
    // detail keeps its default.
    if (command.description) {
      item.detail = *command.description;
    } else if (command.argument_hint) {
      item.detail = "Arguments: " + *command.argument_hint;
    }
    item.keywords.push_back(command.source);
    if (command.model) item.keywords.push_back(*command.model);
    if (command.agent) item.keywords.push_back(*command.agent);
    item.icon = U'/';
    // The action takes its name from the command, not from the item, since the item is given up in
    // this same call.
    source.items.emplace_back(std::move(item), palette_action::RunCommand{command.name});
  }
  return source;
}

// The rows come from a fixed table, so their order in the palette is the table's order. A mode
// occurs once in it, so at most one row gets the active mark.
StaticPaletteSource mode_source(PolicyMode current) {
  struct Row {
    PolicyMode mode;
    std::string_view id;
    std::string_view detail;
  };
  static constexpr Row kRows[] = {
      {PolicyMode::Default, "default", "Ask before risky actions"},
      {PolicyMode::AcceptAll, "accept_all", "Accept all tool approvals without prompting"},
      {PolicyMode::Plan, "plan", "Plan-only mode"},
      {PolicyMode::Bypass, "bypass", "Bypass policy gates"},
  };
  StaticPaletteSource source{"modes", "Modes", {}};
  for (const Row& row : kRows) {
    PaletteItem item;
    item.id = std::string(row.id);
    item.title = std::string(row.id) + " mode";
    if (row.mode == current) item.title += kActive;
    item.keywords = {"policy", "mode"};
    item.detail = std::string(row.detail);
    item.icon = U'>';
    source.items.emplace_back(std::move(item), palette_action::SetPolicyMode{row.mode});
  }
  return source;
}

// Condenses a stylesheet into at most three color hints in brackets. It gives nothing when the
// overrides cannot be loaded or none of the names below has a color, and theme_source then shows
// the path alone.
std::optional<std::string> theme_preview_swatch(const std::filesystem::path& stylesheet) {
  const std::optional<theme::ThemeOverrides> overrides = theme::load_overrides(stylesheet);
  if (!overrides) return std::nullopt;
  // Takes the first name in the list that has a color, so the order of names is an order of
  // preference. The later ones are fallbacks.
  auto first_of = [&](std::initializer_list<std::string_view> names) -> std::optional<kelvo_term::Color> {
    for (std::string_view name : names) {
      if (auto color = overrides->color(name)) return color;
    }
    return std::nullopt;
  };
  std::vector<std::string> hints;
  // A group without a color is left out rather than shown as a gap, so a hint's place does not
  // tell its group. With "accent" at RGB 255, 128, 0, no color for "error" or "mode-bypass", and
  // "tool" at index 2, the result is "[#ff8000 green]".
  for (const auto& color : {first_of({"accent", "text", "border"}), first_of({"error", "mode-bypass"}),
                            first_of({"diff-added", "tool"})}) {
    if (color) hints.push_back(swatch_hint(*color));
  }
  if (hints.empty()) return std::nullopt;
  return "[" + kelvo_base::join(hints, " ") + "]";
}

// Loads every listed stylesheet once per call to get its preview, so the cost grows with the
// number of themes. A theme whose preview fails still gets its row.
StaticPaletteSource theme_source(const std::vector<theme::ThemeEntry>& themes,
                                 const std::optional<std::string>& active_theme_id) {
  StaticPaletteSource source{"themes", "Themes", {}};
  for (const theme::ThemeEntry& entry : themes) {
    PaletteItem item;
    item.id = entry.id;
    item.title = "Theme: " + entry.name;
    // Without an active id no row is marked.
    if (active_theme_id && *active_theme_id == entry.id) item.title += kActive;
    item.keywords = {"theme", "css", "color", entry.id};
    // A file name on this platform is a string of bytes and need not be UTF-8, so the path is
    // converted for display. The stylesheet itself is opened through the unconverted path.
    const std::string path = kelvo_base::from_utf8_lossy(entry.path.string());
    const std::optional<std::string> swatch = theme_preview_swatch(entry.path);
    item.detail = swatch ? *swatch + "  " + path : path;
    item.icon = U'~';
    source.items.emplace_back(std::move(item), palette_action::ApplyTheme{entry.id});
  }
  return source;
}

// Each skill gives three rows one after another: mention it, switch it on or off, and change its
// exposure. Their ids share the canonical path and differ in the prefix, which keeps them apart
// within the source.
StaticPaletteSource skill_source(const std::vector<skills::SkillDescriptor>& list) {
  StaticPaletteSource source{"skills", "Skills", {}};
  for (const skills::SkillDescriptor& skill : list) {
    const std::string origin = source_label(skill.source);
    const std::string activation(activation_label(skill.activation));
    const std::string exposure(exposure_label(skill.exposure));

    PaletteItem mention;
    mention.id = "skill-" + skill.canonical_path;
    mention.title = "Skill: " + skill.name;
    mention.detail = origin + " | " + activation + " | " + exposure + " | " + skill.canonical_path;
    mention.keywords = {"skills", "manager", skill.name, origin, activation, exposure, skill.canonical_path};
    if (skill.short_description) mention.keywords.push_back(*skill.short_description);
    mention.icon = U'$';
    // The inserted text refers to the skill by name, while the two rows below select it by path,
    // so these still tell apart two skills that share a name. The trailing blank lets the user
    // type on.
    source.items.emplace_back(std::move(mention), palette_action::InsertText{"$" + skill.name + " "});

    // Only a disabled skill is offered "Enable". An experimental one counts as on, so its row says
    // "Disable" and sends false.
    const bool enable = skill.activation == skills::SkillActivationState::Disabled;
    PaletteItem toggle;
    toggle.id = "skill-toggle-" + skill.canonical_path;
    toggle.title = std::string(enable ? "Enable" : "Disable") + " skill: " + skill.name;
    toggle.detail = fold_whitespace(skill.description);
    toggle.keywords = {"skills", "manager", skill.name, enable ? "enable" : "disable"};
    toggle.icon = enable ? U'+' : U'-';
    source.items.emplace_back(std::move(toggle), palette_action::SetSkillEnabled{
                                                     skills::skill_selector::Path{skill.canonical_path}, enable});

    // The row offers the exposure the skill does not have now, and the same value goes into the
    // title and the action, so the two cannot disagree.
    const skills::SkillExposure target = skill.exposure == skills::SkillExposure::Global
                                             ? skills::SkillExposure::DirectOnly
                                             : skills::SkillExposure::Global;
    PaletteItem expose;
    expose.id = "skill-exposure-" + skill.canonical_path;
    expose.title = "Set " + skill.name + " skill exposure: " + std::string(exposure_label(target));
    expose.detail = "Toggle global index visibility for this skill";
    expose.keywords = {"skills", "manager", "exposure", skill.name};
    expose.icon = U'$';
    source.items.emplace_back(std::move(expose), palette_action::SetSkillExposure{
                                                     skills::skill_selector::Path{skill.canonical_path}, target});
  }
  return source;
}

// ---- server texts -----------------------------------------------------------

std::string display_text(std::string_view text) {
  // Makes text fit for one line of the palette: a run of white space becomes one blank, the ends
  // are trimmed and control characters vanish. For "a", an escape character, "[31mb", two blanks
  // and "c" the result is "a[31mb c": the escape goes, but the printable rest of its sequence
  // stays.
  std::string out;
  out.reserve(text.size());
  // Set when white space follows kept text and paid out before the next kept character, so leading
  // and trailing blanks are not written.
  bool blank = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (const auto b = static_cast<unsigned char>(text[i]); b > 0x20 && b < 0x7F) {
      // A run of printable ASCII, neither blank nor control, is kept as it
      // is: most server text is such runs, and they need no decoding.
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20 &&
             static_cast<unsigned char>(text[end]) < 0x7F) {
        ++end;
      }
      if (blank) out += ' ';
      blank = false;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    // A decoded length of zero is taken as one byte, because the loop must move forward or it
    // would not end.
    const std::size_t length = c.length == 0 ? 1 : c.length;
    // White space is tested before the control range, so a character that belongs to both, such as
    // a line break, separates words instead of being dropped.
    if (kelvo_base::is_whitespace(c.value)) {
      blank = !out.empty();
    } else if (c.value < 0x20 || c.value == 0x7F || (c.value >= 0x80 && c.value < 0xA0)) {
      // A control character (an escape sequence's introducer, say) is
      // dropped whole; it neither joins nor separates words.
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

namespace {

// Decides whether a text is worth showing or listing: text made only of what trim removes counts
// as none.
bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// Looks at bytes, not characters. The bytes of a multi-byte UTF-8 character are 0x80 or above, so
// they do not match; tabs and line breaks do.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Both times are in seconds, and the division drops the remainder: an age of 3599 gives "59m ago",
// 90000 gives "1d ago". A time later than now makes the age negative, which also reads as "Just
// now".
std::string age_text(std::int64_t now, std::int64_t updated_at) {
  const std::int64_t age = kelvo_base::saturating_sub(now, updated_at);
  if (age < 60) return "Just now";
  if (age < 3600) return std::to_string(age / 60) + "m ago";
  if (age < 86400) return std::to_string(age / 3600) + "h ago";
  return std::to_string(age / 86400) + "d ago";
}

// Returns null for an item that is neither a user nor an agent message; thread_source counts
// messages by that test. The pointer is borrowed from the item and must not be kept beyond it.
const std::string* message_text(const kelvo_protocol::Item& item) {
  if (const auto* user = std::get_if<kelvo_api::thread::UserMessage>(&item)) return &user->text.str();
  if (const auto* agent = std::get_if<kelvo_api::thread::AgentMessage>(&item)) return &agent->text.str();
  return nullptr;
}

}  // namespace

// ---- threads ----------------------------------------------------------------

std::optional<std::string_view> thread_subtitle(const kelvo_protocol::Thread& thread, std::string_view title) {
  // Finds a second line that adds something to the title: it searches from the newest turn back
  // and from each turn's last item back, and takes the first usable message. The preview is tried
  // last, and that too can be refused. The result is a view into the thread, so it is valid only
  // while the thread is unchanged.
  const std::string_view wanted_not = kelvo_base::trim(title);
  auto usable = [&](std::string_view candidate) -> std::optional<std::string_view> {
    const std::string_view trimmed = kelvo_base::trim(candidate);
    // Compares trimmed text on both sides, so blanks around a message do not make it look
    // different from the title. The placeholder title is refused because it tells the user
    // nothing.
    if (trimmed.empty() || trimmed == wanted_not || trimmed == "Untitled thread") return std::nullopt;
    return trimmed;
  };
  if (thread.turns) {
    for (auto turn = thread.turns->rbegin(); turn != thread.turns->rend(); ++turn) {
      for (auto item = turn->items.rbegin(); item != turn->items.rend(); ++item) {
        if (const std::string* text = message_text(*item)) {
          if (auto found = usable(*text)) return found;
        }
      }
    }
  }
  return usable(thread.preview);
}

// Groups the threads by folder without otherwise reordering them. Folders A, B, A get the ranks 0,
// 1, 0, so both threads of A come first, in their given order, and then that of B.
StaticPaletteSource thread_source(const std::vector<kelvo_protocol::Thread>& threads, std::int64_t now) {
  StaticPaletteSource source{"threads", "Threads", {}};
  // Each thread ranks by the first position of its folder.
  std::vector<std::pair<std::size_t, const kelvo_protocol::Thread*>> ordered;
  // The keys are views into the threads' own strings, so the input must stay unchanged while the
  // map is in use.
  std::map<std::string_view, std::size_t> first_seen;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // try_emplace leaves an existing entry alone, so a later thread gets the position at which its
    // folder was first seen, not its own.
    const std::size_t rank = first_seen.try_emplace(threads[i].cwd, i).first->second;
    ordered.emplace_back(rank, &threads[i]);
  }
  // Threads of one folder have equal ranks, and only a stable sort keeps those in the order they
  // came in.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, thread] : ordered) {
    (void)rank;
    // The id is cut to 8 bytes only where that does not split a character; otherwise the whole id
    // is used. An id of 8 bytes or fewer stays whole as well.
    const std::string short_id = kelvo_base::is_char_boundary(thread->id, 8) || thread->id.size() <= 8
                                     ? std::string(kelvo_base::truncate_bytes(thread->id, 8))
                                     : thread->id;
    std::string title;
    // The name comes first, then the preview, then a title made from the id. Blank text counts as
    // missing, so white space alone does not become a title.
    if (thread->name && !is_blank(*thread->name)) {
      title = display_text(*thread->name);
    } else if (!is_blank(thread->preview)) {
      title = display_text(thread->preview);
    } else {
      title = "Thread " + short_id;
    }
    std::vector<std::string> parts;
    if (!thread->cwd.empty()) parts.push_back(display_text(file_name_keyword(thread->cwd)));
    // A running turn replaces the age, since the two would compete for the same place. An update
    // time of zero or less counts as unknown and adds no part.
    if (thread->status.active_turn_id) {
      parts.emplace_back("Running");
    } else if (thread->updated_at > 0) {
      parts.push_back(age_text(now, thread->updated_at));
    }
    std::uint64_t messages = thread->message_count.value_or(0);
    // A count of zero is treated like a missing one and worked out from the turns, when the thread
    // carries them. Only user and agent messages count there.
    if (messages == 0 && thread->turns) {
      for (const auto& turn : *thread->turns) {
        for (const auto& item : turn.items) messages += message_text(item) != nullptr ? 1 : 0;
      }
    }
    if (messages == 1) {
      parts.emplace_back("1 message");
    } else if (messages > 1) {
      parts.push_back(std::to_string(messages) + " messages");
    }
    // Passing the title keeps the detail from repeating it. The text is cut to 120 characters
    // before it is cleaned, so the part shown can be shorter than that.
    if (std::optional<std::string_view> latest = thread_subtitle(*thread, title)) {
      parts.push_back(display_text(kelvo_base::truncate_chars(*latest, 120)));
    }
    // Several threads can carry this placeholder, and the short id tells their rows apart.
    if (title == "Untitled thread") parts.push_back(short_id);
    PaletteItem item;
    item.id = thread->id;
    // The title is moved only here because the subtitle search and the placeholder test above
    // still read it.
    item.title = std::move(title);
    if (!parts.empty()) item.detail = kelvo_base::join(parts, " \u00b7 ");
    item.keywords = {thread->id, thread->model_provider, thread->model, thread->cwd};
    item.icon = U'#';
    source.items.emplace_back(std::move(item), palette_action::OpenThread{thread->id});
  }
  return source;
}

// ---- agents -----------------------------------------------------------------

StaticPaletteSource agent_source(const std::vector<kelvo_protocol::AgentDescriptor>& agents) {
  // Choosing an agent starts a sentence in the input and leaves its end to the user. That sentence
  // holds the raw agent type, while the title shows the cleaned one.
  StaticPaletteSource source{"agents", "Agents", {}};
  for (const kelvo_protocol::AgentDescriptor& agent : agents) {
    PaletteItem item;
    item.id = agent.agent_type;
    item.title = display_text(agent.agent_type);
    item.detail = display_text(agent.description);
    // The tool names serve as keywords, so an agent can be found by what it can use.
    item.keywords = agent.tools;
    if (agent.model) item.keywords.push_back(*agent.model);
    item.icon = U'@';
    source.items.emplace_back(std::move(item),
                              palette_action::InsertText{"Use the " + agent.agent_type + " subagent to "});
  }
  return source;
}

// ---- files ------------------------------------------------------------------

std::string file_name_keyword(std::string_view path) {
  // Finds the last real component of a path, or gives back the whole path when there is none.
  // "src/app/./" loses its slash, then its "." component, and yields "app". "/", "a/.." and a lone
  // "." come back as they are.
  std::string_view rest = path;
  while (true) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const std::size_t slash = rest.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // A "." component names the folder before it, so the search goes on with what precedes the
    // slash. The rest gets shorter each time, so the loop ends.
    if (last == "." && slash != std::string_view::npos) {
      rest = rest.substr(0, slash);
      continue;
    }
    // ".." cannot be resolved from the text alone, and a last component that is not valid UTF-8
    // would not make a usable keyword, so the caller gets the full path in both cases.
    if (last.empty() || last == "." || last == ".." || !kelvo_base::is_valid_utf8(last)) return std::string(path);
    return std::string(last);
  }
}

namespace {

namespace fs = std::filesystem;

// Closes its descriptor on every way out.
class ListingPipeEnd {
 public:
  // A negative number stands for holding no descriptor. From here on the object owns the one it is
  // given.
  explicit ListingPipeEnd(int fd = -1) : fd_(fd) {}
  // A copy would close the same descriptor number a second time, by when the number may belong to
  // something else.
  ListingPipeEnd(const ListingPipeEnd&) = delete;
  ListingPipeEnd& operator=(const ListingPipeEnd&) = delete;
  ~ListingPipeEnd() { reset(); }
  int get() const { return fd_; }
  // Forgetting the number after the close makes a second call do nothing, so git_paths can close
  // an end early and still let the destructor run.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// `git ls-files -z`: NUL-separated, so a name holding a line break stays
// one name. None when git is missing, fails or lists nothing.
//
// Only the first `limit` names are used, and git prints a big repository's
// megabytes only after its walk: once `limit` names are in, the rest is not
// read and git is stopped (it writes nothing, so stopping it is harmless),
// which saves reading and git writing all the names past the first ones.
std::optional<std::vector<std::string>> git_paths(const fs::path& project, std::size_t limit) {
  // 8 MiB, or 8388608 bytes: the most that is read from git, however few names that output held.
  constexpr std::size_t kOutputLimit = std::size_t{8} << 20;
  constexpr auto kTimeLimit = std::chrono::seconds(30);
  int fds[2];
  // Close-on-exec keeps both ends out of other children this process may start meanwhile. A stray
  // copy of the write end would hold back the end of file that the read loop waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  ListingPipeEnd out_read(fds[0]);
  ListingPipeEnd out_write(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets empty input, so it cannot take keys meant for the terminal program. Its error
  // output is discarded below for a like reason: messages would land in the middle of the screen.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they are added. This copy onto descriptor 1 must come before the
  // action that closes everything from 3 up, which takes the original pipe ends with it.
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The app server's connection and other descriptors opened without
  // close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The folder is changed in the child only, so this process stays where it is. Since git runs
  // inside the project, ls-files prints paths relative to it.
  const std::string cwd = project.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A pipe closed early must end git, even where this process ignores
  // SIGPIPE (an ignored signal stays ignored across exec).
  kelvo_base::set_default_child_signals(attr);
  // core.fsmonitor names a program git would start: a cloned repository
  // must not run one because the palette lists its files.
  const char* const argv[] = {"git", "-c", "core.fsmonitor=false", "ls-files", "-z",
                              "--cached", "--others", "--exclude-standard", nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copy now. While this one stayed open, the read loop would not see the
  // end of the output when git exits, and would wait until the deadline.
  out_write.reset();
  // posix_spawnp reports failure through its return value, and then there is no child to wait for.
  // This comes after the clean-up above, so a failed start releases the spawn objects too.
  if (spawned != 0) return std::nullopt;

  std::vector<std::string> paths;
  std::string pending;  // the bytes after the last NUL seen
  std::size_t read_total = 0;
  bool timed_out = false;
  // One deadline covers the whole listing, so output that trickles in does not extend it. A steady
  // clock is used because setting the system time must not move it.
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::vector<char> chunk(std::size_t{64} << 10);
  // The loop ends with enough names, at the output cap, at the deadline, or at the end of the
  // output or an error. What follows must tell these apart to know whether the list may be used.
  while (paths.size() < limit && read_total < kOutputLimit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out_read.get(), POLLIN, 0};
    // poll waits no longer than the time still left. It also reports that the other side has
    // closed without being asked to, so the end of the output wakes it and the read then returns
    // zero.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Goes round again so that the check at the top, the one place that sets timed_out, decides
    // whether time is up.
    if (ready == 0) continue;
    // The read is capped by what remains of the limit, so read_total can reach kOutputLimit but
    // not pass it.
    const ssize_t n = ::read(out_read.get(), chunk.data(), std::min(chunk.size(), kOutputLimit - read_total));
    // An interrupted read has lost nothing and is tried again. Zero bytes or another error ends
    // the loop below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read_total += static_cast<std::size_t>(n);
    pending.append(chunk.data(), static_cast<std::size_t>(n));
    // A chunk can end in the middle of a name. If pending holds "a", NUL, "b", NUL, "c", then a
    // and b are taken and rest is left at "c", which waits for the next chunk.
    std::string_view rest = pending;
    while (paths.size() < limit) {
      const std::size_t end = rest.find('\0');
      if (end == std::string_view::npos) break;  // an entry cut so far (or by the limit) is no path yet
      const std::string_view name = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      // Such names are left out and do not count towards the limit. A name with a line break
      // arrives whole thanks to -z, but is dropped here; walk_paths drops names with control bytes
      // too.
      if (is_blank(name) || has_control(name)) continue;
      paths.push_back(kelvo_base::from_utf8_lossy(name));
    }
    // Drops the 4 bytes used in the example above and keeps the last one. rest points into
    // pending, so it must not be used after this.
    pending.erase(0, pending.size() - rest.size());
  }
  // Names enough, or as much output as is ever read: the rest is not used.
  const bool enough = paths.size() >= limit || read_total >= kOutputLimit;
  // Closed before the wait. If git is still writing, it gets a broken pipe instead of blocking on
  // a full one, which would leave waitpid waiting too.
  out_read.reset();
  // The child has not been waited for yet, so its pid cannot have passed to another process. When
  // the output ended by itself, git is left to finish and its exit status counts.
  if (enough || timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // Tries again when a signal interrupts the wait, so that the finished child is collected and
  // does not linger as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A listing that ran to its end counts only when git said it succeeded.
  if (!enough && (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) return std::nullopt;
  // An empty listing counts as no listing, so project_file_paths walks the folders instead. That
  // covers a listing whose names were all left out above.
  if (paths.empty()) return std::nullopt;
  return paths;
}

// Depth first from the project; links to folders are not entered, so the
// walk cannot loop or leave the project through one.
std::vector<std::string> walk_paths(const fs::path& project, std::size_t limit) {
  // Matched against the name of each entry at whatever depth, before its type is known, so a plain
  // file called "target" is skipped as well.
  static constexpr std::string_view kSkipped[] = {".git", "target", ".kelvo", ".DS_Store", "node_modules"};
  std::vector<std::string> out;
  // Folders still to visit. The last one found is visited first, and a folder's own files are
  // listed before those of its subfolders.
  std::vector<fs::path> stack{project};
  while (!stack.empty() && out.size() < limit) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened is passed over, and the walk goes on with the rest.
    if (ec) continue;
    // increment reports trouble through ec instead of throwing as ++ could. An error in the middle
    // of a folder ends that folder only.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = kelvo_base::from_utf8_lossy(it->path().filename().string());
      if (std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped)) continue;
      std::error_code type_ec;
      // Asks about the entry itself without following a link. The directory test below is thus
      // false for a link to a folder, which keeps it off the stack.
      const fs::file_status own = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (fs::is_directory(own)) {
        stack.push_back(it->path());
        continue;
      }
      // A link to a folder is neither entered nor listed. A link to a file, or one whose target is
      // gone, goes on to be listed like a file.
      if (fs::is_symlink(own) && fs::is_directory(it->status(type_ec))) continue;
      const fs::path relative = it->path().lexically_relative(project);
      // The relative path is worked out from the text of the two paths and comes out empty when
      // one cannot be expressed from the other. The entry's full path is used then.
      std::string text = kelvo_base::from_utf8_lossy((relative.empty() ? it->path() : relative).generic_string());
      std::replace(text.begin(), text.end(), '\\', '/');
      if (has_control(text)) continue;
      out.push_back(std::move(text));
      // Leaves this folder, and the outer condition then ends the walk although folders may remain
      // on the stack.
      if (out.size() >= limit) break;
    }
  }
  return out;
}

}  // namespace

// Gives sorted names without repeats, at most limit of them. The limit applies while names are
// gathered, so in a large project these are the first ones met, put in order, and not the first of
// the whole project by alphabet.
std::vector<std::string> project_file_paths(const fs::path& project, std::size_t limit) {
  std::vector<std::string> paths;
  if (std::optional<std::vector<std::string>> listed = git_paths(project, limit)) {
    paths = std::move(*listed);
  } else {
    paths = walk_paths(project, limit);
  }
  // unique removes only neighbors that are equal, so the sort has to come first. Repeats can
  // occur: git lists a file in a merge conflict once per stage, and two names can become equal
  // when converted to UTF-8.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Both ways of listing stop at the limit themselves, so this only holds the promise should one
  // of them change.
  if (paths.size() > limit) paths.resize(limit);
  return paths;
}

// Offers at most 500 files, and lists them anew at each call. The caller waits while git runs or
// the folders are walked.
StaticPaletteSource file_source(const fs::path& project) {
  constexpr std::size_t kMaxFiles = 500;
  StaticPaletteSource source{"files", "Files", {}};
  for (std::string& path : project_file_paths(project, kMaxFiles)) {
    PaletteItem item;
    item.id = "file:" + path;
    item.title = path;
    item.detail = "Insert file mention";
    // The bare file name is a keyword next to the full path, so "src/app/main.cpp" is also known
    // as "main.cpp".
    item.keywords = {path, file_name_keyword(path)};
    item.icon = U'@';
    // For "src/a.cpp" the inserted text is "@src/a.cpp ", with a blank at the end so that typing
    // can go on.
    std::string mention = "@" + path + " ";
    source.items.emplace_back(std::move(item), palette_action::InsertText{std::move(mention)});
  }
  return source;
}

// ---- models -----------------------------------------------------------------

namespace {

// Builds one row for a provider, a model and perhaps a thinking effort. Backend "b", provider "p",
// model "m1" and effort "high" give the id "b:p:m1:high"; without an effort the last part is
// missing, so the plain row has an id of its own. The label appears in the title only, and the
// action carries the raw provider and model.
std::pair<PaletteItem, PaletteAction> model_entry(std::string_view backend_text, const std::string& provider,
                                                  const std::string& model, std::string_view label,
                                                  std::optional<std::string> subtitle,
                                                  std::optional<std::string> effort) {
  std::string backend(kelvo_base::trim(backend_text));
  // A blank backend gets a default name, so ids and titles do not begin with an empty part.
  if (backend.empty()) backend = "kelvo";
  PaletteItem item;
  item.id = backend + ":" + provider + ":" + model;
  item.title = backend + "/" + display_text(provider) + "/" + display_text(label);
  if (effort) {
    item.id += ":" + *effort;
    item.title += " \u00b7 " + display_text(*effort);
    item.keywords = {backend, provider, model, *effort, "thinking", "reasoning"};
  } else {
    item.keywords = {backend, provider, model, "thinking"};
  }
  if (subtitle) item.detail = display_text(*subtitle);
  item.icon = U'*';
  // The effort is moved out only here, after the id, title and keywords have read it.
  return {std::move(item), palette_action::SelectModel{provider, model, std::move(effort)}};
}

}  // namespace

// Picks the providers that can be offered: those that need no authentication, those already
// authenticated, and the active one whatever its state. The pointers lead into the given list,
// which must outlive them and stay unchanged.
std::vector<const kelvo_protocol::ProviderDescriptor*> picker_providers(
    const kelvo_protocol::ProvidersListResult& list) {
  std::vector<const kelvo_protocol::ProviderDescriptor*> out;
  for (const auto& provider : list.providers) {
    if (provider.auth_type == kelvo_api::inference_request::ProviderAuthType::None || provider.authenticated ||
        provider.id == list.active_provider) {
      out.push_back(&provider);
    }
  }
  // When no provider qualifies, the whole list is offered rather than an empty picker.
  if (out.empty()) {
    for (const auto& provider : list.providers) out.push_back(&provider);
  }
  return out;
}

// Routing options come first, then the rows of each provider from picker_providers. The prefix
// "route:" marks the ids of routing rows.
StaticPaletteSource model_source(const kelvo_protocol::ProvidersListResult& list) {
  StaticPaletteSource source{"models", "Models", {}};
  for (const auto& option : list.routing_options) {
    PaletteItem item;
    item.id = "route:" + option.id;
    item.title = display_text(option.label);
    item.keywords = {"auto", "routing"};
    item.detail = display_text(option.baseline.provider + "/" + option.baseline.model);
    item.icon = U'*';
    source.items.emplace_back(std::move(item), palette_action::SelectRoutingOption{option.id});
  }
  // A list naming one provider twice gets its rows once.
  std::set<std::string_view> seen;
  for (const kelvo_protocol::ProviderDescriptor* provider : picker_providers(list)) {
    // insert tells whether the id is new. The first entry with an id wins, and the models of a
    // later one with the same id are not shown.
    if (!seen.insert(provider->id).second) continue;
    if (provider->models.empty()) {
      // The active model belongs to the active provider only; another
      // provider without models gets a row naming just the provider.
      const std::string model = provider->id == list.active_provider ? list.active_model : std::string();
      source.items.push_back(
          model_entry(list.active_backend, provider->id, model, model, provider->description, std::nullopt));
      continue;
    }
    for (const auto& model : provider->models) {
      // A model without a name is shown by its id. Both choices are existing strings, so the
      // reference copies nothing.
      const std::string& label = model.name.empty() ? model.id : model.name;
      std::optional<std::string> subtitle =
          model.supported_reasoning.empty()
              ? provider->description
              : std::optional<std::string>("Choose thinking effort (max/ultra listed when supported)");
      source.items.push_back(
          model_entry(list.active_backend, provider->id, model.id, label, std::move(subtitle), std::nullopt));
      // A model with the efforts "low" and "high" gets three rows: the plain one above, which
      // sends no effort, and one for each effort with that effort's own description.
      for (const auto& effort : model.supported_reasoning) {
        source.items.push_back(
            model_entry(list.active_backend, provider->id, model.id, label, effort.description, effort.effort));
      }
    }
  }
  return source;
}

// ---- runners ----------------------------------------------------------------

std::string runner_capabilities_summary(const kelvo_protocol::RunnerProviderDescriptor& runner) {
  // Reading and writing files share the one word "files", so a runner that can only read shows the
  // same as one that can do both. Commands, files and snapshots together give "commands, files,
  // snapshots".
  const auto& caps = runner.capabilities;
  std::vector<std::string> words;
  if (caps.command_exec) words.emplace_back("commands");
  if (caps.file_read || caps.file_write) words.emplace_back("files");
  if (caps.port_preview) words.emplace_back("ports");
  if (caps.snapshots) words.emplace_back("snapshots");
  if (words.empty()) return "No advertised capabilities";
  return kelvo_base::join(words, ", ");
}

StaticPaletteSource runner_source(const kelvo_protocol::RunnersListResult& list) {
  StaticPaletteSource source{"runners", "Runners", {}};
  for (const auto& runner : list.providers) {
    PaletteItem item;
    item.id = runner.provider_id;
    item.title = "Runner: " + display_text(runner.provider_id);
    // The row selects the destination that has the provider's own id, so it is marked only when
    // both active ids match it. The same provider active on another destination leaves the row
    // unmarked.
    if (list.active && list.active->provider_id == runner.provider_id &&
        list.active->destination_id == runner.provider_id) {
      item.title += kActive;
    }
    item.keywords = {"runner", runner.provider_id};
    item.detail = runner_capabilities_summary(runner);
    item.icon = U'>';
    source.items.emplace_back(std::move(item),
                              palette_action::SelectRunner{runner.provider_id, runner.provider_id});
  }
  return source;
}

// ---- feature shortcuts ------------------------------------------------------

namespace {

// Owns none of its text, and copying it does not copy the keywords: the list only refers to an
// array made where the braces stand. A temporary row is good until the call that takes it ends;
// rows in a named array, as in marketplace_source, keep theirs as long as that array.
struct FixedRow {
  std::string_view id;
  std::string_view title;
  std::string_view subtitle;
  std::initializer_list<std::string_view> keywords;
  char32_t icon;
};

// Copies the row's views into strings the item owns, so the result does not depend on the row once
// this returns.
std::pair<PaletteItem, PaletteAction> fixed_row(const FixedRow& row, PaletteAction action) {
  PaletteItem item;
  item.id = std::string(row.id);
  item.title = std::string(row.title);
  item.detail = std::string(row.subtitle);
  for (std::string_view keyword : row.keywords) item.keywords.emplace_back(keyword);
  item.icon = row.icon;
  return {std::move(item), std::move(action)};
}

// A row built with this puts text in the input. Texts that end in a blank expect the user to add
// an argument, and those without one are complete as they stand.
PaletteAction insert(std::string_view text) { return palette_action::InsertText{std::string(text)}; }

}  // namespace

// The two general rows leave the provider open. The rows after them come from the catalog, one per
// image provider, and insert a command that names the provider and its default model.
StaticPaletteSource media_source() {
  StaticPaletteSource source{"media", "Media", {}};
  source.items.push_back(fixed_row({"media-image", "Generate image",
                                    "Use media_generate_image with the configured image provider",
                                    {"media", "imagegen", "artifact"}, U'I'},
                                   insert("/imagegen ")));
  source.items.push_back(fixed_row({"media-video", "Generate video",
                                    "Use media_generate_video and save a Kelvo artifact",
                                    {"media", "videogen", "artifact"}, U'V'},
                                   insert("/videogen ")));
  for (const kelvo_api::catalog::ImageProviderCatalogEntry& provider : kelvo_api::catalog::image_provider_catalog()) {
    const std::string id(provider.id);
    const std::string model(provider.default_model);
    // The catalog may have no entry for a provider's default model. The row is still made, with
    // the bare model id as label and without the display name as a keyword; with an entry the
    // label reads "Name (model)".
    const kelvo_api::catalog::ImageModelCatalogEntry* entry = kelvo_api::catalog::lookup_image_model(id, model);
    const std::string label = entry ? std::string(entry->display_name) + " (" + model + ")" : model;
    PaletteItem item;
    item.id = "media-image-" + id;
    item.title = "Generate image: " + std::string(provider.display_name);
    item.detail = "media_generate_image via " + label;
    item.keywords = {"media", "imagegen", id, model};
    if (entry) item.keywords.push_back(kelvo_base::to_ascii_lower(entry->display_name));
    item.icon = U'I';
    source.items.emplace_back(std::move(item),
                              palette_action::InsertText{"/imagegen --provider " + id + " --model " + model + " "});
  }
  return source;
}

// Both rows carry an action of their own instead of text for the input.
StaticPaletteSource chrome_source() {
  StaticPaletteSource source{"chrome", "Chrome", {}};
  source.items.push_back(fixed_row({"chrome-pair", "Chrome: pair browser (1-click)",
                                    "Start pairing and open the auto-connect URL in your browser",
                                    {"chrome", "pair", "connect", "browser", "extension", "setup"}, U'C'},
                                   palette_action::PairChrome{}));
  source.items.push_back(fixed_row({"chrome-panel", "Chrome browser plugin",
                                    "Connect, set up, and control the Kelvo Chrome extension",
                                    {"chrome", "browser", "extension", "plugin", "pair", "debug", "status"}, U'C'},
                                   palette_action::OpenChromePanel{}));
  return source;
}

StaticPaletteSource remote_source() {
  StaticPaletteSource source{"remote", "Remote", {}};
  source.items.push_back(fixed_row({"remote-control", "Remote control", "Open the remote app-server pairing panel",
                                    {"remote", "phone", "pairing", "websocket"}, U'R'},
                                   insert("/remote")));
  return source;
}

// The first row switches the mode directly, while the second inserts a command that still needs a
// path.
StaticPaletteSource roadmap_source() {
  StaticPaletteSource source{"roadmaps", "Roadmaps", {}};
  source.items.push_back(fixed_row({"roadmap-open", "Roadmaps: open manager", "Open document-first roadmapping mode",
                                    {"roadmap", "plan", "planning"}, U'R'},
                                   palette_action::EnterRoadmapMode{}));
  source.items.push_back(fixed_row({"roadmap-command", "Roadmaps: open specific plan",
                                    "Seed /roadmap so you can add a roadmap/*.md path", {"roadmap", "plan", "file"},
                                    U'R'},
                                   insert("/roadmap ")));
  return source;
}

// Query and save end in a blank because they want words from the user. The providers row is a
// complete command.
StaticPaletteSource memories_source() {
  StaticPaletteSource source{"memories", "Memories", {}};
  source.items.push_back(fixed_row(
      {"memory-query", "Memory: query", "Search project and global memories", {"memory", "query"}, U'M'},
      insert("/memory query ")));
  source.items.push_back(fixed_row(
      {"memory-save", "Memory: save", "Save a project or global memory", {"memory", "save"}, U'M'},
      insert("/memory save ")));
  source.items.push_back(fixed_row({"memory-providers", "Memory: providers", "Select embedding provider and model",
                                    {"memory", "embedding"}, U'M'},
                                   insert("/memory providers list")));
  return source;
}

StaticPaletteSource knowledge_source() {
  StaticPaletteSource source{"knowledge", "Knowledge", {}};
  source.items.push_back(fixed_row(
      {"knowledge-list", "Knowledge: list", "Browse project knowledge documents", {"knowledge", "list"}, U'K'},
      insert("/knowledge list")));
  source.items.push_back(fixed_row({"knowledge-search", "Knowledge: search",
                                    "Search requirements, decisions, research, and notes", {"knowledge", "search"},
                                    U'K'},
                                   insert("/knowledge search ")));
  source.items.push_back(fixed_row(
      {"knowledge-read", "Knowledge: read", "Read a knowledge document by id", {"knowledge", "read"}, U'K'},
      insert("/knowledge read ")));
  return source;
}

// ---- settings ---------------------------------------------------------------

std::optional<std::string> voice_model_subtitle(const kelvo_protocol::SpeechProviderDescriptor& provider,
                                                const kelvo_api::speech::SpeechModelDescriptor& model) {
  // Joins what a user should know before choosing a voice model. An unauthenticated provider and
  // the description "Fast" give "not authenticated - Fast". With neither part the result is empty
  // and the row has no detail.
  std::vector<std::string> parts;
  if (!provider.authenticated) parts.emplace_back("not authenticated");
  // The model's own description wins even when blank.
  const std::optional<std::string>& description = model.description ? model.description : provider.description;
  if (description && !is_blank(*description)) parts.push_back(display_text(*description));
  if (parts.empty()) return std::nullopt;
  return kelvo_base::join(parts, " - ");
}

StaticPaletteSource settings_source(const kelvo_protocol::WebSearchSettings& web_search,
                                    const kelvo_protocol::SearchIndexSettings& search_index,
                                    const kelvo_protocol::ShellSettings& shell,
                                    const std::optional<kelvo_protocol::SpeechProvidersListResult>& speech,
                                    const std::optional<std::string>& voice_provider,
                                    const std::optional<std::string>& voice_model) {
  using kelvo_api::inference_request::HostedWebSearchMode;
  // Gathers the settings in a fixed order: search index, web search modes, external search
  // providers, shells, voice models, and two fixed rows at the end. Each choice is a row of its
  // own, and the present one carries the active mark.
  StaticPaletteSource source{"settings", "Settings", {}};
  auto marked = [](std::string title, bool active) { return active ? title + std::string(kActive) : title; };

  // Both states get a row, and since the setting is one or the other, exactly one of them is
  // marked.
  for (const bool enabled : {true, false}) {
    PaletteItem item;
    item.id = enabled ? "search_index:enabled" : "search_index:disabled";
    item.title = marked(enabled ? "Instant regex search: Enabled" : "Instant regex search: Disabled",
                        enabled == search_index.enabled);
    item.detail = enabled ? "Use the local vodudivev index for grep when it can narrow candidates"
                          : "Always scan files directly for grep";
    item.keywords = {"instant", "regex", "search", "grep", "index"};
    item.icon = U'I';
    source.items.emplace_back(std::move(item), palette_action::SetSearchIndex{enabled});
  }

  struct ModeRow {
    HostedWebSearchMode mode;
    std::string_view name;
    std::string_view title;
    std::string_view subtitle;
  };
  static constexpr ModeRow kModes[] = {
      {HostedWebSearchMode::Cached, "cached", "Web search provider: Codex cached",
       "Use Codex/OpenAI hosted web search over cached content"},
      {HostedWebSearchMode::Live, "live", "Web search provider: Codex live",
       "Use Codex/OpenAI hosted web search with live internet access"},
      {HostedWebSearchMode::Disabled, "disabled", "Web search provider: Disabled",
       "Do not send the hosted web_search tool to the provider"},
  };
  for (const ModeRow& row : kModes) {
    PaletteItem item;
    item.id = "web_search:" + std::string(row.name);
    item.title = marked(std::string(row.title), row.mode == web_search.mode);
    item.detail = std::string(row.subtitle);
    item.keywords = {"web", "search", "provider", std::string(row.name)};
    item.icon = U'~';
    source.items.emplace_back(std::move(item), palette_action::SetWebSearchMode{row.mode});
  }

  for (const kelvo_protocol::WebSearchProviderStatus& provider : web_search.providers) {
    std::string name = display_text(provider.id);
    // The first letter is raised for display only, so "example" shows as "Example" while the id
    // and the action keep the original. The range test leaves alone a byte that starts a
    // multi-byte character, and the test for an empty name must come before front().
    if (!name.empty() && name.front() >= 'a' && name.front() <= 'z') name.front() = kelvo_base::ascii_upper(name.front());
    PaletteItem item;
    item.id = "web_search_provider:" + provider.id;
    item.title = marked("Web search provider: " + name + " (external)", provider.active);
    item.detail = "Use the " + name + " provider router (" +
                  (provider.configured ? "key configured" : "no API key") + "); applies on restart";
    item.keywords = {"web", "search", "provider", "external", provider.id};
    item.icon = U'~';
    source.items.emplace_back(std::move(item), palette_action::SetWebSearchProvider{provider.id});
  }

  // The options come from the server's list, so a current shell missing from that list leaves no
  // row marked.
  for (const std::string& option : shell.options) {
    PaletteItem item;
    item.id = "shell:" + option;
    item.title = marked("Shell command shell: " + display_text(option), option == shell.shell);
    item.detail = "Choose the shell used by shell and default exec_command calls";
    item.keywords = {"shell", "command", "exec", "bash", "zsh", "fish"};
    item.icon = U'$';
    source.items.emplace_back(std::move(item), palette_action::SetCommandShell{option});
  }

  // Without a speech result there are no voice rows, and the rest of the settings are still shown.
  if (speech) {
    for (const auto& provider : speech->providers) {
      for (const auto& model : provider.models) {
        PaletteItem item;
        item.id = "voice:" + provider.id + ":" + model.id;
        // Provider and model must both match, because two providers can offer the same model id.
        // An unset choice equals no string, so nothing is marked then.
        item.title = marked("Voice model: " + display_text(provider.name) + " / " + display_text(model.name),
                            voice_provider == provider.id && voice_model == model.id);
        item.detail = voice_model_subtitle(provider, model);
        item.keywords = {"voice", "speech", "dictation", "transcribe", provider.id, provider.name, model.id, model.name};
        item.icon = U'V';
        source.items.emplace_back(std::move(item), palette_action::SetVoiceModel{provider.id, model.id});
      }
    }
  }

  source.items.push_back(fixed_row({"settings:automations", "Automations status",
                                    "Read app-server scheduler and run counts without enabling scheduling",
                                    {"automations", "scheduler", "runs", "status"}, U'A'},
                                   palette_action::ShowAutomationsStatus{}));
  source.items.push_back(fixed_row({"settings:skills", "Skills manager", "Manage skill enabled state and exposure",
                                    {"skills", "manager", "built-in", "exposure"}, U'$'},
                                   palette_action::ShowSkills{}));
  return source;
}

// ---- marketplaces and workflow imports --------------------------------------

namespace {

// The capitalized form is shown, and marketplace_source lowers it for the keyword. A value outside
// the enumerators reads as "Custom".
std::string_view kind_name(kelvo_api::marketplace::MarketplaceKind kind) {
  using K = kelvo_api::marketplace::MarketplaceKind;
  switch (kind) {
    case K::Claude: return "Claude";
    case K::Cursor: return "Cursor";
    case K::Codex: return "Codex";
    case K::Kelvo: return "Kelvo";
    case K::Custom: return "Custom";
  }
  return "Custom";
}

// The names are shown as spelled here, in the detail of a marketplace row. A value outside the
// enumerators reads as "BakedIn".
std::string_view state_name(kelvo_api::marketplace::MarketplaceState state) {
  using S = kelvo_api::marketplace::MarketplaceState;
  switch (state) {
    case S::BakedIn: return "BakedIn";
    case S::Installed: return "Installed";
    case S::Refreshed: return "Refreshed";
    case S::Disabled: return "Disabled";
    case S::RemovedByUser: return "RemovedByUser";
  }
  return "BakedIn";
}

// The first `limit` characters, "..." after them when there were more.
std::string cut_chars(std::string_view text, std::size_t limit) {
  // The head is a prefix of the text, so comparing sizes in bytes is enough to tell whether
  // something was cut. "abcdef" with a limit of 3 gives "abc...", so a result can be three
  // characters longer than the limit.
  const std::string_view head = kelvo_base::truncate_chars(text, limit);
  return head.size() < text.size() ? std::string(head) + "..." : std::string(head);
}

}  // namespace

StaticPaletteSource marketplace_source(const std::vector<kelvo_api::marketplace::MarketplaceDescriptor>& marketplaces) {
  StaticPaletteSource source{"marketplaces", "Marketplaces", {}};
  // Pairs a fixed row with the command it inserts, which keeps the two next to each other in the
  // table. Words in angle brackets are placeholders that reach the input as they are, for the user
  // to replace.
  struct Row {
    FixedRow row;
    std::string_view text;  // empty: the plugin browser
  };
  const Row rows[] = {
      {{"marketplaces-install-all-defaults", "Install all default marketplaces",
        "Claude, Cursor, and Codex marketplace metadata", {"marketplace", "plugins", "claude", "cursor", "codex"},
        U'\u25c6'},
       "/marketplace install-default all"},
      {{"marketplaces-install-claude-default", "Install Claude marketplace",
        "Add Anthropic Claude Plugins Official metadata", {"marketplace", "plugins", "claude", "anthropic"}, U'C'},
       "/marketplace install-default anthropic"},
      {{"marketplaces-install-cursor-default", "Install Cursor marketplace", "Add Cursor marketplace metadata",
        {"marketplace", "plugins", "cursor"}, U'C'},
       "/marketplace install-default cursor"},
      {{"marketplaces-install-codex-default", "Install Codex marketplace", "Add Codex plugin directory metadata",
        {"marketplace", "plugins", "codex", "openai"}, U'C'},
       "/marketplace install-default codex"},
      {{"marketplaces-add-custom", "Add custom marketplace", "Seed marketplace add with id, kind, and source",
        {"marketplace", "custom", "add", "github", "local"}, U'+'},
       "/marketplace add <id> --kind auto --github owner/repo"},
      {{"marketplaces-browse-plugins", "Browse installable plugins", "Open the plugin marketplace browser",
        {"marketplace", "plugin", "install", "browse"}, U'P'},
       ""},
      {{"marketplaces-search", "Search plugin marketplaces",
        "List de-duplicated plugin results across installed marketplaces",
        {"marketplace", "plugin", "dedupe", "search"}, U'\u2315'},
       "/marketplace search "},
      {{"marketplaces-remove", "Remove marketplace", "Remove a custom marketplace or disable a baked-in default",
        {"marketplace", "remove", "disable", "custom"}, U'-'},
       "/marketplace remove <marketplace-id>"},
      {{"plugins-preview-install", "Preview plugin install", "Show source, component hints, capabilities, and risk",
        {"plugin", "preview", "install", "marketplace"}, U'P'},
       "/plugin preview <marketplace-id> <plugin-id>"},
      {{"plugins-install-selected", "Install selected plugin variant", "Install one marketplace/provider variant",
        {"plugin", "install", "variant", "marketplace"}, U'I'},
       "/plugin install <marketplace-id> <plugin-id>"},
      {{"plugins-install-all-variants", "Install all plugin variants",
        "Install every provider copy for a de-duped plugin row", {"plugin", "install", "all", "variants"}, U'A'},
       "/plugin install-all <marketplace-id> <plugin-id>"},
      {{"plugins-list-installed", "List installed plugins", "Show installed plugin variants and cache paths",
        {"plugin", "installed", "list", "cache"}, U'L'},
       "/plugin list"},
      {{"plugins-disable-installed", "Disable installed plugin",
        "Deactivate an installed variant without deleting cache data",
        {"plugin", "disable", "installed", "variant"}, U'D'},
       "/plugin disable <variant-key>"},
      {{"plugins-uninstall-installed", "Uninstall plugin", "Remove an installed variant record",
        {"plugin", "uninstall", "remove", "installed"}, U'-'},
       "/plugin uninstall <variant-key>"},
  };
  for (const Row& row : rows) {
    // The empty text is the one case that opens a screen instead of filling the input. A new row
    // left without text would open the plugin browser.
    if (row.text.empty()) {
      source.items.push_back(fixed_row(row.row, palette_action::OpenPluginBrowser{}));
    } else {
      source.items.push_back(fixed_row(row.row, insert(row.text)));
    }
  }
  // The installed descriptions follow the fixed rows. Choosing one inserts a refresh command with
  // its raw id, complete without a further argument.
  for (const auto& marketplace : marketplaces) {
    const std::string kind(kind_name(marketplace.kind));
    PaletteItem item;
    item.id = "marketplace-" + marketplace.id;
    item.title = "Marketplace: " + display_text(marketplace.display_name);
    item.detail = display_text(marketplace.id) + " \u00b7 " + kind + " \u00b7 " + std::string(state_name(marketplace.state));
    item.keywords = {"marketplace", "plugins", marketplace.id, marketplace.display_name, kelvo_base::to_ascii_lower(kind)};
    item.icon = U'\u25c7';
    source.items.emplace_back(std::move(item), palette_action::InsertText{"/marketplace refresh " + marketplace.id});
  }
  return source;
}

// These rows insert plain sentences, not slash commands. ITEM_ID in the third is a placeholder for
// the user to replace.
StaticPaletteSource workflow_import_source() {
  StaticPaletteSource source{"workflow-imports", "Workflow Imports", {}};
  source.items.push_back(fixed_row({"workflow-scan", "Workflow: scan repository",
                                    "Detect AGENTS.md, skills, MCP, hooks, commands, and plugins",
                                    {"workflow", "import", "agents", "mcp"}, U'W'},
                                   insert("Scan this repository for workflow imports and show a preview.")));
  source.items.push_back(fixed_row({"workflow-preview", "Workflow: import preview",
                                    "Review source attribution, conflicts, and approval-gated side effects",
                                    {"workflow", "preview", "hooks", "skills"}, U'W'},
                                   insert("Show the workflow import preview with conflicts and redacted values.")));
  source.items.push_back(fixed_row({"workflow-enable", "Workflow: enable import",
                                    "Enable a selected passive import or approval-gated item by id",
                                    {"workflow", "enable", "import"}, U'W'},
                                   insert("Enable workflow import ITEM_ID after showing any required approvals.")));
  source.items.push_back(
      fixed_row({"workflow-refresh-remove", "Workflow: refresh or remove",
                 "Refresh stale imports or remove an enabled workflow item",
                 {"workflow", "refresh", "remove", "ignore"}, U'W'},
                insert("Refresh workflow imports and offer ignore or remove actions for stale items.")));
  return source;
}

// ---- packages and processes -------------------------------------------------

StaticPaletteSource packages_source(const std::vector<kelvo_protocol::PackageDescriptor>& packages,
                                    const std::vector<std::string>& diagnostics) {
  // The general package commands come first, then two or three rows for each package, then one row
  // for diagnostics when there are some.
  StaticPaletteSource source{"packages", "Packages", {}};
  source.items.push_back(fixed_row({"packages-install", "Install a package",
                                    "npm:<name>[@version], git:<url>[@ref], or a local path",
                                    {"package", "packages", "install", "npm", "git"}, U'+'},
                                   insert("/packages install ")));
  source.items.push_back(fixed_row({"packages-update-all", "Update all packages",
                                    "Update installed packages in both scopes (skips pinned versions)",
                                    {"package", "packages", "update", "upgrade"}, U'U'},
                                   insert("/packages update")));
  source.items.push_back(fixed_row({"packages-sync", "Sync project packages",
                                    "Materialize missing project-scope package stores",
                                    {"package", "packages", "sync", "project"}, U'S'},
                                   insert("/packages sync")));
  source.items.push_back(fixed_row({"packages-remove", "Remove a package", "Remove an installed package by spec or id",
                                    {"package", "packages", "remove", "uninstall"}, U'-'},
                                   insert("/packages remove ")));
  for (const kelvo_protocol::PackageDescriptor& package : packages) {
    const std::string& id = package.package_id;
    const std::string spec = package.source.spec();
    const std::string scope = package.scope == kelvo_api::packages::PackageScope::Project ? "project" : "user";
    const std::string word = package.enabled ? "enabled" : "disabled";
    // One extension among the resources is enough. This decides both the word in the summary and
    // whether an approval row is offered.
    const bool has_extension =
        std::any_of(package.resources.begin(), package.resources.end(), [](const auto& resource) {
          return resource.kind == kelvo_api::packages::PackageResourceKind::Extension;
        });
    // A package without extensions says "none" whatever its approval flag holds, so "pending"
    // appears only where there is something to approve.
    const std::string ext = !has_extension ? "none" : package.extensions_approved ? "approved" : "pending";
    // The spec is cut to 40 characters for display, while the keyword below keeps all of it, so a
    // search can still match the part not shown.
    std::vector<std::string> parts = {display_text(cut_chars(spec, 40)), scope, word, "extensions " + ext};
    if (package.shadowed_by_project) parts.emplace_back("shadowed");

    PaletteItem summary;
    summary.id = "package-" + id;
    summary.title = display_text(id);
    summary.detail = kelvo_base::join(parts, " \u00b7 ");
    summary.keywords = {"package", "packages", id, spec, scope, word};
    summary.icon = U'\u25c6';
    source.items.emplace_back(std::move(summary), palette_action::InsertText{"/packages resources " + id + " "});

    // The verb is what the row would do, the opposite of the present state, and it goes into the
    // keyword and the command alike.
    const std::string verb = package.enabled ? "disable" : "enable";
    PaletteItem toggle;
    toggle.id = "package-toggle-" + id;
    toggle.title = std::string(package.enabled ? "Disable" : "Enable") + " package: " + display_text(id);
    toggle.detail = "Toggle the whole package without removing it";
    toggle.keywords = {"package", "packages", id, verb};
    toggle.icon = package.enabled ? U'-' : U'+';
    source.items.emplace_back(std::move(toggle), palette_action::InsertText{"/packages " + verb + " " + id});

    // Once the extensions are approved this row disappears. The other two rows stay in either
    // case.
    if (has_extension && !package.extensions_approved) {
      PaletteItem approve;
      approve.id = "package-approve-" + id;
      approve.title = "Approve extensions: " + display_text(id);
      approve.detail = "Allow this package's process extensions to launch";
      approve.keywords = {"package", "packages", id, "approve", "extensions"};
      approve.icon = U'A';
      source.items.emplace_back(std::move(approve), palette_action::InsertText{"/packages approve " + id});
    }
  }
  // Only the first message is shown, cut to 72 characters, while the title gives the count. The
  // test for an empty list also makes sure that front() has an element.
  if (!diagnostics.empty()) {
    PaletteItem item;
    item.id = "packages-diagnostics";
    item.title = std::to_string(diagnostics.size()) + " package " +
                 (diagnostics.size() == 1 ? "diagnostic" : "diagnostics");
    item.detail = display_text(cut_chars(diagnostics.front(), 72));
    item.keywords = {"package", "packages", "diagnostics", "warning"};
    item.icon = U'!';
    source.items.emplace_back(std::move(item), palette_action::InsertText{"/packages list"});
  }
  return source;
}

StaticPaletteSource process_source(const std::vector<kelvo_api::processes::ProcessDescriptor>& processes) {
  namespace ps = kelvo_api::processes;
  // Indexed by the position of the state's type in its variant, so this must hold one word for
  // each alternative, in the variant's order. A state added or moved there without a change here
  // would show a wrong word or read past the end.
  static constexpr std::string_view kStates[] = {"starting", "running", "stopping", "exited", "failed", "stopped"};
  StaticPaletteSource source{"processes", "Processes", {}};
  source.items.push_back(fixed_row({"processes-open", "Processes", "List Kelvo-owned shell and background processes",
                                    {"ps", "processes", "tasks"}, U'P'},
                                   palette_action::ShowProcesses{}));
  // This row only inserts the command with its confirmation flag, unlike the row that stops a
  // single process, which carries a StopProcess action.
  source.items.push_back(fixed_row({"processes-stop-all", "Stop all processes",
                                    "Prepare the explicit /ps stop-all confirmation", {"ps", "stop", "all"}, U'!'},
                                   insert("/ps stop-all --confirm")));
  for (const ps::ProcessDescriptor& process : processes) {
    // Cut at a character boundary at or before byte 8.
    const std::string short_id(kelvo_base::truncate_bytes(process.process_id, 8));
    const std::string summary = display_text(process.command_summary);
    PaletteItem detail;
    // The rows of one process differ in their prefix, and the ids hold the full process id, since
    // two short forms could be equal.
    detail.id = "process-detail-" + process.process_id;
    detail.title = "Process " + display_text(short_id);
    detail.detail = std::string(kStates[process.state.index()]) + " \u00b7 " + summary;
    detail.keywords = {"ps", "process", process.process_id, process.command_summary};
    detail.icon = U'P';
    source.items.emplace_back(std::move(detail), palette_action::ShowProcess{process.process_id});
    // Only a starting or running process can get a stop row. One that is already stopping or has
    // ended keeps just its detail row, and so does a live one that is not stoppable.
    const bool live = std::holds_alternative<ps::Starting>(process.state) ||
                      std::holds_alternative<ps::Running>(process.state);
    if (live && process.stoppable) {
      PaletteItem stop;
      stop.id = "process-stop-" + process.process_id;
      stop.title = "Stop process " + display_text(short_id);
      stop.detail = summary;
      stop.keywords = {"ps", "stop", process.process_id};
      stop.icon = U'x';
      source.items.emplace_back(std::move(stop), palette_action::StopProcess{process.process_id});
    }
  }
  return source;
}

}  // namespace kelvo_tui::app::palette
