/*
 * Sorts a caught exception into one of three error kinds and packs it, with its message, into an
 * error result; two small helpers read strings out of JSON metadata. tool_failure_result joins the
 * parts: tool_error_kind looks through the exception for an operating-system error,
 * failure_message takes its text, and tool_execution_error builds the result. Nothing here keeps
 * state between calls.
 */
#include "kelvo_core/tool_calls/results.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "kelvo_base/error.hpp"

namespace kelvo_core::tool_calls {

namespace {

std::string kind_for_errno(int code) {
  if (code == ENOENT) return "not_found";
  if (code == EACCES || code == EPERM) return "permission_denied";
  return "tool_execution_failed";
}

// The number N of a message that ends in "(os error N)".
std::optional<int> os_error_number(std::string_view message) {
  constexpr std::string_view kMarker = "(os error ";
  if (message.empty() || message.back() != ')') return std::nullopt;
  // The last marker counts, since the closing parenthesis just checked must belong to it: "open a
  // (os error 13)" leaves "13" once the marker and the final character are cut off.
  const std::size_t at = message.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = message.substr(at + kMarker.size());
  digits.remove_suffix(1);
  int number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Refuses an empty, overflowing or partly numeric text: for "2x" from_chars stops before the
  // end, so the message counts as having no number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

}  // namespace

kelvo_api::tools::ToolResult tool_execution_error(const kelvo_api::tools::ToolCall& call, std::string_view kind,
                                                  std::string_view message) {
  kelvo_api::tools::ToolResult result;
  result.call_id = call.id;
  result.name = call.name;
  result.output = std::string(message);
  kelvo_base::JsonObject error{{"kind", std::string(kind)}, {"message", std::string(message)}};
  result.data = kelvo_base::JsonObject{{"error", kelvo_base::Json(std::move(error))}};
  result.is_error = true;
  return result;
}

std::string tool_error_kind(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& error) {
    // A code of another category has numbers of its own that would be misread as errno values; it
    // falls through to the generic kind.
    if (error.code().category() == std::generic_category() || error.code().category() == std::system_category()) {
      return kind_for_errno(error.code().value());
    }
  } catch (const kelvo_base::Error& error) {
    for (const std::string& message : error.chain()) {
      if (auto number = os_error_number(message)) return kind_for_errno(*number);
    }
  } catch (...) {
    // not an OS failure: the generic kind below
  }
  return "tool_execution_failed";
}

std::string failure_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    // not a std::exception: the generic text below
  }
  return "tool execution failed";
}

kelvo_api::tools::ToolResult tool_failure_result(const kelvo_api::tools::ToolCall& call,
                                                 const std::exception_ptr& failure) {
  return tool_execution_error(call, tool_error_kind(failure), failure_message(failure));
}

std::vector<std::string> json_string_array(const kelvo_base::Json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& element : value->get_array()) {
    if (element.is_string()) out.push_back(element.get_string());
  }
  return out;
}

std::string subagent_error_kind(const kelvo_base::Json& metadata) {
  const auto* error = metadata.find("error");
  // A missing or non-object "error" leaves kind null, so "kind" is looked up only in an object.
  const auto* kind = error && error->is_object() ? error->find("kind") : nullptr;
  if (kind && kind->is_string()) return kind->get_string();
  return "subagent_failed";
}

}  // namespace kelvo_core::tool_calls
