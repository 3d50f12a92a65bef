/*
 * Turns review findings into the JSON payload of a GitHub review. build_review_payload() picks the
 * findings, makes each path relative to the repository root and looks for a diff hunk that holds
 * the finding's last line. Findings with such a hunk become inline comments; those without one are
 * listed in the summary text and recorded as skipped together with the reason. Findings under the
 * minimum priority are recorded as skipped but left out of the summary. The code keeps no state
 * between calls and does no input or output.
 */
#include "kelvo_ext_github_review/map.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "kelvo_base/text.hpp"

namespace kelvo_ext_github_review {

namespace review = kelvo_api::review;
using kelvo_base::Json;
using kelvo_base::JsonObject;

namespace {

constexpr std::size_t kMaxBodyChars = 60000;

std::string priority_label(review::ReviewPriority priority) {
  return kelvo_base::to_ascii_upper(review::display_text(priority));
}

std::string two_decimals(float value) {
  // Large enough for any float: the biggest has 39 digits before the point, which with sign,
  // point, two decimals and the terminator makes 44 bytes.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(value));
  return buffer;
}

// Path components as the file system reads them: empty pieces (repeated or
// trailing slashes) and "." are no components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view part : kelvo_base::split(path, "/")) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so the end pointer is
  // compared as well; "12a" would otherwise pass as 12. Values above 32 bits are reported through
  // ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<HunkSpan> hunks_of(std::string_view patch) {
  std::vector<HunkSpan> spans;
  for (std::string_view line : kelvo_base::split(patch, "\n")) {
    // Patches of files with Windows line ends may leave a carriage return on the line.
    if (line.ends_with("\r")) line.remove_suffix(1);
    if (std::optional<HunkSpan> span = parse_hunk_header(line)) spans.push_back(*span);
  }
  return spans;
}

// Two spaces after each line break keep a body of several lines inside its Markdown list item in
// the summary.
std::string indented(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

std::string comment_body(const review::ReviewFinding& finding) {
  std::string body = "**[" + priority_label(finding.priority) + "] " + std::string(finding.display_title()) + "**\n\n" +
                     std::string(kelvo_base::trim(finding.body)) + "\n\n_";
  if (finding.confidence_score) body += "confidence " + two_decimals(*finding.confidence_score) + " \u00b7 ";
  body += "reported by Kelvo_";
  return truncate_review_text(body);
}

// A finding that gets no inline comment. The pointer refers into the findings of the ReviewOutput
// being mapped, so an entry must not outlive it.
struct Outside {
  const review::ReviewFinding* finding;
  std::string path;
  std::string reason;
};

std::string summary_body(const review::ReviewOutput& output, const std::vector<Outside>& outside) {
  std::string body = "## Kelvo review\n";
  if (output.overall_explanation) {
    std::string_view explanation = kelvo_base::trim(*output.overall_explanation);
    if (!explanation.empty()) body += "\n" + std::string(explanation) + "\n";
  }
  std::vector<std::string> parts;
  if (output.overall_correctness) {
    std::string_view correctness = kelvo_base::trim(*output.overall_correctness);
    if (!correctness.empty()) parts.push_back("**Correctness:** " + std::string(correctness));
  }
  if (output.overall_confidence_score) {
    parts.push_back("**Confidence:** " + two_decimals(*output.overall_confidence_score));
  }
  if (!parts.empty()) body += "\n" + kelvo_base::join(parts, "  \u2022  ") + "\n";
  if (!outside.empty()) {
    body += "\n### Findings outside this diff\n\n";
    for (const Outside& entry : outside) {
      const review::ReviewFinding& f = *entry.finding;
      body += "- **[" + priority_label(f.priority) + "] " + std::string(f.display_title()) + "** \u2014 `" +
              entry.path + ":" + std::to_string(f.code_location.line_range.start) + "-" +
              std::to_string(f.code_location.line_range.end) + "` (" + entry.reason + ")\n\n  " +
              indented(kelvo_base::trim(f.body)) + "\n";
    }
  }
  return truncate_review_text(body);
}

}  // namespace

// Compares whole components, not characters: with root "/work/app", "/work/app/src/a.cpp" gives
// "src/a.cpp" while "/work/apple/a.cpp" gives none. A path that is already relative is taken as
// relative to the root and merely tidied, so "./src//a.cpp" also gives "src/a.cpp".
std::optional<std::string> relative_path(std::string_view path, std::string_view root) {
  std::vector<std::string_view> parts = components(path);
  if (path.starts_with("/")) {
    std::vector<std::string_view> root_parts = components(root);
    // A root that is not absolute can never be the front of an absolute path.
    if (!root.starts_with("/") || root_parts.size() > parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      return std::nullopt;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()));
  }
  std::vector<std::string_view> kept;
  for (std::string_view part : parts) {
    // ".." is refused, not resolved, since it could lead out of the repository. Invalid UTF-8 is
    // refused as well, because the result goes into JSON.
    if (part == ".." || !kelvo_base::is_valid_utf8(part)) return std::nullopt;
    kept.push_back(part);
  }
  // Happens when the path is the root itself, which names no file.
  if (kept.empty()) return std::nullopt;
  return kelvo_base::join(kept, "/");
}

std::string truncate_review_text(std::string_view text) {
  if (kelvo_base::char_count(text) <= kMaxBodyChars) return std::string(text);
  // One character is set aside for the ellipsis, so a shortened text has exactly 60000 characters.
  return std::string(kelvo_base::truncate_chars(text, kMaxBodyChars - 1)) + "\u2026";
}

