/*
 * Reads front matter in two passes. The first walks the YAML tree with small typed readers, which
 * refuse a value by throwing ReaderError with the node's line; parse_frontmatter catches that and
 * rethrows it with the path and the file's own line number. The second pass runs on the finished
 * record and refuses blank values, so its messages name a key or entry but no line. The readers
 * share no state.
 */
#include "kelvo_commands/frontmatter.hpp"

#include <yaml-cpp/yaml.h>

#include <initializer_list>
#include <set>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_skills/detail/yaml_tree.hpp"

namespace kelvo_commands::frontmatter {

namespace {

// A refusal of the reader, at a line of the front matter (0-based) when known.
struct ReaderError {
  std::optional<int> line;
  std::string message;
};

// Never returns, so a value-returning reader may end in this call instead of a return. The node
// passed in decides the reported line: the key for a bad key, the value for a bad value.
[[noreturn]] void refuse(const YAML::Node& node, std::string message) {
  const YAML::Mark mark = node.Mark();
  throw ReaderError{mark.is_null() ? std::nullopt : std::optional<int>(mark.line), std::move(message)};
}

// A scalar is resolved through scalar_to_json first, so the message describes the value instead of
// just calling it a scalar.
std::string kind_of(const YAML::Node& node) {
  if (node.IsSequence()) return "sequence";
  if (node.IsMap()) return "map";
  if (node.IsNull()) return "null";
  return kelvo_skills::yaml::detail::scalar_to_json(node).describe();
}

std::string expected_list(std::initializer_list<std::string_view> keys) {
  std::string out;
  for (std::string_view key : keys) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += key;
    out += '`';
  }
  return out;
}

// Any scalar reads as its text, as written; null is absent.
std::optional<std::string> read_string(const YAML::Node& node) {
  if (node.IsNull()) return std::nullopt;
  if (!node.IsScalar()) refuse(node, "invalid type: " + kind_of(node) + ", expected a string");
  return node.Scalar();
}

// Unlike read_string, null is an error here, so a bare path: with no value is refused at its line.
// An empty quoted string passes and is left to the blank checks in parse_frontmatter.
std::string read_required_string(const YAML::Node& node) {
  if (!node.IsScalar()) refuse(node, "invalid type: " + kind_of(node) + ", expected a string");
  return node.Scalar();
}

// Null has no special meaning: optional: with no value is refused, not read as false.
bool read_bool(const YAML::Node& node) {
  if (node.IsScalar()) {
    kelvo_base::Json value = kelvo_skills::yaml::detail::scalar_to_json(node);
    if (auto b = value.as_bool()) return *b;
  }
  refuse(node, "invalid type: " + kind_of(node) + ", expected a boolean");
}

std::uint64_t read_u64(const YAML::Node& node) {
  if (node.IsScalar()) {
    kelvo_base::Json value = kelvo_skills::yaml::detail::scalar_to_json(node);
    if (auto n = value.as_u64(); n && value.is_integer()) return *n;
  }
  refuse(node, "invalid type: " + kind_of(node) + ", expected a non-negative integer");
}

// Calls `fn(key, value)` for every member of a mapping, refusing keys that
// are not in `keys` and keys given twice.
template <class Fn>
void for_each_member(const YAML::Node& map, std::initializer_list<std::string_view> keys, Fn&& fn) {
  // Local to one call, so id may recur in sibling entries but not twice in one mapping.
  std::set<std::string, std::less<>> seen;
  for (const auto& member : map) {
    const YAML::Node& key = member.first;
    if (!key.IsScalar()) refuse(key, "mapping keys must be strings");
    const std::string& text = key.Scalar();
    bool known = false;
    for (std::string_view k : keys) known = known || k == text;
    if (!known) refuse(key, "unknown field `" + text + "`, expected one of " + expected_list(keys));
    if (!seen.insert(text).second) refuse(key, "duplicate field `" + text + "`");
    // Reached only with a listed key, which lets the callbacks treat their last key as the
    // remaining case. A key added to a list without its own branch would land there and be read as
    // the wrong field.
    fn(text, key, member.second);
  }
}

// Null is not a map, so a reader that accepts an empty value has to test for null before this
// call, as read_include and read_frontmatter do.
const YAML::Node& require_map(const YAML::Node& node, std::string_view what) {
  if (!node.IsMap()) refuse(node, "invalid type: " + kind_of(node) + ", expected " + std::string(what));
  return node;
}

// Null gives an empty list, but a lone scalar is not wrapped: allowed-tools: bash is refused,
// allowed-tools: [bash] gives one entry. Entries keep their order, which the indexes in later
// messages rely on.
template <class T, class Fn>
std::vector<T> read_sequence(const YAML::Node& node, Fn&& read_entry) {
  std::vector<T> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) refuse(node, "invalid type: " + kind_of(node) + ", expected a sequence");
  for (const auto& entry : node) out.push_back(read_entry(entry));
  return out;
}

