#include "kelvo_app_server/workspace_files/rollback.hpp"

#include <system_error>
#include <vector>

#include "kelvo_app_server/workspace_registry.hpp"
#include "kelvo_base/change_locks.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_edit_core/file_limit.hpp"

namespace kelvo_app_server::workspace_files {
namespace {

namespace fs = std::filesystem;
using kelvo_api::plan_review::HunkDiffLineKind;
using kelvo_api::plan_review::HunkRecord;

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

bool matches_at(const std::vector<std::string>& lines, std::size_t at, const std::vector<std::string>& block) {
  if (at + block.size() > lines.size()) return false;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (lines[at + i] != block[i]) return false;
  }
  return true;
}

// Occurrences of `needle` in `text`, overlapping ones too, counted up to 2.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos && count < 2; at = text.find(needle, at + 1)) ++count;
  return count;
}

}  // namespace

std::variant<std::string, std::string> reverse_hunk_text(const std::string& content, const HunkRecord& hunk) {
  std::vector<std::string> new_side;
  std::vector<std::string> old_side;
  bool added = false;
  for (const auto& line : hunk.diff) {
    if (line.kind != HunkDiffLineKind::Removed) new_side.push_back(line.text);
    if (line.kind != HunkDiffLineKind::Added) old_side.push_back(line.text);
    if (line.kind == HunkDiffLineKind::Added) added = true;
  }
  // A diff at the recording cap may have been cut: undoing the part it shows
  // would leave the file half old, half new.
  if (!added || hunk.diff.size() >= kelvo_api::plan_review::kMaxHunkDiffLines)
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "rollback cannot infer changed text for this hunk");
  auto lines = split(content);
  std::optional<std::size_t> at;
  // The edit tools record every hunk at line 1 whatever line it changed, so
  // line 1 says nothing of where the change is: trusting it would undo
  // identical text the hunk never wrote.
  if (hunk.new_start > 1 && matches_at(lines, hunk.new_start - 1, new_side)) {
    at = hunk.new_start - 1;
  } else {
    // Lines moved since the change: only an unambiguous match is safe.
    std::size_t count = 0;
    for (std::size_t i = 0; i + new_side.size() <= lines.size(); ++i) {
      if (matches_at(lines, i, new_side)) {
        if (++count > 1) break;
        at = i;
      }
    }
    // An edit inside a line records only its part of the line: a whole line
    // equal to that part elsewhere is not the change, so the text must also
    // occur just once anywhere in the file.
    if (count != 1 || occurrences(content, join(new_side)) != 1) at.reset();
  }
  if (!at) {
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  "rollback conflict: expected changed text not found in " + hunk.path);
  }
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(*at));
  out.insert(out.end(), old_side.begin(), old_side.end());
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(*at + new_side.size()), lines.end());
  return std::variant<std::string, std::string>(std::in_place_index<0>, join(out));
}

std::optional<std::string> rollback_hunk(const fs::path& workspace, const HunkRecord& hunk) {
  const std::string escapes = "rollback path escapes workspace: " + hunk.path;
  fs::path relative(hunk.path);
  if (hunk.path.empty() || relative.is_absolute()) return escapes;
  for (const auto& part : relative) {
    if (part == "..") return escapes;
  }
  std::error_code ec;
  auto base = fs::canonical(workspace, ec);
  if (ec) return "rollback requires a configured workspace";
  auto target = fs::canonical(base / relative, ec);
  if (ec) return "read " + hunk.path + ": " + ec.message();
  // A link inside the workspace must not carry the write outside it.
  if (!path_within(target, base)) return escapes;
  // A tool editing the file now would have its edit, or this undo,
  // overwritten by whichever wrote last.
  auto held = kelvo_base::ChangeLock::acquire({target});
  std::string content;
  try {
    // A FIFO put in the file's place would block this read, and the lock,
    // for good; the edit tools never wrote a file past their own bound.
    content = kelvo_base::read_required_regular_file(target, kelvo_edit_core::kMaxToolFileBytes);
  } catch (const std::exception& e) {
    return "read " + hunk.path + ": " + e.what();
  }
  if (!kelvo_base::is_valid_utf8(content)) return "read " + hunk.path + ": stream did not contain valid UTF-8";
  auto reversed = reverse_hunk_text(content, hunk);
  if (reversed.index() == 1) return std::get<1>(reversed);
  try {
    kelvo_base::write_file_atomic(target, std::get<0>(reversed));
  } catch (const std::exception& e) {
    return "write " + hunk.path + ": " + e.what();
  }
  return std::nullopt;
}

}  // namespace kelvo_app_server::workspace_files
