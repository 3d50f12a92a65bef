/*
 * Turns roles, tool calls, widths and status text into display choices by comparing exact strings,
 * with no state kept between calls. interrupted_prompt asks recovery_advice first, so a row is
 * marked only while the advice shows.
 */
#include "kelvo_desktop/conversation/rows.hpp"

#include <algorithm>

#include "kelvo_session/status.hpp"

namespace kelvo_desktop::conversation {

RowLook row_look(const Message& m) {
  RowLook look;
  look.user = m.role == "You";
  if (!m.tool_calls.empty()) {
    // Tool calls win over the role: the header stays off, even for a role that would get one
    // below.
    look.body = Body::Tools;
    return look;
  }
  look.header = !look.user && m.role != "Kelvo";
  look.body = m.role == "Kelvo" || m.role == "Plan" ? Body::Markdown : Body::Plain;
  return look;
}

RowPadding row_padding(bool user, std::size_t index, bool flush_first) {
  if (user) return {8, 8};
  if (index == 0 && !flush_first) return {8, 0};
  return {};
}

// A column of 700 gives 640, from 796 up it stays 736, and under 60 it is 0.
float content_width(float w) { return std::max(0.0F, std::min(kReadingWidth, w - 60)); }

// Pointers are compared first, so content is read only where the records are different objects.
// Two nulls match.
std::size_t first_changed(const std::vector<SharedMessage>& before, const std::vector<SharedMessage>& after) {
  const std::size_t n = std::min(before.size(), after.size());
  std::size_t i = 0;
  while (i < n && (before[i] == after[i] || (before[i] && after[i] && *before[i] == *after[i]))) ++i;
  return i;
}

bool activity_wanted(bool animated, std::string_view status) { return animated || status != "Ready"; }

std::optional<std::string_view> recovery_advice(std::string_view status, bool working) {
  // Said of a turn that was still unfinished when a new app server started.
  if (working || status != kelvo_session::kRecoveryNeeded) return std::nullopt;
  return "The app server stopped during the last turn, so that turn was interrupted and will not finish. "
         "Send a message to go on from here.";
}

std::optional<std::size_t> interrupted_prompt(const std::vector<SharedMessage>& messages, std::string_view status,
                                              bool working) {
  if (!recovery_advice(status, working)) return std::nullopt;
  // Testing before the decrement lets the unsigned index end at 0.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i] && messages[i]->role == "You") return i;
  }
  return std::nullopt;
}

}  // namespace kelvo_desktop::conversation
