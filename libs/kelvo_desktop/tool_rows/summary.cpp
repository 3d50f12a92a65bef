/*
 * Turns tool call records into row labels, status suffixes and disclosure keys, and keeps no state
 * between calls. A group label counts finished calls by kind. A single label tries unfinished
 * edits, then integrations, then questions, and falls back to a verb and the subject. Text taken
 * from a call passes through clip or words, which both measure with take_chars and so cut between
 * characters. The suffix is worked out separately and joined on by trigger_label.
 */
#include "kelvo_desktop/tool_rows/summary.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_desktop::tool_rows {

using conversation::ToolCall;
using conversation::ToolStatus;

namespace {

// The leading space is part of the match: a title of just "integration" names none.
constexpr std::string_view kIntegration = " integration";

// ASCII whitespace only, so a multi-byte space such as U+00A0 stays part of its word.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr std::string_view kEllipsis = "\u2026";

// How many bytes of `text` hold its first `n` characters, and how many
// characters that is (a byte of broken UTF-8 counts as one).
struct Taken {
  std::size_t bytes = 0, chars = 0;
};
Taken take_chars(std::string_view text, std::size_t n) {
  Taken t;
  for (; t.bytes < text.size() && t.chars < n; ++t.chars) {
    // At least one byte per step, so the loop advances even if the decoder reports a length of
    // zero.
    t.bytes += std::max<std::size_t>(kelvo_base::decode_utf8(text, t.bytes).length, 1);
  }
  return t;
}

// The text's first line, at most the label's length, ellipsised when cut.
std::string clip(std::string_view text) {
  std::size_t end = take_chars(text, summary::kMaxLabelChars).bytes;
  // Only the part that fits is searched for a break. "ab\ncd" gives "ab" and an ellipsis, and so
  // does "ab\n", as the break itself is left out.
  const std::size_t br = text.substr(0, end).find_first_of("\r\n");
  if (br != std::string_view::npos) end = br;
  if (end == text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + std::string(kEllipsis);
}

// The words of both parts joined by single spaces, up to the label's
// length: reading stops there, so a subject of megabytes costs no more.
std::string words(std::string_view a, std::string_view b) {
  std::string out;
  std::size_t chars = 0;
  for (std::string_view part : {a, b}) {
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && space(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !space(part[j])) ++j;
      if (j > i) {
        if (!out.empty()) {
          // Reached only when another word follows, so trailing whitespace adds no ellipsis. chars
          // never passes the limit, which keeps the subtraction below from wrapping. At 1023
          // characters the space takes the last place and the next word adds nothing but the
          // ellipsis.
          if (chars == summary::kMaxLabelChars) return out + std::string(kEllipsis);
          out += ' ';
          ++chars;
        }
        const std::string_view word = part.substr(i, j - i);
        const Taken fits = take_chars(word, summary::kMaxLabelChars - chars);
        out += word.substr(0, fits.bytes);
        if (fits.bytes < word.size()) return out + std::string(kEllipsis);
        chars += fits.chars;
      }
      i = j;
    }
  }
  return out;
}

// Titles match whole and case-sensitively; an unlisted one comes back unchanged whatever the
// status. The result may view `title`, so it must not outlive it.
std::string_view status_verb(std::string_view title, ToolStatus status) {
  struct Row {
    std::string_view title, running, done, failed;
  };
  static constexpr std::array<Row, 5> kRows{{
      {"Run", "Running", "Ran", "Run"},
      {"Read", "Reading", "Read", "Read"},
      {"Search", "Searching", "Searched", "Search"},
      {"Read skill", "Reading skill", "Read skill", "Read skill"},
      {"List files", "Listing files", "Listed files", "List files"},
  }};
  for (const Row& r : kRows) {
    if (r.title != title) continue;
    return status == ToolStatus::Running ? r.running : status == ToolStatus::Done ? r.done : r.failed;
  }
  return title;
}

// The model's questions to the user: how many it asks, read from the
// call's arguments (none when they do not read as the question tool's).
constexpr std::string_view kQuestionTool = "Request User Input";
std::optional<std::size_t> question_count(const ToolCall& call) {
  // Checked first, so that other tools' arguments are not parsed.
  if (call.title != kQuestionTool) return std::nullopt;
  try {
    const kelvo_base::Json input = kelvo_base::parse_json(call.input);
    const kelvo_base::Json* questions = input.is_object() ? input.find("questions") : nullptr;
    if (questions == nullptr || !questions->is_array()) return std::nullopt;
    // An empty array gives 0, not nullopt, and the row then reads "Asked 0 questions".
    return questions->get_array().size();
  } catch (const std::exception&) {
    return std::nullopt;  // not the tool's arguments: the row says what it was given
  }
}

}  // namespace

std::optional<std::string> integration_name(const ToolCall& call) {
  if (!std::string_view(call.title).ends_with(kIntegration)) return std::nullopt;
  return call.title.substr(0, call.title.size() - kIntegration.size());
}