std::optional<HunkSpan> parse_hunk_header(std::string_view line) {
  if (!line.starts_with("@@")) return std::nullopt;
  std::size_t close = line.find("@@", 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view ranges = line.substr(2, close - 2);
  std::optional<std::string_view> plus;
  std::size_t pos = 0;
  while (pos < ranges.size()) {
    while (pos < ranges.size() && kelvo_base::is_whitespace(static_cast<unsigned char>(ranges[pos]))) ++pos;
    std::size_t start = pos;
    while (pos < ranges.size() && !kelvo_base::is_whitespace(static_cast<unsigned char>(ranges[pos]))) ++pos;
    std::string_view piece = ranges.substr(start, pos - start);
    if (piece.starts_with("+")) {
      plus = piece.substr(1);
      break;
    }
  }
  if (!plus) return std::nullopt;
  std::size_t comma = plus->find(',');
  // Without a count the hunk covers one line, so "+7" gives 7 to 7.
  if (comma == std::string_view::npos) {
    std::optional<std::uint32_t> start = parse_u32(*plus);
    if (!start) return std::nullopt;
    return HunkSpan{*start, *start};
  }
  std::optional<std::uint32_t> start = parse_u32(plus->substr(0, comma));
  std::optional<std::uint32_t> count = parse_u32(plus->substr(comma + 1));
  // A count of zero means that the hunk has no lines on the new side, as in "+0,0" for a deleted
  // file, and so nothing to comment on. Ruling zero out also keeps the subtraction below from
  // going under the start.
  if (!start || !count || *start == 0 || *count == 0) return std::nullopt;
  // Added up in 64 bits so that a sum too large for 32 bits is noticed instead of wrapping to a
  // small line number.
  std::uint64_t end = static_cast<std::uint64_t>(*start) + *count - 1;
  if (end > UINT32_MAX) return std::nullopt;
  return HunkSpan{*start, static_cast<std::uint32_t>(end)};
}

ReviewPayload build_review_payload(const review::ReviewOutput& output,
                                   const std::optional<std::vector<std::uint64_t>>& selected, std::string_view head_sha,
                                   std::string_view repo_root, const std::vector<PullRequestFile>& files,
                                   std::string_view event, review::ReviewPriority min_priority) {
  std::vector<std::size_t> taken;
  if (selected) {
    for (std::uint64_t index : *selected) {
      // Indexes past the end are dropped without a record. The order of the selection is kept, and
      // an index given twice is taken twice.
      if (index < output.findings.size()) taken.push_back(static_cast<std::size_t>(index));
    }
  } else {
    for (std::size_t i = 0; i < output.findings.size(); ++i) taken.push_back(i);
  }

  ReviewPayload result;
  kelvo_base::JsonArray comments;
  std::vector<Outside> outside;
  for (std::size_t i : taken) {
    const review::ReviewFinding& finding = output.findings[i];
    // A larger enum value means a less urgent finding, so this passes over whatever ranks below
    // the minimum; a finding equal to the minimum stays in.
    if (static_cast<int>(finding.priority) > static_cast<int>(min_priority)) {
      result.skipped.push_back({i, "priority " + priority_label(finding.priority) +
                                       " is below the configured minimum " + priority_label(min_priority)});
      continue;
    }
    const std::string& path = finding.code_location.absolute_file_path;
    const review::ReviewLineRange& range = finding.code_location.line_range;
    std::optional<std::string> relative = relative_path(path, repo_root);
    // A comment is anchored at its last line. Taking the maximum here and the minimum further down
    // makes a reversed range such as 14 to 11 work like 11 to 14.
    std::uint32_t line = std::max(range.start, range.end);
    std::string reason;
    std::optional<HunkSpan> hunk;
    if (!relative) {
      reason = path + " is outside the repository at " + std::string(repo_root);
    } else if (line == 0) {
      reason = *relative + " has no usable line number";
    } else {
      auto file =
          std::find_if(files.begin(), files.end(), [&](const PullRequestFile& f) { return f.filename == *relative; });
      if (file == files.end()) {
        reason = *relative + " is not part of the pull request diff";
      } else if (!file->patch) {
        reason = *relative + " has no diff hunks (" + file->status.value_or("binary or too large") + ")";
      } else {
        for (const HunkSpan& span : hunks_of(*file->patch)) {
          if (span.start <= line && line <= span.end) {
            hunk = span;
            break;
          }
        }
        if (!hunk) reason = *relative + ":" + std::to_string(line) + " is outside the pull request diff hunks";
      }
    }
    if (!hunk) {
      // The reason is copied here and moved in the next statement, so the two must stay in this
      // order.
      result.skipped.push_back({i, reason});
      outside.push_back({&finding, relative.value_or(path), std::move(reason)});
      continue;
    }
    JsonObject comment;
    comment.push_back_new("path", *relative);
    comment.push_back_new("side", "RIGHT");
    comment.push_back_new("line", line);
    comment.push_back_new("body", comment_body(finding));
    std::uint32_t first = std::min(range.start, range.end);
    if (first < line && first >= hunk->start) {
      comment.push_back_new("start_line", first);
      comment.push_back_new("start_side", "RIGHT");
    }
    comments.emplace_back(std::move(comment));
  }

  // Counted before the array is moved into the payload below.
  result.inline_comments = comments.size();
  JsonObject payload;
  payload.push_back_new("commit_id", std::string(head_sha));
  payload.push_back_new("event", std::string(event));
  // Built after the loop because it lists the findings gathered in `outside`.
  payload.push_back_new("body", summary_body(output, outside));
  payload.push_back_new("comments", std::move(comments));
  result.payload = std::move(payload);
  return result;
}

}  // namespace kelvo_ext_github_review