// An absent key has no position of its own, so the error points at the mapping that lacks it.
[[noreturn]] void missing(const YAML::Node& map, std::string_view key) {
  refuse(map, "missing field `" + std::string(key) + "`");
}

spec::FileInclude read_file_include(const YAML::Node& node) {
  require_map(node, "struct FileInclude");
  spec::FileInclude include;
  // Tracks presence apart from content: an entry with only an id is reported as missing its path,
  // while path: "" sets the flag and is refused later as blank.
  bool has_path = false;
  for_each_member(node, {"path", "id", "optional"}, [&](const std::string& key, const YAML::Node&, const YAML::Node& v) {
    if (key == "path") {
      include.path = read_required_string(v);
      has_path = true;
    } else if (key == "id") {
      include.id = read_string(v);
    } else {
      include.optional = read_bool(v);
    }
  });
  if (!has_path) missing(node, "path");
  return include;
}

// Takes no optional key, unlike the file and URL readers, so writing one here is an unknown field.
spec::ShellInclude read_shell_include(const YAML::Node& node) {
  require_map(node, "struct ShellInclude");
  spec::ShellInclude include;
  bool has_command = false;
  for_each_member(node, {"command", "id", "timeout_seconds"},
                  [&](const std::string& key, const YAML::Node&, const YAML::Node& v) {
                    if (key == "command") {
                      include.command = read_required_string(v);
                      has_command = true;
                    } else if (key == "id") {
                      include.id = read_string(v);
                    } else if (!v.IsNull()) {
                      // A null timeout_seconds is skipped and leaves the field as ShellInclude
                      // initialises it.
                      include.timeout_seconds = read_u64(v);
                    }
                  });
  if (!has_command) missing(node, "command");
  return include;
}

spec::UrlInclude read_url_include(const YAML::Node& node) {
  require_map(node, "struct UrlInclude");
  spec::UrlInclude include;
  bool has_url = false;
  for_each_member(node, {"url", "id", "optional"}, [&](const std::string& key, const YAML::Node&, const YAML::Node& v) {
    if (key == "url") {
      include.url = read_required_string(v);
      has_url = true;
    } else if (key == "id") {
      include.id = read_string(v);
    } else {
      include.optional = read_bool(v);
    }
  });
  if (!has_url) missing(node, "url");
  return include;
}

spec::CommandInclude read_include(const YAML::Node& node) {
  spec::CommandInclude include;
  // A bare include: means no includes; each of the three lists may be null in the same way,
  // through read_sequence.
  if (node.IsNull()) return include;
  require_map(node, "struct CommandInclude");
  for_each_member(node, {"files", "shell", "urls"}, [&](const std::string& key, const YAML::Node&, const YAML::Node& v) {
    if (key == "files") {
      include.files = read_sequence<spec::FileInclude>(v, read_file_include);
    } else if (key == "shell") {
      include.shell = read_sequence<spec::ShellInclude>(v, read_shell_include);
    } else {
      include.urls = read_sequence<spec::UrlInclude>(v, read_url_include);
    }
  });
  return include;
}

