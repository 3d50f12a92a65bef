/*
 * Measures tool output in lines and characters and shortens what is over the caps.
 * cap_tool_output_lines cuts by lines first and then by characters, while
 * artifact_backed_tool_output builds a summary around a shorter excerpt; both use
 * truncate_middle_chars for the character cut.
 */
#include "kelvo_core/tool_calls/output_limits.hpp"

#include <cstdint>
#include <vector>

#include "kelvo_base/text.hpp"

namespace kelvo_core::tool_calls {

namespace {

// The lines of `text`, each without its line end.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. The number of lines agrees with
  // count_lines, which cap_tool_output_lines relies on when it indexes the result.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

// Byte offset of the character with index `chars`, or the end.
std::size_t byte_offset_of_char(std::string_view text, std::size_t chars) {
  // Steps over whole decoded characters, so a cut at the returned offset does not split a UTF-8
  // sequence.
  std::size_t pos = 0;
  while (chars > 0 && pos < text.size()) {
    pos += kelvo_base::decode_utf8(text, pos).length;
    --chars;
  }
  return pos;
}

}  // namespace

std::size_t count_lines(std::string_view text) noexcept {
  if (text.empty()) return 0;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // An unfinished last line counts too: "a\nb" gives 2, and "a\n" gives 1.
  return text.back() == '\n' ? lines : lines + 1;
}

bool exceeds_inline_limits(std::string_view output) noexcept {
  return count_lines(output) > kToolOutputLineCap || kelvo_base::char_count(output) > kToolOutputCharCap;
}

std::string truncate_middle_chars(std::string_view text, std::size_t budget) {
  const std::size_t n = kelvo_base::char_count(text);
  if (n <= budget) return std::string(text);
  std::string marker = "\n[tool output truncated; " + std::to_string(n - budget) + " chars omitted. ";
  marker.append(kContinuationNote).append("]\n");
  const std::size_t marker_chars = kelvo_base::char_count(marker);
  // With no room for any text beside the marker, the result is the marker alone, itself cut to the
  // budget.
  if (marker_chars >= budget) return std::string(kelvo_base::truncate_chars(marker, budget));
  const std::size_t keep = budget - marker_chars;
  const std::size_t head = keep / 2;
  // The tail takes the odd character: a keep of 5 gives a head of 2 and a tail of 3.
  const std::size_t tail = keep - head;
  std::string out(text.substr(0, byte_offset_of_char(text, head)));
  out += marker;
  out += text.substr(byte_offset_of_char(text, n - tail));
  return out;
}

std::string cap_tool_output_lines(std::string output) {
  // Taken before any cut, so the total reported below is that of the full output.
  const std::size_t total = count_lines(output);
  std::string result;
  if (total <= kToolOutputLineCap) {
    result = std::move(output);
  } else {
    const auto lines = split_lines(output);
    // In range because total is above the cap here. With 250 lines, 200 are kept and the note
    // reports 50 omitted.
    for (std::size_t i = 0; i < kToolOutputLineCap; ++i) {
      result.append(lines[i]);
      result.push_back('\n');
    }
    result += "[tool output truncated after " + std::to_string(kToolOutputLineCap) + " lines; " +
              std::to_string(total - kToolOutputLineCap) + " more lines omitted. ";
    result.append(kContinuationNote).append("]");
  }
  if (kelvo_base::char_count(result) <= kToolOutputCharCap) return result;
  std::string prefix = "Total output lines: " + std::to_string(total) + "\n\n";
  const std::size_t prefix_chars = kelvo_base::char_count(prefix);
  // The prefix counts against the cap: for 250 lines it is 25 characters long, which leaves 19,975
  // for the text.
  const std::size_t budget = prefix_chars > kToolOutputCharCap ? 0 : kToolOutputCharCap - prefix_chars;
  return prefix + truncate_middle_chars(result, budget);
}

std::string artifact_backed_tool_output(std::string_view output, std::string_view reference, std::string_view label) {
  std::string out = "Tool output was stored in a local context artifact because it exceeded inline limits.\nLabel: ";
  out.append(label);
  out += "\nTotal output lines: " + std::to_string(count_lines(output));
  out += "\nTotal output bytes: " + std::to_string(output.size()) + "\n\n";
  out.append(reference);
  out += "\n\nInline excerpt:\n";
  // Only the excerpt is bounded; the label and reference are added whole, on top of it.
  out += truncate_middle_chars(output, kArtifactExcerptChars);
  return out;
}

std::string artifact_reference(std::string_view kind, std::string_view label, std::uint64_t line_count,
                               std::uint64_t byte_count, std::string_view id) {
  std::string out = "[artifact: ";
  out.append(kind).append(" ").append(label.empty() ? std::string_view("content") : label);
  out += " lines=" + std::to_string(line_count) + " bytes=" + std::to_string(byte_count) + " id=";
  out.append(id);
  out += "]\nUse read_artifact, grep_artifact, or tail_artifact with artifact_id \"";
  out.append(id);
  out += "\" to inspect more.";
  return out;
}

}  // namespace kelvo_core::tool_calls
