/*
 * Builds the texts a code review needs and reads the model's answer back. The prompt builders and
 * the label turn a review target into words. On the way back, parse_review_output collects
 * candidate JSON strings from the answer, normalize brings the keys and priorities of each into
 * the form the typed reader expects, and the first one that converts wins. The renderers then
 * stack: the findings go into the review text, and that text goes into the user action. The
 * functions share no state.
 */
#include "kelvo_core/review/text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "kelvo_base/json_string_scan.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_core::review {

namespace {

using kelvo_base::Json;

// Ends lines at "\n" and drops a "\r" right before it. A final newline adds no empty line:
// "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// "P1", "p+2": the number after the letter; none for anything else.
std::optional<std::uint64_t> priority_from_text(std::string_view text) {
  text = kelvo_base::trim(text);
  if (text.empty() || (text.front() != 'P' && text.front() != 'p')) return std::nullopt;
  std::string_view rest = text.substr(1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign for an unsigned type, so "p-1" fails, and the check on end refuses
  // trailing text as in "p1x". An overflowing number is refused too.
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

// Leaves "priority" either as one of "p0" to "p3" or absent. "P1" and 1 both become "p1", -4
// becomes "p0" and 2.9 is cut to "p2", while 7, null or a bare "2" in quotes removes the key.
void normalize_priority(kelvo_base::JsonObject& object) {
  Json* priority = object.find("priority");
  if (priority == nullptr) return;
  std::optional<std::uint64_t> value;
  if (const std::string* text = priority->if_string()) {
    value = priority_from_text(*text);
  } else if (priority->is_uint()) {
    value = priority->get_uint();
  } else if (priority->is_int()) {
    value = priority->get_int() < 0 ? 0 : static_cast<std::uint64_t>(priority->get_int());
  } else if (priority->is_double()) {
    const double number = priority->get_double();
    // NaN needs its own test: it compares false with everything and would fall through to the
    // maximum, which drops the key instead of giving "p0".
    if (std::isnan(number) || number <= 0) {
      value = 0;
    } else if (number < 18446744073709551616.0) {
      // Casting a double of 2^64 or more to a 64-bit integer is undefined behaviour, so those take
      // the maximum instead, which the range check below removes.
      value = static_cast<std::uint64_t>(number);
    } else {
      value = std::numeric_limits<std::uint64_t>::max();
    }
  }
  if (value && *value <= 3) {
    *priority = Json("p" + std::to_string(*value));
  } else {
    object.shift_remove("priority");
  }
}

// Returns the trimmed body of each ``` block. The rest of the opening line, such as "json", is
// skipped, and the next ``` closes the block wherever it stands.
std::vector<std::string> fenced_blocks(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t open = text.find("```", from);
    if (open == std::string_view::npos) break;
    const std::size_t line_end = text.find('\n', open + 3);
    if (line_end == std::string_view::npos) break;
    const std::size_t close = text.find("```", line_end + 1);
    if (close == std::string_view::npos) {
      // An answer cut off before its closing fence still yields what follows the opening line.
      out.emplace_back(kelvo_base::trim(text.substr(line_end + 1)));
      break;
    }
    out.emplace_back(kelvo_base::trim(text.substr(line_end + 1, close - line_end - 1)));
    from = close + 3;
  }
  return out;
}

// Cuts out the outermost {...} spans in order: {"a":{}} and {} in a sentence give two strings, the
// inner {} none of its own. Only braces are matched, so a span need not be valid JSON; the
// caller's parse decides.
std::vector<std::string> balanced_objects(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '{') {
      ++at;
      continue;
    }
    int depth = 0;
    kelvo_base::JsonStringScan strings;
    std::size_t end = std::string_view::npos;
    for (std::size_t i = at; i < text.size(); ++i) {
      // Skips string content, which may reach the end of the text. A brace inside a string, as in
      // {"a":"}"}, must not change depth.
      i += strings.content(text.substr(i));
      if (i == text.size()) break;
      const char c = text[i];
      if (strings.step(c) != kelvo_base::JsonStringScan::Byte::Outside) continue;
      if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        end = i;
        break;
      }
    }
    // An object that never closes runs to the end of the text, so the search stops here.
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return out;
}

}  // namespace