Frontmatter read_frontmatter(std::string_view text) {
  YAML::Node root;
  // Syntax errors become ReaderError so that they take the same route to a file line as the typed
  // readers' refusals.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw ReaderError{e.mark.is_null() ? std::nullopt : std::optional<int>(e.mark.line), e.msg};
  }
  Frontmatter fm;
  // Empty text, or nothing but YAML comments, is valid and gives a record with no fields set.
  if (!root.IsDefined() || root.IsNull()) return fm;
  require_map(root, "struct Frontmatter");
  for_each_member(root, {"name", "description", "argument-hint", "allowed-tools", "model", "agent", "include"},
                  [&](const std::string& key, const YAML::Node&, const YAML::Node& v) {
                    if (key == "name") {
                      fm.name = read_string(v);
                    } else if (key == "description") {
                      fm.description = read_string(v);
                    } else if (key == "argument-hint") {
                      fm.argument_hint = read_string(v);
                    } else if (key == "model") {
                      fm.model = read_string(v);
                    } else if (key == "agent") {
                      fm.agent = read_string(v);
                    } else if (key == "allowed-tools") {
                      fm.allowed_tools = read_sequence<std::string>(v, read_required_string);
                    } else {
                      fm.include = read_include(v);
                    }
                  });
  return fm;
}

bool blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

}  // namespace

// Checks but does not trim: the strings come back with their outer spaces, and load_command_file
// trims the name, description, hint, model and agent.
Frontmatter parse_frontmatter(std::string_view text, const std::filesystem::path& path) {
  const std::string shown = path.string();
  Frontmatter fm;
  try {
    fm = read_frontmatter(text);
  } catch (const ReaderError& e) {
    // The reader counts lines within the block; the opening delimiter is the
    // file's first line.
    const int line = e.line ? *e.line + 2 : 1;
    throw kelvo_base::Error(shown + ":" + std::to_string(line) + ": " + e.message);
  }

  // An absent value passes, a present blank one fails: a bare model: is fine, model: "  " is not.
  auto check = [&](const std::optional<std::string>& value, std::string_view key) {
    if (value && blank(*value)) throw kelvo_base::Error(shown + ": `" + std::string(key) + "` must not be empty");
  };
  check(fm.name, "name");
  check(fm.description, "description");
  check(fm.argument_hint, "argument-hint");
  check(fm.model, "model");
  check(fm.agent, "agent");
  for (std::size_t i = 0; i < fm.allowed_tools.size(); ++i) {
    if (blank(fm.allowed_tools[i])) {
      throw kelvo_base::Error(shown + ": allowed-tools[" + std::to_string(i) + "] must not be empty");
    }
  }
  auto check_id = [&](const std::optional<std::string>& id, std::string_view list, std::size_t i) {
    if (id && blank(*id)) {
      throw kelvo_base::Error(shown + ": `include." + std::string(list) + "[" + std::to_string(i) +
                              "].id` must not be empty");
    }
  };
  for (std::size_t i = 0; i < fm.include.files.size(); ++i) {
    if (blank(fm.include.files[i].path)) {
      throw kelvo_base::Error(shown + ": include.files[" + std::to_string(i) + "].path must not be empty");
    }
    check_id(fm.include.files[i].id, "files", i);
  }
  for (std::size_t i = 0; i < fm.include.shell.size(); ++i) {
    // The id is tested before the command here, and before the url below, so an entry with both
    // blank is reported for its id; file entries test the path first.
    check_id(fm.include.shell[i].id, "shell", i);
    if (blank(fm.include.shell[i].command)) {
      throw kelvo_base::Error(shown + ": include.shell[" + std::to_string(i) + "].command must not be empty");
    }
  }
  for (std::size_t i = 0; i < fm.include.urls.size(); ++i) {
    check_id(fm.include.urls[i].id, "urls", i);
    if (blank(fm.include.urls[i].url)) {
      throw kelvo_base::Error(shown + ": include.urls[" + std::to_string(i) + "].url must not be empty");
    }
  }
  return fm;
}

}  // namespace kelvo_commands::frontmatter
