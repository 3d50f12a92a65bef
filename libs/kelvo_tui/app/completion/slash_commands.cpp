/*
 * Reads the composer text as a slash command in two ways. The menu functions match the typed word
 * as a prefix against the catalogue and pick an entry by its selection index, while
 * command_invocation demands an exact name and keeps the arguments. Both start from gated_rest, so
 * they agree on which text counts as a command at all. No state is kept: each call works afresh
 * from the text and catalogue it is given.
 */
#include "kelvo_tui/app/completion/slash_commands.hpp"

#include <algorithm>

#include "kelvo_base/text.hpp"

namespace kelvo_tui::app::commands {

namespace {

// The text after the "/" when the text (leading blanks dropped) is a
// one-line slash command; none otherwise.
std::optional<std::string_view> gated_rest(std::string_view text) {
  text = kelvo_base::trim_start(text);
  if (text.empty() || text.front() != '/') return std::nullopt;
  if (text.size() > 1 && text[1] == '/') return std::nullopt;
  std::string_view rest = text.substr(1);
  // A line break anywhere rules the text out, even a trailing one: "/help\n" is no command.
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  return rest;
}

// The offset of the first white space character, or the size.
std::size_t first_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Steps by whole characters, so white space beyond ASCII is recognised and a byte inside a
    // longer character is never tested alone.
    kelvo_base::Utf8Char c = kelvo_base::decode_utf8(text, i);
    if (kelvo_base::is_whitespace(c.value)) return i;
    i += c.length;
  }
  return text.size();
}

// The results point into `catalog` and hold only while that vector is unchanged. An empty word, as
// after a lone "/", matches every command.
std::vector<const kelvo_protocol::CommandDescriptor*> matches_of(
    const std::vector<kelvo_protocol::CommandDescriptor>& catalog, std::string_view rest) {
  std::string_view word = kelvo_base::trim_start(rest);
  word = word.substr(0, first_whitespace(word));
  std::vector<const kelvo_protocol::CommandDescriptor*> out;
  for (const auto& command : catalog) {
    if (std::string_view(command.name).starts_with(word)) out.push_back(&command);
  }
  return out;
}

const kelvo_protocol::CommandDescriptor* selected(const std::vector<kelvo_protocol::CommandDescriptor>& catalog,
                                                  std::string_view text, std::size_t selection) {
  std::optional<std::string_view> rest = gated_rest(text);
  if (!rest) return nullptr;
  std::vector<const kelvo_protocol::CommandDescriptor*> matches = matches_of(catalog, *rest);
  // This test must precede the clamp, since size() - 1 would wrap around for an empty list. With 3
  // matches, a selection of 7 picks index 2.
  if (matches.empty()) return nullptr;
  return matches[std::min(selection, matches.size() - 1)];
}

}  // namespace

bool should_show_menu(std::string_view text) {
  std::optional<std::string_view> rest = gated_rest(text);
  if (!rest) return false;
  // True when no white space follows the slash: "/" and "/he" show the menu, "/he " and "/he x" do
  // not.
  return first_whitespace(*rest) == rest->size();
}

std::optional<std::vector<kelvo_protocol::CommandDescriptor>> matching_commands(
    const std::vector<kelvo_protocol::CommandDescriptor>& catalog, std::string_view text) {
  // None means that the menu is closed; an empty list means that it is open but nothing matches.
  if (!should_show_menu(text)) return std::nullopt;
  std::vector<kelvo_protocol::CommandDescriptor> out;
  // gated_rest has a value here because should_show_menu has just accepted the same text.
  for (const auto* command : matches_of(catalog, *gated_rest(text))) out.push_back(*command);
  return out;
}

std::optional<SlashCommandInvocation> command_invocation(
    std::string_view text, const std::vector<kelvo_protocol::CommandDescriptor>& catalog) {
  std::optional<std::string_view> rest = gated_rest(text);
  if (!rest) return std::nullopt;
  const std::size_t split = first_whitespace(*rest);
  // Blanks after the slash are not skipped here, so "/ model" has an empty name and is rejected.
  // "/model  fast " splits into "model" and, once trimmed, "fast".
  std::string_view name = rest->substr(0, split);
  if (name.empty()) return std::nullopt;
  const bool known = std::any_of(catalog.begin(), catalog.end(),
                                 [&](const kelvo_protocol::CommandDescriptor& command) { return command.name == name; });
  if (!known) return std::nullopt;
  return SlashCommandInvocation{std::string(name), std::string(kelvo_base::trim(rest->substr(split)))};
}

std::optional<SlashCommandInvocation> selected_invocation(std::string_view text,
                                                          const std::vector<kelvo_protocol::CommandDescriptor>& catalog,
                                                          std::size_t selection) {
  const kelvo_protocol::CommandDescriptor* command = selected(catalog, text, selection);
  if (command == nullptr) return std::nullopt;
  // The name comes from the catalogue entry, not from the typed text, so a partly typed "/mo" can
  // run a command named "model".
  return SlashCommandInvocation{command->name, {}};
}

std::optional<std::string> accepted_completion(std::string_view text,
                                               const std::vector<kelvo_protocol::CommandDescriptor>& catalog,
                                               std::size_t selection) {
  const kelvo_protocol::CommandDescriptor* command = selected(catalog, text, selection);
  if (command == nullptr) return std::nullopt;
  // The trailing blank ends the name, so should_show_menu is false for the new text and arguments
  // can follow directly.
  return "/" + command->name + " ";
}

std::string slash_command_suffix(std::string_view args) {
  // Blanks inside the arguments stay: "  a  b " becomes " a  b".
  std::string_view trimmed = kelvo_base::trim(args);
  if (trimmed.empty()) return {};
  return " " + std::string(trimmed);
}

std::optional<std::string> command_warning(const kelvo_protocol::CommandDescriptor& command) {
  // Only one caution is given, the first that applies, so a command that both uses a subagent and
  // changes the model shows just "uses subagent".
  if (command.agent) return std::string("uses subagent");
  if (command.model) return std::string("changes model");
  if (command.has_shell_includes) return std::string("shell gated");
  if (command.has_url_includes) return std::string("url gated");
  if (command.source.size() >= 10 && command.source.starts_with("extension:")) {
    // The source is shown whole, prefix included: "extension:x" gives "extension command from
    // extension:x".
    return "extension command from " + command.source;
  }
  return std::nullopt;
}

}  // namespace kelvo_tui::app::commands