std::string commit_prompt(std::string_view sha, const std::optional<std::string>& title) {
  std::string out = "Review the code changes introduced by commit " + std::string(sha);
  if (title) out += " (\"" + *title + "\")";
  return out + ". Provide prioritized, actionable findings.";
}

std::string base_branch_prompt(std::string_view branch, std::string_view merge_base) {
  const std::string b(branch);
  const std::string m(merge_base);
  return "Review the code changes against the base branch '" + b + "'. The merge base commit for this comparison is " +
         m + ". Run `git diff " + m + "` to inspect the changes relative to " + b +
         ". Provide prioritized, actionable findings.";
}

bool is_shell_safe_branch_name(std::string_view name) {
  // A leading "-" would read as an option on a command line. Refusing outer and double slashes
  // also guarantees that the component loop below meets no empty component, on which front() would
  // be undefined.
  if (name.empty() || name == "@" || name.front() == '-' || name.front() == '/' || name.back() == '/' ||
      name.back() == '.') {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos) {
    return false;
  }
  // unsigned char matters: where char is signed, the bytes of non-ASCII UTF-8 names would be
  // negative and be refused as controls.
  for (unsigned char c : name) {
    if (c < 0x21 || c == 0x7f) return false;  // controls and white space
    switch (c) {
      case '~': case '^': case ':': case '?': case '*': case '[': case '\\':  // git's own refusals
      case '\'': case '"': case '$': case '`':                               // shell quoting
        return false;
      default: break;
    }
  }
  for (auto component : kelvo_base::split(name, "/")) {
    if (component.front() == '.' || component.ends_with(".lock")) return false;
  }
  return true;
}

std::string base_branch_prompt_without_merge_base(std::string_view branch) {
  const std::string b(branch);
  // The command is meant to be run as written, so a name that could break
  // out of its quoting never reaches it.
  if (!is_shell_safe_branch_name(branch)) {
    return "Review the code changes against the base branch '" + b +
           "'. Start by finding the merge base between the current branch and that base branch's upstream, then "
           "run `git diff` against that SHA to see what changes we would merge into it. Provide prioritized, "
           "actionable findings.";
  }
  return "Review the code changes against the base branch '" + b +
         "'. Start by finding the merge diff between the current branch and " + b +
         "'s upstream e.g. (`git merge-base HEAD \"$(git rev-parse --abbrev-ref \"" + b +
         "@{upstream}\")\"`), then run `git diff` against that SHA to see what changes we would merge into the " + b +
         " branch. Provide prioritized, actionable findings.";
}

std::optional<std::string> merge_base_for_branch(const std::optional<kelvo_api::version_control::VcsBase>& base,
                                                 std::string_view branch) {
  if (!base || !base->ref_name || !base->sha) return std::nullopt;
  const std::string& ref = *base->ref_name;
  const std::string b(branch);
  // The slash in the suffix tests makes whole path parts match: "origin/main" names "main",
  // "domain" does not.
  const bool names_branch = ref == b || ref.ends_with("/" + b) || b.ends_with("/" + ref);
  if (!names_branch) return std::nullopt;
  return base->sha;
}

std::string review_label(const kelvo_api::review::ReviewTarget& target) {
  namespace r = kelvo_api::review;
  if (std::holds_alternative<r::UncommittedChanges>(target)) return "current changes";
  if (const auto* branch = std::get_if<r::BaseBranch>(&target)) return "changes against '" + branch->branch + "'";
  if (const auto* commit = std::get_if<r::Commit>(&target)) {
    std::string label = "commit " + commit->sha.substr(0, std::min<std::size_t>(7, commit->sha.size()));
    if (commit->title) label += ": " + *commit->title;
    return label;
  }
  // What remains is taken to be Custom. std::get throws on any other alternative, so a new target
  // kind needs its own branch above.
  return std::string(kelvo_base::trim(std::get<r::Custom>(target).instructions));
}

