/*
 * Turns a list of file changes into what is shown afterwards: a summary text, capped line previews
 * and, where the old state can be rebuilt, a patch that undoes the change. PatchOutcome::finish
 * stores the changes with their summary, and hunks_with_max_diff_lines later walks them, taking
 * preview lines from diff_preview and undo text from reverse_patch. diff_preview peels off equal
 * lines at both ends and gives only the middle to myers, whose operations it then replays to
 * number the lines.
 */
#include <algorithm>

#include "kelvo_edit_core/patch.hpp"

namespace kelvo_edit_core::patch {

using hunks::HunkDiffLine;
using hunks::HunkDiffLineKind;

// Carries an outcome next to the message, so that a handler can still read the changes recorded in
// it.
PatchFailure::PatchFailure(std::string message, PatchOutcome partial)
    : kelvo_base::Error(std::move(message)), partial_(std::move(partial)) {}

// Goes through the list once per kind, so additions come first, then modifications, then
// deletions, each group in list order. Changes M b, A a give "A a" before "M b"; an empty list
// leaves the heading alone.
std::string patch_summary(const std::vector<PatchFileChange>& changes) {
  std::string out = "Success. Updated the following files:\n";
  for (char kind : {'A', 'M', 'D'}) {
    for (const auto& c : changes) {
      if (c.kind != kind) continue;
      out += kind;
      out += ' ';
      out += c.path;
      out += '\n';
    }
  }
  return out;
}

PatchOutcome PatchOutcome::finish(std::vector<PatchFileChange> changes, bool exact) {
  PatchOutcome outcome;
  // Must run before the next line, which moves the changes away.
  outcome.summary = patch_summary(changes);
  outcome.changes = std::move(changes);
  outcome.exact = exact;
  return outcome;
}

// An unterminated last line counts too: "a\nb" and "a\nb\n" both give 2, and empty text gives 0.
std::size_t line_count(std::string_view text) {
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

namespace {

// Lines with their terminators, so that a lost final LF counts as a change.
std::vector<std::string_view> lines_with_ends(std::string_view text) {
  // The entries are views into text, so the caller's buffer has to outlive them. "a\nb" gives
  // "a\n" and "b".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// LF goes before CR, because in "x\r\n" the CR is only at the end once the LF is gone.
std::string preview_text(std::string_view line) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

enum class Op { Equal, Delete, Insert };

// Beyond this many differing lines the trail Myers keeps (quadratic in it)
// would outgrow any preview; such a change is shown as removed, then added.
constexpr long kMaxEditDistance = 1024;

// Myers' O(ND) line diff of a against b, as a list of operations.
std::vector<Op> myers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // The two inputs are never both empty here, since diff_preview returns early for equal texts;
  // the read of at(1) at step 0 relies on that.
  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  const long max = n + m;
  std::vector<long> v(static_cast<std::size_t>(2 * max + 2), 0);
  // trace[d] keeps v[-d..d] as it stood before step d: enough to walk back.
  std::vector<std::vector<long>> trace;
  // Diagonal k is x - y and may be negative, so it is shifted by max + 1 to give a valid index.
  auto at = [&](long k) -> long& { return v[static_cast<std::size_t>(k + max + 1)]; };
  long found_d = 0;
  for (long d = 0; d <= max; ++d) {
    // The fallback is still a complete edit script: it consumes each line of a and then each line
    // of b, so the replay in diff_preview stays in step.
    if (d > kMaxEditDistance) {
      std::vector<Op> ops(a.size(), Op::Delete);
      ops.insert(ops.end(), b.size(), Op::Insert);
      return ops;
    }
    trace.emplace_back(v.begin() + (max + 1 - d), v.begin() + (max + 1 + d) + 1);
    bool done = false;
    for (long k = -d; k <= d; k += 2) {
      // Reaching k from k + 1 keeps x and inserts a line of b; reaching it from k - 1 advances x
      // and deletes a line of a. A tie goes to the deletion.
      long x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      long y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      at(k) = x;
      if (x >= n && y >= m) {
        done = true;
        break;
      }
    }
    if (done) {
      found_d = d;
      break;
    }
  }
  std::vector<Op> ops;
  long x = n;
  long y = m;
  for (long d = found_d; d > 0; --d) {
    const std::vector<long>& pv = trace[static_cast<std::size_t>(d)];
    auto pat = [&](long k) { return pv[static_cast<std::size_t>(k + d)]; };
    long k = x - y;
    // Has to repeat the choice of the forward pass, ties included, or the walk would leave the
    // path that was found. For one line x against one line y the path ends at d 2 and reads
    // Delete, Insert.
    long prev_k = (k == -d || (k != d && pat(k - 1) < pat(k + 1))) ? k + 1 : k - 1;
    long prev_x = pat(prev_k);
    long prev_y = prev_x - prev_k;
    // Undoes the run of equal lines that followed the edit; what is left between here and the
    // previous point is exactly one insertion or deletion.
    while (x > prev_x && y > prev_y) {
      ops.push_back(Op::Equal);
      --x;
      --y;
    }
    ops.push_back(x == prev_x ? Op::Insert : Op::Delete);
    x = prev_x;
    y = prev_y;
  }
  while (x > 0 && y > 0) {
    ops.push_back(Op::Equal);
    --x;
    --y;
  }
  // The walk went from the end to the start, so the operations are put back in reading order.
  std::reverse(ops.begin(), ops.end());
  return ops;
}

// Numbers the lines on the one side that exists, without context. CRLF, a lone CR and a lone LF
// each end one line, so "a\r\nb" gives a as 1 and b as 2.
std::vector<HunkDiffLine> single_side_preview(std::string_view text, std::size_t max, HunkDiffLineKind kind) {
  std::vector<HunkDiffLine> out;
  std::size_t start = 0;
  std::uint32_t number = 0;
  while (start < text.size() && out.size() < max) {
    std::size_t end = text.find_first_of("\r\n", start);
    std::size_t next;
    if (end == std::string_view::npos) {
      end = text.size();
      next = end;
    } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
      next = end + 2;
    } else {
      next = end + 1;
    }
    ++number;
    HunkDiffLine line{kind, preview_text(text.substr(start, end - start)), std::nullopt, std::nullopt};
    if (kind == HunkDiffLineKind::Added) {
      line.new_line = number;
    } else {
      line.old_line = number;
    }
    out.push_back(std::move(line));
    start = next;
  }
  return out;
}

// No state means the file did not exist, so restoring it is a deletion; an empty state is an
// existing empty file and gets an Add header with no lines. The text must be empty or end in LF,
// or the next header would join its last line.
void restore(std::string& out, const std::string& path, const std::optional<std::string>& state) {
  if (!state) {
    out += "*** Delete File: " + path + "\n";
    return;
  }
  out += "*** Add File: " + path + "\n";
  std::size_t start = 0;
  while (start < state->size()) {
    std::size_t lf = state->find('\n', start);
    std::size_t end = lf == std::string::npos ? state->size() : lf + 1;
    out += '+';
    out.append(*state, start, end - start);
    start = end;
  }
}

// The patch parser ends each added line with LF and drops a CR before it, so text with a CR or
// without a final LF would not come back unchanged. A missing file passes, as it needs only a
// Delete header.
bool reversible_state(const std::optional<std::string>& text) {
  return !text || (text->find('\r') == std::string::npos && (text->empty() || text->back() == '\n'));
}

}  // namespace

std::vector<HunkDiffLine> diff_preview(std::string_view old_text, std::string_view new_text, std::size_t max) {
  if (max == 0 || old_text == new_text) return {};
  if (old_text.empty()) return single_side_preview(new_text, max, HunkDiffLineKind::Added);
  if (new_text.empty()) return single_side_preview(old_text, max, HunkDiffLineKind::Removed);
  auto a = lines_with_ends(old_text);
  auto b = lines_with_ends(new_text);
  // Common ends are matched directly; only the middle goes through Myers.
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  // Bounded by what the prefix left over, so no line is matched twice: for x against x, x the
  // prefix takes 1 and the suffix stays 0.
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  std::vector<std::string_view> mid_a(a.begin() + static_cast<long>(prefix), a.end() - static_cast<long>(suffix));
  std::vector<std::string_view> mid_b(b.begin() + static_cast<long>(prefix), b.end() - static_cast<long>(suffix));
  std::vector<Op> ops(prefix, Op::Equal);
  std::vector<Op> middle = myers(mid_a, mid_b);
  ops.insert(ops.end(), middle.begin(), middle.end());
  ops.insert(ops.end(), suffix, Op::Equal);
  std::vector<HunkDiffLine> out;
  std::uint32_t old_no = 0;
  std::uint32_t new_no = 0;
  // Equal lines advance both counters even when they are not shown, which keeps later numbers
  // right. With c changed to x in a, b, c, d the result is b as context 2/2, removed c 3, added x
  // 3 and d as context 4/4.
  for (std::size_t i = 0; i < ops.size() && out.size() < max; ++i) {
    Op op = ops[i];
    if (op == Op::Equal) {
      ++old_no;
      ++new_no;
      // One unchanged line of context on each side of a change.
      bool near = (i > 0 && ops[i - 1] != Op::Equal) || (i + 1 < ops.size() && ops[i + 1] != Op::Equal);
      if (near) {
        out.push_back(HunkDiffLine{HunkDiffLineKind::Context, preview_text(a[old_no - 1]), old_no, new_no});
      }
    } else if (op == Op::Delete) {
      ++old_no;
      out.push_back(HunkDiffLine{HunkDiffLineKind::Removed, preview_text(a[old_no - 1]), old_no, std::nullopt});
    } else {
      ++new_no;
      out.push_back(HunkDiffLine{HunkDiffLineKind::Added, preview_text(b[new_no - 1]), std::nullopt, new_no});
    }
  }
  return out;
}

std::string PatchFileChange::reverse_patch() const {
  std::string out = "*** Begin Patch\n";
  // After a move, old_content belongs to the source path, while the target gets back what it held
  // before. Moving a to b where b did not exist yields Add a, then Delete b.
  if (!move_from) {
    restore(out, path, old_content);
  } else {
    restore(out, *move_from, old_content);
    restore(out, path, overwritten_move_content);
  }
  out += "*** End Patch\n";
  return out;
}

std::vector<hunks::EditHunk> PatchOutcome::hunks_with_max_diff_lines(std::size_t max_diff_lines) const {
  std::vector<hunks::EditHunk> out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const PatchFileChange& change = changes[i];
    std::string old_text = change.old_content.value_or("");
    std::string new_text = change.new_content.value_or("");
    hunks::EditHunk hunk;
    hunk.id = "hunk-" + std::to_string(i + 1);
    hunk.path = change.path;
    hunk.lines = diff_preview(old_text, new_text, max_diff_lines);
    hunk.old_start = 1;
    hunk.new_start = 1;
    // Counts describe the whole texts and not the preview, which may have been cut at
    // max_diff_lines.
    hunk.old_lines = static_cast<std::uint32_t>(line_count(old_text));
    hunk.new_lines = static_cast<std::uint32_t>(line_count(new_text));
    // The undo text is left unset unless each state it would restore survives a round trip through
    // the patch format.
    if (exact && reversible_state(change.old_content) && reversible_state(change.overwritten_move_content)) {
      hunk.reverse_patch = change.reverse_patch();
    }
    out.push_back(std::move(hunk));
  }
  return out;
}

}  // namespace kelvo_edit_core::patch