namespace summary {

std::string group(const std::vector<ToolCall>& calls) {
  // One running call is enough to replace the whole summary, and the number shown is then all
  // calls, finished ones included.
  if (std::any_of(calls.begin(), calls.end(), [](const ToolCall& c) { return c.status == ToolStatus::Running; })) {
    return "Running tools \u00b7 " + std::to_string(calls.size()) + " calls";
  }
  std::vector<std::string> parts;
  std::vector<std::string> integrations;
  // Commands, files, skills, patterns, folders, edits, tools.
  std::array<std::size_t, 7> counts{};
  for (const ToolCall& c : calls) {
    // Failed calls are left out here and reported by suffix(); a group where every call failed
    // reads "Tool calls".
    if (c.status != ToolStatus::Done) continue;
    if (auto name = integration_name(c)) {
      // Each integration is named once, in order of first use, however many calls it had.
      if (std::find(integrations.begin(), integrations.end(), *name) == integrations.end()) {
        integrations.push_back(*name);
      }
    } else if (c.title == "Read") {
      ++counts[1];
    } else if (c.title == "Search") {
      ++counts[3];
    } else if (c.title == "Read skill") {
      ++counts[2];
    } else if (c.title == "List files") {
      ++counts[4];
    } else if (!c.preview_lines.empty()) {
      // Tested before is_command, so a command that carries preview lines counts as an edit.
      ++counts[5];
    } else if (c.is_command) {
      ++counts[0];
    } else {
      ++counts[6];
    }
  }
  for (const std::string& name : integrations) parts.push_back("Used " + name + " integration");
  // Row i labels counts[i], so both orders must change together. It is also the display order:
  // three reads followed by one command give "Ran 1 command · Read 3 files".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kParts{{
      {"Ran", "command"},
      {"Read", "file"},
      {"Read", "skill"},
      {"Searched", "pattern"},
      {"Listed", "folder"},
      {"Made", "edit"},
      {"Used", "tool"},
  }};
  for (std::size_t i = 0; i < kParts.size(); ++i) {
    if (counts[i] == 0) continue;
    parts.push_back(std::string(kParts[i].first) + " " + std::to_string(counts[i]) + " " +
                    std::string(kParts[i].second) + (counts[i] == 1 ? "" : "s"));
  }
  if (parts.empty()) return "Tool calls";
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += " \u00b7 ";
    out += p;
  }
  return clip(out);
}

std::string single(const ToolCall& call, bool in_group) {
  // An edit's title is worded as done, so until it is Done the verb is swapped and the trailing
  // line counts dropped: "Edited a.cpp (+3 −1)" becomes "Edit a.cpp". Titles with none of these
  // prefixes fall through to the cases below.
  if (!call.preview_lines.empty() && call.status != ToolStatus::Done) {
    std::string_view head = call.title;
    // The last " (+" is taken, so an earlier one inside a file name survives.
    if (const std::size_t at = head.rfind(" (+"); at != std::string_view::npos) head = head.substr(0, at);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kEdits{{
        {"Edited ", "Edit"}, {"Added ", "Add"}, {"Deleted ", "Delete"}, {"Wrote ", "Write"}}};
    for (const auto& [prefix, verb] : kEdits) {
      if (head.starts_with(prefix)) return clip(std::string(verb) + " " + clip(head.substr(prefix.size())));
    }
  }
  if (auto name = integration_name(call)) {
    // Each part is clipped by itself first; otherwise a line break in the name would make the
    // outer clip drop the subject.
    if (in_group) return clip(clip(*name) + " \u00b7 " + clip(call.subject));
    const char* word = call.status == ToolStatus::Running ? "Using" : call.status == ToolStatus::Done ? "Used" : "Use";
    return clip(std::string(word) + " " + clip(*name) + " integration");
  }
  if (auto asked = question_count(call)) {
    // Its arguments are the questions the panel shows, not a line to read.
    const char* verb = call.status == ToolStatus::Running ? "Asking " : call.status == ToolStatus::Done ? "Asked " : "Ask ";
    return verb + std::to_string(*asked) + (*asked == 1 ? " question" : " questions");
  }
  // Unlike clip, this runs several lines together: a Done "Run" with subject "cargo\n  test" reads
  // "Ran cargo test".
  return words(status_verb(call.title, call.status), call.subject);
}

}  // namespace summary

std::optional<Suffix> suffix(std::span<const ToolCall> calls) {
  const auto failed = static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(), [](const ToolCall& c) { return c.status == ToolStatus::Failed; }));
  // Failure wins over running. A lone call reads "Failed", while one failure among three reads "1
  // failed".
  if (failed > 0) return Suffix{calls.size() == 1 ? std::string("Failed") : std::to_string(failed) + " failed", true};
  if (calls.size() == 1 && calls.front().status == ToolStatus::Running) return Suffix{"Running", false};
  return std::nullopt;
}

std::string trigger_label(const std::string& label, const std::optional<Suffix>& s) {
  return s ? label + " " + s->text : label;
}

std::string call_key(const ToolCall& call) { return "call/" + call.id; }
// Keyed by the first call, so the key holds while calls are appended. The prefix keeps it apart
// from that call's own call_key.
std::string group_key(const std::vector<ToolCall>& calls) {
  return calls.empty() ? std::string("group/") : "group/" + calls.front().id;
}

}  // namespace kelvo_desktop::tool_rows