// Works in place from the outside in: an object's keys are renamed first and its members visited
// after, so "line_range" inside "code_location" is reached under "codeLocation".
void normalize(Json& value) {
  if (auto* array = value.if_array()) {
    for (auto& element : *array) normalize(element);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  static constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
      {"confidence_score", "confidenceScore"},
      {"code_location", "codeLocation"},
      {"absolute_file_path", "absoluteFilePath"},
      {"line_range", "lineRange"},
      {"overall_correctness", "overallCorrectness"},
      {"overall_explanation", "overallExplanation"},
      {"overall_confidence_score", "overallConfidenceScore"},
  };
  for (const auto& [from, to] : kRenames) {
    // With both spellings present, the new one is used and the old key stays as it is.
    if (object->contains(to)) continue;
    if (const Json* old = object->find(from)) {
      // Copied out before the removal, because old points into the object that shift_remove
      // changes.
      Json moved = *old;
      object->shift_remove(from);
      object->insert_or_assign(std::string(to), std::move(moved));
    }
  }
  normalize_priority(*object);
  for (auto& member : *object) normalize(member.second);
}

// The order of candidates matters, since the first that converts is returned: an answer that is
// pure JSON is taken whole before fences or braces inside its strings can be mistaken for blocks.
kelvo_api::review::ReviewOutput parse_review_output(std::string_view answer) {
  const std::string_view trimmed = kelvo_base::trim(answer);
  std::vector<std::string> candidates;
  candidates.emplace_back(trimmed);
  for (auto& block : fenced_blocks(trimmed)) candidates.push_back(std::move(block));
  for (auto& object : balanced_objects(trimmed)) candidates.push_back(std::move(object));
  for (const auto& candidate : candidates) {
    try {
      Json value = kelvo_base::parse_json(candidate);
      if (!value.is_object()) continue;
      normalize(value);
      return kelvo_base::from_json<kelvo_api::review::ReviewOutput>(value);
    } catch (const std::exception&) {
      // Not a review; try the next candidate.
    }
  }
  // Reached when no candidate converts. The prose is kept as the explanation; a blank answer
  // leaves it unset.
  kelvo_api::review::ReviewOutput fallback;
  if (!trimmed.empty()) fallback.overall_explanation = std::string(trimmed);
  return fallback;
}

std::string render_findings(const kelvo_api::review::ReviewOutput& output) {
  if (output.findings.empty()) return {};
  std::vector<std::string> lines;
  lines.emplace_back(output.findings.size() == 1 ? "Review comment:" : "Full review comments:");
  for (const auto& finding : output.findings) {
    lines.emplace_back();
    const auto& location = finding.code_location;
    lines.push_back("- [" + kelvo_base::to_ascii_upper(kelvo_api::review::display_text(finding.priority)) + "] " +
                    std::string(finding.display_title()) + " \u2014 " + location.absolute_file_path + ":" +
                    std::to_string(location.line_range.start) + "-" + std::to_string(location.line_range.end));
    for (const auto& line : split_lines(finding.body)) lines.push_back("  " + line);
  }
  return join(lines);
}

// Puts a blank line between the trimmed explanation and the findings. A blank explanation counts
// as none. The result is never empty, so synthetic_user_action always has text to put between its
// results tags.
std::string render_review_output_text(const kelvo_api::review::ReviewOutput& output) {
  std::vector<std::string> parts;
  if (output.overall_explanation) {
    std::string_view explanation = kelvo_base::trim(*output.overall_explanation);
    if (!explanation.empty()) parts.emplace_back(explanation);
  }
  std::string findings = render_findings(output);
  if (!findings.empty()) parts.push_back(std::move(findings));
  if (parts.empty()) return "Reviewer failed to output a response.";
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out += "\n\n" + parts[i];
  return out;
}

std::string synthetic_user_action(const kelvo_api::review::ReviewOutput& output) {
  std::vector<std::string> indented;
  for (const auto& line : split_lines(render_review_output_text(output))) {
    indented.push_back(line.empty() ? std::string() : "  " + line);
  }
  return "<user_action>\n"
         "  <context>User initiated a review task. Here's the full review output from reviewer model. User may "
         "select one or more comments to resolve.</context>\n"
         "  <action>review</action>\n"
         "  <results>\n" +
         join(indented) +
         "\n  </results>\n"
         "</user_action>";
}

// Same frame as synthetic_user_action, with "None." for the results. Change the two together so
// that both outcomes keep one shape.
std::string synthetic_user_action_interrupted() {
  return "<user_action>\n"
         "  <context>User initiated a review task, but it was interrupted. If the user asks about this, tell them to "
         "re-run `/review` and wait for it to complete.</context>\n"
         "  <action>review</action>\n"
         "  <results>\n"
         "  None.\n"
         "  </results>\n"
         "</user_action>";
}

}  // namespace kelvo_core::review
