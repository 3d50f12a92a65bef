/*
 * Fetches a browser task's status document and turns it into one block of plain text. A coroutine
 * sends the request and hands the document on as raw JSON; rendering is a separate, synchronous
 * pass over it. Small readers follow key paths through the document and answer with a fallback or
 * nothing when a step is absent or of another type, so the renderer has no error path of its own.
 * The pointers they return lead into the document, which must outlive them.
 */
#include "kelvo_tui/app/panels/pagewick.hpp"

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/pagewick.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/requests.hpp"

namespace kelvo_tui::app::pagewick {

namespace {

using kelvo_base::Json;

// Stops at the first step that is not an object or lacks the key. An empty key list gives back
// `value` itself.
const Json* member_at(const Json& value, const std::vector<std::string_view>& keys) {
  const Json* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Server text on one line, without controls, cut to `n` characters.
std::string cut(std::string_view text, std::size_t n) { return frame::truncate(frame::display_safe(text), n); }

std::string text_at(const Json& value, const std::vector<std::string_view>& keys, std::string_view fallback) {
  const Json* found = member_at(value, keys);
  return found != nullptr && found->is_string() ? found->get_string() : std::string(fallback);
}

// Only a JSON integer counts: the string "3" reads as no number, and callers choose their own
// default.
std::optional<std::uint64_t> count_at(const Json& value, const std::vector<std::string_view>& keys) {
  const Json* found = member_at(value, keys);
  if (found == nullptr || !found->is_integer()) return std::nullopt;
  return found->as_u64();
}

// Pads to at least three digits: 7 becomes run_007, while 1234 stays run_1234.
std::string run_name(std::uint64_t id) {
  std::string digits = std::to_string(id);
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  return "run_" + digits;
}

}  // namespace

kelvo_base::Task<Json> pagewick_artifacts(std::shared_ptr<kelvo_app_client::AppClient> client,
                                          std::string workspace) {
  kelvo_protocol::PagewickWorkspaceParams params{std::move(workspace), std::nullopt};
  auto sending = client->send_request(make_request("pagewick/artifacts", kelvo_base::to_json(params)));
  kelvo_protocol::JsonRpcResponse response = co_await std::move(sending);
  Json result = take_result(std::move(response));
  // The only check of the reply's shape here; what lies inside "workspace" is left to the readers
  // when the text is drawn.
  if (!result.is_object() || result.find("workspace") == nullptr) {
    throw kelvo_base::Error("expected struct PagewickArtifactsResult with key `workspace`");
  }
  co_return std::move(*result.find("workspace"));
}

const Json* latest_run(const Json& status) {
  const std::optional<std::uint64_t> latest = count_at(status, {"latestRun"});
  // Without this return, a run lacking "runId" would match a missing "latestRun", because two
  // empty optionals compare equal.
  if (!latest) return nullptr;
  const Json* runs = member_at(status, {"runs"});
  if (runs == nullptr || !runs->is_array()) return nullptr;
  for (const Json& run : runs->get_array()) {
    if (count_at(run, {"runId"}) == latest) return &run;
  }
  return nullptr;
}

const kelvo_base::JsonArray* lines_at(const Json& value, const std::vector<std::string_view>& keys) {
  const Json* found = member_at(value, keys);
  return found != nullptr ? found->if_array() : nullptr;
}

std::string render_string_lines(const kelvo_base::JsonArray& items) {
  std::string text;
  // A flag, not a test for empty `text`: when the first item is an empty string, the second still
  // gets its line break.
  bool first = true;
  for (const Json& item : items) {
    if (!item.is_string()) continue;
    if (!first) text += '\n';
    first = false;
    text += cut(item.get_string(), 140);
  }
  return text;
}

std::string render_pagewick_progress(const Json& status) {
  std::vector<std::string> lines;
  lines.push_back("Pagewick " + cut(text_at(status, {"manifest", "taskId"}, "-"), 200) + " (" +
                  cut(text_at(status, {"manifest", "mode"}, "-"), 200) + ")");
  lines.push_back("workspace: " + cut(text_at(status, {"root"}, "-"), 96));
  lines.push_back("state: " + cut(text_at(status, {"manifest", "verificationState"}, "pending"), 200));
  lines.push_back("critical points: " + std::to_string(count_at(status, {"plan", "checkedCount"}).value_or(0)) + "/" +
                  std::to_string(count_at(status, {"plan", "totalCount"}).value_or(0)));
  if (const kelvo_base::JsonArray* points = lines_at(status, {"plan", "criticalPoints"})) {
    for (const Json& point : *points) {
      if (!point.is_object()) continue;
      const Json* checked = point.find("checked");
      const bool mark = checked != nullptr && checked->is_bool() && checked->get_bool();
      lines.push_back(std::string("- [") + (mark ? "x" : " ") + "] " + cut(text_at(point, {"text"}, ""), 100));
    }
  }
  if (const Json* run = latest_run(status)) {
    // A run is only found by a "runId" that was read as a number, so the 0 is never shown.
    lines.push_back("latest run: " + run_name(count_at(*run, {"runId"}).value_or(0)));
    const kelvo_base::JsonArray* shots = lines_at(*run, {"screenshots"});
    // Counts every array entry, while the list below shows at most five strings: with seven
    // strings this says 7 and five lines follow.
    lines.push_back("screenshots: " + std::to_string(shots != nullptr ? shots->size() : 0));
    if (shots != nullptr) {
      std::size_t shown = 0;
      for (const Json& shot : *shots) {
        if (shown == 5) break;
        if (!shot.is_string()) continue;
        lines.push_back("- screenshot " + cut(shot.get_string(), 100));
        ++shown;
      }
    }
    lines.push_back("final datum: " + cut(text_at(*run, {"log", "finalDatum"}, "missing"), 120));
    if (const kelvo_base::JsonArray* tail = lines_at(*run, {"logTail"})) {
      lines.push_back("log tail:");
      // One entry that may hold several lines; the join below puts breaks only between entries, so
      // the text stays in order.
      lines.push_back(render_string_lines(*tail));
    }
  } else {
    lines.push_back("latest run: none");
  }
  if (const kelvo_base::JsonArray* errors = lines_at(status, {"validationErrors"})) {
    std::string text = render_string_lines(*errors);
    // An empty array, or one without strings, renders to nothing and gets no heading.
    if (!kelvo_base::trim(text).empty()) {
      lines.push_back("validation:");
      lines.push_back(std::move(text));
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace kelvo_tui::app::pagewick
