#include "kelvo_core/tool_calls/plan_review.hpp"

#include <array>
#include <system_error>

#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_edit_core/file_limit.hpp"

namespace kelvo_core::tool_calls {

namespace fs = std::filesystem;
using kelvo_base::Json;

namespace {

const std::string* string_argument(const Json& arguments, std::string_view key) {
  const Json* value = arguments.find(key);
  return value && value->is_string() ? &value->get_string() : nullptr;
}

std::string blocked_target(const Json& arguments) {
  if (const auto* path = string_argument(arguments, "path")) return *path;
  if (const auto* patch = string_argument(arguments, "patch")) {
    for (std::string_view line : kelvo_base::split(*patch, "\n")) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      for (std::string_view header : {"*** Update File: ", "*** Add File: ", "*** Delete File: "}) {
        if (line.starts_with(header)) return std::string(kelvo_base::trim(line.substr(header.size())));
      }
    }
  }
  return "workspace";
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// The file's text before the change: empty inside when there is no file
// (or no text of it to show); nothing when a file stands there that the
// preview must not load. The preview runs on the turn's worker, before the
// tool's own checks: a FIFO would hold the worker (and the whole turn) until
// a writer came, a device would never end, and a file of gigabytes would be
// read whole although the tool itself refuses it.
std::optional<std::optional<std::string>> read_before(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
  std::optional<std::string> text;
  try {
    text = kelvo_base::read_regular_file(path, kelvo_edit_core::kMaxToolFileBytes);
  } catch (const std::exception&) {
    return std::optional<std::string>();  // unreadable: shown as before, with no text
  }
  if (!text) return std::nullopt;
  if (!kelvo_base::is_valid_utf8(*text)) return std::optional<std::string>();
  return text;
}

}  // namespace

std::optional<kelvo_api::events::workspace_events::PlanReviewCreated> plan_review_for_blocked_tool(
    std::string_view thread_id, std::string_view turn_id, const kelvo_api::tools::ToolCall& call,
    kelvo_api::tools::ToolEffect effect, kelvo_api::policy_mode::PolicyMode mode) {
  if (mode != kelvo_api::policy_mode::PolicyMode::Plan) return std::nullopt;
  if (effect != kelvo_api::tools::ToolEffect::ChangesFiles && call.name != "fs.edit" && call.name != "fs.write") {
    return std::nullopt;
  }
  const std::string title = "Review " + call.name + " before editing " + blocked_target(call.arguments);
  const auto now = kelvo_base::DateTime::now_utc();
  kelvo_api::plan_review::PlanStep step;
  step.id = call.id + "-step-1";
  step.title = title;
  step.detail = "Plan mode blocks file-changing tools until the user leaves plan mode or explicitly bypasses policy.";
  kelvo_api::plan_review::PlanReview review;
  review.id = call.id + "-plan-review";
  review.thread_id = std::string(thread_id);
  review.turn_id = std::string(turn_id);
  review.status = kelvo_api::plan_review::PlanReviewStatus::AwaitingReview;
  review.title = title;
  review.markdown = "- " + title;
  review.steps.push_back(std::move(step));
  review.created_at = now;
  review.updated_at = now;
  kelvo_api::events::workspace_events::PlanReviewCreated created;
  created.review = std::move(review);
  created.timestamp = now;
  return created;
}

std::optional<fs::path> normalize_path(const fs::path& path) {
  fs::path out;
  std::size_t depth = 0;  // components pushed after the root
  for (const auto& part : path) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      out = out.parent_path();
      --depth;
      continue;
    }
    if (part.empty()) continue;
    if (part == path.root_name() || part == path.root_directory()) {
      out /= part;
      continue;
    }
    out /= part;
    ++depth;
  }
  return out;
}

std::optional<std::string> apply_single_edit(std::string_view content, std::string_view old_text,
                                             std::string_view new_text) {
  const std::size_t at = content.find(old_text);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out(content.substr(0, at));
  out.append(new_text);
  out.append(content.substr(at + old_text.size()));
  return out;
}

