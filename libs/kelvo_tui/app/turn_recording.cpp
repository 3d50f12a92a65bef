/*
 * Picks facts out of tool names, tool results, call arguments and provider metadata, and words the
 * status lines for context compaction. The functions keep no state and work from their parameters
 * alone. Input that lacks the wanted fact gives an empty optional or false instead of an error, so
 * callers can try them on any text.
 */
#include "kelvo_tui/app/turn_recording.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::turn_recording {

namespace {

// Matches the base name alone or after a prefix ending in a dot or underscore, ignoring ASCII
// case: "functions.exec_command" matches "exec_command", "myexec_command" does not. `base` has to
// be lower case. The size test ensures that a character exists before the suffix.
bool named(std::string_view name, std::string_view base) {
  const std::string lower = kelvo_base::to_ascii_lower(name);
  if (lower == base) return true;
  if (lower.size() <= base.size() || !std::string_view(lower).ends_with(base)) return false;
  const char before = lower[lower.size() - base.size() - 1];
  return before == '.' || before == '_';
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a final 5 still
    // fits and gives the 64-bit maximum, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_stdin_tool(std::string_view name) { return named(name, "write_stdin"); }
bool is_exec_session_tool(std::string_view name) { return named(name, "exec_command"); }

bool tool_result_is_running(std::string_view output) {
  for (const auto line : kelvo_base::split_lines(output)) {
    // The whole trimmed line has to match, so the phrase inside a longer line does not count.
    if (kelvo_base::equals_ignore_ascii_case(kelvo_base::trim(line), "status: running")) return true;
  }
  return false;
}

std::optional<std::uint64_t> session_id_from_tool_result(std::string_view output) {
  for (const auto line : kelvo_base::split_lines(output)) {
    const std::string_view trimmed = kelvo_base::trim(line);
    if (!trimmed.starts_with("Session id:")) continue;
    // The prefix is 11 bytes long. A line whose number does not parse is skipped and the search
    // goes on.
    if (auto id = parse_u64(kelvo_base::trim(trimmed.substr(11)))) return id;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> session_id_from_tool_arguments(std::string_view arguments) {
  try {
    const kelvo_base::Json parsed = kelvo_base::parse_json(arguments);
    const kelvo_base::Json* id = parsed.is_object() ? parsed.find("session_id") : nullptr;
    if (id == nullptr) return std::nullopt;
    // A number written as a JSON string is not an integer and names no session.
    if (id->is_integer()) return id->as_u64();
  } catch (const std::exception&) {
    // arguments that are not JSON name no session
  }
  return std::nullopt;
}

std::optional<std::string> aggregated_output_from_tool_result(std::string_view output) {
  const std::size_t marker = output.find("Output:\n");
  if (marker == std::string_view::npos) return std::nullopt;
  // The marker is 8 bytes long with its line feed, and its first occurrence counts. Leading spaces
  // of the output are kept, trailing ones cut: "Output:\nhi\n" gives "hi".
  const std::string_view rest = kelvo_base::trim_end(output.substr(marker + 8));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::pair<std::string, std::string> tool_entry_from_display_payload(const std::optional<std::string>& name,
                                                                    const std::optional<kelvo_base::Json>& payload) {
  std::string arguments;
  if (payload) {
    // The "arguments" member is unwrapped when present; any other payload is serialised whole.
    // Without a payload the arguments stay empty.
    const kelvo_base::Json* inner = payload->is_object() ? payload->find("arguments") : nullptr;
    arguments = kelvo_base::to_json_string(inner != nullptr ? *inner : *payload);
  }
  return {name.value_or("tool"), std::move(arguments)};
}

bool is_bare_tool_name(std::string_view name) {
  // all_of is true for an empty range, so an empty name has to be refused here.
  if (kelvo_base::trim(name).empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Exact and case-sensitive, with no prefix allowed, unlike the matching in named().
bool is_plan_update_tool(std::string_view name) { return name == "update_plan" || name == "task_ledger.update"; }

std::optional<std::uint32_t> reasoning_tokens_from_provider_metadata(const kelvo_base::Json& metadata) {
  const kelvo_base::Json* usage = metadata.is_object() ? metadata.find("usage") : nullptr;
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const kelvo_base::Json* details = usage->find("output_tokens_details");
  // The second name is tried when the first is absent, not when it holds something unusable; the
  // count below follows the same rule.
  if (details == nullptr) details = usage->find("completion_tokens_details");
  if (details == nullptr || !details->is_object()) return std::nullopt;
  const kelvo_base::Json* count = details->find("reasoning_tokens");
  if (count == nullptr) count = details->find("thinking_tokens");
  // A negative, fractional or oversized count says nothing usable.
  if (count == nullptr || !count->is_integer()) return std::nullopt;
  const std::optional<std::uint64_t> value = count->as_u64();
  // The limit keeps the narrowing cast from wrapping a large count into a small one.
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Digits are cut off, not rounded: 1999 gives "1K", and 1250000 gives "1.2M", from 1250000 /
// 100000 = 12 and 12 % 10 = 2.
std::string compact_token_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return std::to_string(n / 1000) + "K";
  return std::to_string(n / 1000000) + "." + std::to_string(n / 100000 % 10) + "M";
}

std::string format_compaction_started(std::optional<std::uint32_t> tokens, std::optional<std::uint64_t> items) {
  if (tokens && items) {
    return "Compacting context... (" + std::to_string(*items) + " items, ~" + compact_token_count(*tokens) +
           " tokens)";
  }
  if (items) return "Compacting context... (" + std::to_string(*items) + " items)";
  if (tokens) return "Compacting context... (~" + compact_token_count(*tokens) + " tokens)";
  return "Compacting context...";
}

// Gathers the known parts and joins them: 120000 before, 30000 after and 2500 ms give "Context
// compacted: ~120K → ~30K tokens · 2.5s."
std::string format_compaction_completed(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after,
                                        std::optional<std::chrono::milliseconds> duration) {
  std::vector<std::string> parts;
  if (before && after) {
    parts.push_back("~" + compact_token_count(*before) + " → ~" + compact_token_count(*after) + " tokens");
  } else if (before) {
    parts.push_back("~" + compact_token_count(*before) + " tokens before");
  } else if (after) {
    parts.push_back("~" + compact_token_count(*after) + " tokens after");
  }
  // A zero or negative duration is left out, as if none had been given.
  if (duration && duration->count() > 0) {
    const auto ms = duration->count();
    if (ms < 1000) {
      parts.push_back(std::to_string(ms) + "ms");
    } else if (ms < 10000) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
      parts.emplace_back(buf);
    } else {
      // From ten seconds on, whole seconds are shown and the rest is dropped: 12900 ms gives
      // "12s".
      parts.push_back(std::to_string(ms / 1000) + "s");
    }
  }
  if (parts.empty()) return "Context compacted.";
  std::string out = "Context compacted: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " · ";
    out += parts[i];
  }
  return out + ".";
}

}  // namespace kelvo_tui::app::turn_recording
