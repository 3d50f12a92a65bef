/*
 * Turns one markdown command file into a CommandSpec. load_command_file checks the extension,
 * reads the text under a size cap, cuts it with split_frontmatter, has parse_frontmatter read the
 * front part, and fills the spec from that record and the trimmed body. A failing step throws, so
 * no half-filled spec is returned.
 */
#include "kelvo_commands/loader.hpp"

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/utf8_file.hpp"
#include "kelvo_commands/frontmatter.hpp"

namespace kelvo_commands::loader {

namespace {

std::optional<std::string> trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return std::string(kelvo_base::trim(*value));
}

}  // namespace

// Both results are views into the caller's text, which has to outlive them; load_command_file
// keeps it in a local and copies the body out.
std::pair<std::string_view, std::string_view> split_frontmatter(std::string_view text,
                                                                const std::filesystem::path& path) {
  // A UTF-8 byte order mark would hide the delimiter from the tests below.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string_view rest;
  if (text.size() > 3 && text.substr(0, 4) == "---\n") {
    rest = text.substr(4);
  } else if (text.size() > 3 && text.substr(0, 5) == "---\r\n") {
    rest = text.substr(5);
  } else {
    throw kelvo_base::Error(path.string() + ": command definition must start with YAML frontmatter delimiter `---`");
  }
  // For the lines "name: a", "---" and "Hi", at is 7 and the body starts at 7 + 5 = 12; the line
  // break before the delimiter belongs to neither part.
  std::size_t at = rest.find("\n---\n");
  std::size_t skip = 5;
  if (at == std::string_view::npos) {
    at = rest.find("\r\n---\r\n");
    skip = 7;
  }
  if (at == std::string_view::npos) {
    throw kelvo_base::Error(path.string() + ": command definition is missing closing frontmatter delimiter `---`");
  }
  return {rest.substr(0, at), rest.substr(at + skip)};
}

spec::CommandSpec load_command_file(const std::filesystem::path& path, spec::CommandSource source) {
  if (path.extension() != ".md") {
    throw kelvo_base::Error(path.string() + ": command definition body must use the .md extension");
  }
  const std::string text = kelvo_base::read_utf8_file(path, "read command " + path.string(),
                                                     kelvo_base::kMaxHandWrittenFileBytes);
  const std::string stem = path.stem().string();
  // Tested even when the front matter gives a name, so a file with an unusable stem is refused
  // either way.
  if (stem.empty() || !kelvo_base::is_valid_utf8(stem) || kelvo_base::trim(stem).empty()) {
    throw kelvo_base::Error(path.string() + ": command filename must have a stem");
  }
  auto [front, body] = split_frontmatter(text, path);
  frontmatter::Frontmatter fm = frontmatter::parse_frontmatter(front, path);

  spec::CommandSpec command;
  command.source = std::move(source);
  command.name = fm.name ? std::string(kelvo_base::trim(*fm.name)) : std::string(kelvo_base::trim(stem));
  if (command.name.empty()) throw kelvo_base::Error(path.string() + ": command name must not be empty");
  command.description = trimmed(fm.description);
  command.argument_hint = trimmed(fm.argument_hint);
  command.model = trimmed(fm.model);
  command.agent = trimmed(fm.agent);
  // Tools and includes keep any outer spaces they were written with.
  command.allowed_tools = std::move(fm.allowed_tools);
  command.include = std::move(fm.include);
  command.template_text = std::string(kelvo_base::trim(body));
  command.path = path;
  return command;
}

}  // namespace kelvo_commands::loader
