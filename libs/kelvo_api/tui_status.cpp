/*
 * Builds the eight built-in status segments, each pairing an id, a priority and a least width with
 * a render function. A render reads only the StatusContext it is handed and returns text, an
 * optional description and a tone, so no state is shared between calls. The context's texts are
 * borrowed views, which is why each render copies what it returns into strings of its own.
 */
#include "kelvo_api/tui_status.hpp"

#include <utility>

#include "kelvo_api/thread.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::tui_status {

namespace {

StatusSegment segment(std::string id, std::uint32_t priority, std::uint16_t min_width, StatusRender render) {
  return StatusSegment{std::move(id), priority, min_width, std::make_shared<const StatusRender>(std::move(render))};
}

// `none` is used only when the value is absent: a null model gives "model:-", while a present but
// empty one gives a bare "model:".
std::string with_prefix(std::string_view prefix, std::optional<std::string_view> value, std::string_view none) {
  std::string out(prefix);
  out += value ? *value : none;
  return out;
}

// Thread ids are usually long UUIDs: eight bytes identify one well enough,
// but a cut inside a character would show garbage, so such ids stay whole.
std::string_view short_thread_id(std::string_view id) {
  // A 36-byte UUID is cut to its first 8 bytes; an id of 8 bytes or fewer comes back whole. The
  // result is a view into `id`, so the caller copies it.
  constexpr std::size_t kShort = 8;
  if (id.size() > kShort && kelvo_base::is_char_boundary(id, kShort)) return id.substr(0, kShort);
  return id;
}

// The version-control line wins only when a provider is named as well; otherwise the git branch is
// used, which may itself be null and then shows as "-".
std::optional<std::string_view> line_name(const StatusContext& ctx) {
  if (ctx.vcs_provider_name && ctx.vcs_active_line) return ctx.vcs_active_line;
  return ctx.git_branch;
}

StatusSegmentOutput render_mode(const StatusContext& ctx) {
  return {"mode:" + std::string(kelvo_base::enum_name(ctx.mode)), "Active policy mode", 2};
}

StatusSegmentOutput render_model(const StatusContext& ctx) {
  return {with_prefix("model:", ctx.model, "-"), "Active model", 0};
}

StatusSegmentOutput render_profile(const StatusContext& ctx) {
  if (ctx.profile_description) {
    return {with_prefix("profile:", ctx.profile, "-"), std::string(*ctx.profile_description), 3};
  }
  return {with_prefix("profile:", ctx.profile, "-"), "Active model harness profile", 1};
}

StatusSegmentOutput render_thread(const StatusContext& ctx) {
  std::optional<std::string> title;
  if (ctx.thread_title) title = std::string(*ctx.thread_title);
  return {"thread:" + std::string(short_thread_id(ctx.thread_id)), std::move(title), 1};
}

StatusSegmentOutput render_branch(const StatusContext& ctx) {
  std::string description = ctx.vcs_provider_name ? std::string(*ctx.vcs_provider_name) + " provider"
                                                  : std::string("Best-effort git branch");
  return {with_prefix("line:", line_name(ctx), "-"), std::move(description), 1};
}

// Unknown usage shows "tok:-", distinct from a known total of zero, "tok:0".
StatusSegmentOutput render_usage(const StatusContext& ctx) {
  if (!ctx.usage) return {"tok:-", "Thread token usage", 1};
  // Saturating: a corrupt or huge total must not wrap to a small number.
  const std::uint64_t total = kelvo_base::saturating_add(ctx.usage->prompt_tokens, ctx.usage->completion_tokens);
  return {"tok:" + std::to_string(total), "Thread token usage", 1};
}

StatusSegmentOutput render_mcp(const StatusContext& ctx) {
  return {"mcp:" + std::to_string(ctx.mcp_server_count), "Configured MCP servers", 1};
}

// The name alone decides between local and bound. State "ready" with provider "ssh" gives the
// description "ready via ssh" in tone 2; state "failed" gives tone 4.
StatusSegmentOutput render_runner(const StatusContext& ctx) {
  if (!ctx.runner_name) return {"runner:local", "Local filesystem and process execution", 1};
  const std::string_view state = ctx.runner_state.value_or("");
  std::string description(state);
  description += " via ";
  description += ctx.runner_provider.value_or("");
  return {"runner:" + std::string(*ctx.runner_name), std::move(description),
          static_cast<std::uint8_t>(state == "failed" ? 4 : 2)};
}

}  // namespace

std::vector<StatusSegment> built_in_status_segments() {
  std::vector<StatusSegment> out;
  out.reserve(8);
  // Priorities fall from 100 to 45 in the order of insertion, so sorting by descending priority
  // keeps this order.
  out.push_back(segment("mode", 100, 8, render_mode));
  out.push_back(segment("model", 90, 8, render_model));
  out.push_back(segment("profile", 85, 8, render_profile));
  out.push_back(segment("thread", 80, 8, render_thread));
  out.push_back(segment("branch", 70, 8, render_branch));
  out.push_back(segment("usage", 60, 8, render_usage));
  out.push_back(segment("mcp", 50, 6, render_mcp));
  out.push_back(segment("runner", 45, 8, render_runner));
  return out;
}

}  // namespace kelvo_api::tui_status