namespace {

// A whole file's content (`content`, in the call's arguments), rather than
// copied once more, held in the call's tree, which is never changed and is
// shared with the call's thread item and its tool; still as its escaped
// bytes when the tree keeps it so.
kelvo_base::KeptText content_text(const kelvo_api::tools::ToolCall& call, const Json& content) {
  if (const auto* escaped = content.if_escaped_string()) return kelvo_base::KeptText(*escaped);
  constexpr std::size_t kSharedPast = 64 * 1024;
  const std::string& text = content.get_string();
  if (text.size() >= kSharedPast) {
    if (const auto& tree = call.arguments.shared()) {
      return kelvo_base::SharedText(std::shared_ptr<const std::string>(tree, &text));
    }
  }
  return kelvo_base::SharedText(text);
}

}  // namespace

std::optional<kelvo_api::events::workspace_events::FileChangePreviewReady> file_change_preview(
    const kelvo_api::tools::ToolCall& call, const std::optional<std::string>& workspace_root) {
  const std::string* path = string_argument(call.arguments, "path");
  if (!path) return std::nullopt;
  if (call.name != "edit" && call.name != "write_file" && call.name != "multi_edit") return std::nullopt;
  std::error_code ec;
  fs::path root = workspace_root ? fs::path(*workspace_root) : fs::current_path(ec);
  if (ec) return std::nullopt;
  fs::path target = fs::path(*path).is_absolute() ? fs::path(*path) : root / *path;
  auto normal_target = normalize_path(target);
  auto normal_root = normalize_path(root);
  if (!normal_target || !normal_root || !starts_with_components(*normal_target, *normal_root)) return std::nullopt;
  // A symbolic link inside the root may point outside it: never read there.
  fs::path real_root = fs::weakly_canonical(*normal_root, ec);
  if (ec) return std::nullopt;
  fs::path real_target = fs::weakly_canonical(*normal_target, ec);
  if (ec || !starts_with_components(real_target, real_root)) return std::nullopt;

  std::optional<std::optional<std::string>> read = read_before(real_target);
  if (!read) return std::nullopt;
  std::optional<std::string> before = std::move(*read);
  std::optional<kelvo_base::KeptText> after;
  if (call.name == "write_file") {
    const Json* content = call.arguments.find("content");
    if (!content || !content->is_string()) return std::nullopt;
    after = content_text(call, *content);
  } else if (call.name == "edit") {
    const auto* old_text = string_argument(call.arguments, "old_string");
    const auto* new_text = string_argument(call.arguments, "new_string");
    if (!before || !old_text || !new_text) return std::nullopt;
    after = apply_single_edit(*before, *old_text, *new_text);
  } else {
    const Json* edits = call.arguments.find("edits");
    if (!before || !edits || !edits->is_array()) return std::nullopt;
    std::string text = *before;
    for (const Json& edit : edits->get_array()) {
      const auto* old_text = string_argument(edit, "old_string");
      const auto* new_text = string_argument(edit, "new_string");
      if (!old_text || !new_text) return std::nullopt;
      auto next = apply_single_edit(text, *old_text, *new_text);
      if (!next) return std::nullopt;
      text = std::move(*next);
    }
    after = std::move(text);
  }
  if (!after) return std::nullopt;
  kelvo_api::events::workspace_events::FileChangePreviewReady preview;
  preview.thread_id = call.thread_id;
  preview.turn_id = call.turn_id;
  preview.tool_id = call.id;
  preview.tool_name = call.name;
  preview.path = *path;
  preview.change_type = before ? "modify" : "create";
  preview.before = std::move(before);
  preview.after = std::move(*after);
  preview.supports_partial = false;
  preview.timestamp = kelvo_base::DateTime::now_utc();
  return preview;
}

}  // namespace kelvo_core::tool_calls
