/*
 * Turns the arguments of apply_patch calls into progress records, both while they stream in and
 * once when they are finished. start opens an entry per call id, delta appends to its text and
 * feeds the new part to the entry's streaming parser, and complete drops the entry and parses the
 * finished arguments afresh. The two paths read different forms: delta expects text that opens
 * with the patch's begin line, complete a JSON object with a "patch" string. Input that does not
 * parse yields no record instead of an error.
 */
#include "kelvo_core/runtime/patch_progress.hpp"

#include <utility>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_edit_core/patch.hpp"

namespace kelvo_core::runtime {

namespace {

namespace patch = kelvo_edit_core::patch;
using kelvo_api::patch_progress::PatchProgress;
using kelvo_api::patch_progress::ProposedPatchChange;

// A closing newline adds no empty last line, but blank lines inside are kept: "a\r\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> content_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a carriage return that belongs to a line ending is dropped; one at the end of an
    // unfinished last line stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Must leave before the next statement: npos + 1 wraps to 0, which would remove nothing and
    // loop forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

PatchProgress progress(std::string_view thread_id, std::string_view turn_id, std::string_view call_id,
                       std::string text, const std::vector<patch::Hunk>& hunks, bool complete) {
  PatchProgress out;
  out.thread_id = std::string(thread_id);
  out.turn_id = std::string(turn_id);
  out.tool_id = std::string(call_id);
  out.patch = std::move(text);
  out.complete = complete;
  out.changes.reserve(hunks.size());
  for (const auto& hunk : hunks) {
    ProposedPatchChange change;
    if (const auto* add = std::get_if<patch::AddFile>(&hunk)) {
      change.path = add->path;
      change.change_type = "add";
      change.new_lines = content_lines(add->contents);
    } else if (const auto* removed = std::get_if<patch::DeleteFile>(&hunk)) {
      change.path = removed->path;
      change.change_type = "delete";
    } else {
      // std::get throws for any other alternative, so a new kind of hunk needs its own branch
      // above.
      const auto& update = std::get<patch::UpdateFile>(hunk);
      change.path = update.path;
      change.change_type = "update";
      change.move_to = update.move_path;
      // The chunks of one file are joined in order and their borders are lost: chunks with 2 and 1
      // old lines give 3 old lines.
      for (const auto& chunk : update.chunks) {
        change.old_lines.insert(change.old_lines.end(), chunk.old_lines.begin(), chunk.old_lines.end());
        change.new_lines.insert(change.new_lines.end(), chunk.new_lines.begin(), chunk.new_lines.end());
      }
    }
    out.changes.push_back(std::move(change));
  }
  return out;
}

}  // namespace

struct PatchProgressTracker::Entry {
  patch::StreamingPatchParser parser;
  std::string arguments_text;
  std::optional<Clock::time_point> last_emitted;
  // Bytes of arguments_text the parser has already received; the next push starts there.
  std::size_t parsed_len = 0;
  // Once set, the entry stays in the map until complete, so later deltas are ignored and a
  // repeated start does not revive the call.
  bool stopped = false;
};

// Defaulted here and not in the header, because destroying the map's unique_ptr values needs the
// complete Entry type.
PatchProgressTracker::PatchProgressTracker() = default;
PatchProgressTracker::~PatchProgressTracker() = default;
PatchProgressTracker::PatchProgressTracker(PatchProgressTracker&&) noexcept = default;
PatchProgressTracker& PatchProgressTracker::operator=(PatchProgressTracker&&) noexcept = default;

void PatchProgressTracker::start(std::string_view call_id, std::string_view tool_name) {
  if (tool_name != "apply_patch" || entries_.contains(call_id)) return;
  entries_.emplace(std::string(call_id), std::make_unique<Entry>());
}

std::optional<PatchProgress> PatchProgressTracker::delta(std::string_view thread_id, std::string_view turn_id,
                                                         std::string_view call_id, std::string_view delta,
                                                         Clock::time_point now) {
  auto found = entries_.find(call_id);
  if (found == entries_.end() || found->second->stopped) return std::nullopt;
  Entry& entry = *found->second;
  entry.arguments_text.append(delta);
  // Exactly 16 MiB still passes. Giving up also ends the appending, so the text outgrows the limit
  // by at most one delta.
  if (entry.arguments_text.size() > kMaxArgumentBytes) {
    entry.stopped = true;
    return std::nullopt;
  }
  const std::string_view text = entry.arguments_text;
  if (text.empty()) return std::nullopt;
  const auto line_end = text.find('\n');
  // Until the first line is complete, text only collects and parsed_len stays 0, so the parser
  // later gets the begin line as well.
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view first = text.substr(0, line_end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (kelvo_base::trim(first) != "*** Begin Patch") return std::nullopt;

  std::vector<patch::Hunk> hunks;
  try {
    hunks = entry.parser.push_delta(text.substr(entry.parsed_len));
  } catch (const std::exception&) {
    entry.stopped = true;
    return std::nullopt;
  }
  // Advanced before the returns below: text whose record is held back has still been parsed and
  // must not be fed twice.
  entry.parsed_len = text.size();
  if (entry.parser.environment_id() || hunks.empty()) return std::nullopt;
  // After a record at 0 ms, deltas at 100 and 200 ms are parsed but give none, and one at 250 ms
  // does. Nothing is lost, since a record carries the whole text so far.
  if (entry.last_emitted && now - *entry.last_emitted < kThrottle) return std::nullopt;
  entry.last_emitted = now;
  return progress(thread_id, turn_id, call_id, entry.arguments_text, hunks, false);
}

std::optional<PatchProgress> PatchProgressTracker::complete(std::string_view thread_id, std::string_view turn_id,
                                                            std::string_view call_id, std::string_view tool_name,
                                                            std::string_view arguments) {
  // Done before any check, so the entry goes even when the arguments turn out unreadable. A call
  // that was never started can still get its final record.
  if (auto found = entries_.find(call_id); found != entries_.end()) entries_.erase(found);
  if (tool_name != "apply_patch") return std::nullopt;
  std::string text;
  try {
    const kelvo_base::Json parsed = kelvo_base::parse_json(arguments);
    const auto* member = parsed.is_object() ? parsed.find("patch") : nullptr;
    const auto value = member == nullptr ? std::nullopt : member->as_str();
    if (!value) return std::nullopt;
    // Copied out because parsed ends with this block.
    text = std::string(*value);
  } catch (const std::exception&) {
    // Unreadable arguments show no progress; the call itself reports them.
    return std::nullopt;
  }
  patch::ParsedPatch parsed;
  try {
    parsed = patch::parse_patch(text);
  } catch (const std::exception&) {
    // Likewise a patch that does not parse: the call reports why.
    return std::nullopt;
  }
  if (parsed.environment_id) return std::nullopt;
  return progress(thread_id, turn_id, call_id, std::move(text), parsed.hunks, true);
}

}  // namespace kelvo_core::runtime
