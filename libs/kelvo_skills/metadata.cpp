/*
 * Turns the text of a SKILL.md or rule file into one Skill record. The text is split into front
 * matter and body; the front matter goes first to a small line reader, and to the YAML reader
 * whenever the line reader declines it, so both have to agree on what they accept. Fallbacks then
 * fill a missing name or description and leave warnings behind. The file loaders read the markdown
 * through one bounded reader, parse it, look for the agents/openai.yaml sidecar beside it, and
 * hand everything to build_skill, which lets the file's own exposure override the caller's
 * default.
 */
#include "kelvo_skills/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_base/utf8_file.hpp"
#include "kelvo_skills/detail/loading.hpp"
#include "kelvo_skills/detail/yaml_tree.hpp"

namespace kelvo_skills::metadata {
namespace {

using kelvo_api::skills::SkillExposure;
using detail::Frontmatter;

// Words the offending value for an "invalid type" message. Callers rule out null first, so the
// default branch is left with scalars, whose text is quoted in backticks.
std::string describe_node(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "`" + node.Scalar() + "`";
  }
}

// Null covers a node that is undefined, an explicit null, and a plain scalar that converts to JSON
// null. The is_plain test comes first, so a scalar that is not plain keeps its text even when that
// text is "null".
bool is_null(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return true;
  return node.IsScalar() && yaml::detail::is_plain(node) && yaml::detail::scalar_to_json(node).is_null();
}

// Any scalar reads as its text, as written.
std::optional<std::string> read_string(const YAML::Node& node, std::string_view key) {
  // Null counts as an absent key, not as an empty string, which lets the fallbacks for name and
  // description apply later.
  if (is_null(node)) return std::nullopt;
  if (!node.IsScalar()) {
    throw kelvo_base::Error(std::string(key) + ": invalid type: " + describe_node(node) + ", expected a string");
  }
  return node.Scalar();
}

// Gives none for null, the flag for a plain scalar that converts to a boolean, and throws for
// everything else. A scalar that is not plain is refused even if its text reads "true".
std::optional<bool> read_bool(const YAML::Node& node, std::string_view key) {
  if (is_null(node)) return std::nullopt;
  if (node.IsScalar() && yaml::detail::is_plain(node)) {
    if (auto b = yaml::detail::scalar_to_json(node).as_bool()) return *b;
  }
  throw kelvo_base::Error(std::string(key) + ": invalid type: " + describe_node(node) + ", expected a boolean");
}

std::optional<SkillExposure> read_exposure(const YAML::Node& node) {
  auto text = read_string(node, "exposure");
  if (!text) return std::nullopt;
  if (*text == "global") return SkillExposure::Global;
  if (*text == "direct_only") return SkillExposure::DirectOnly;
  // Unlike an unknown key, which is ignored, an unknown value here fails the whole front matter.
  // The comparison is exact, so "Global" is refused.
  throw kelvo_base::Error("exposure: unknown variant `" + *text + "`, expected `global` or `direct_only`");
}

// Maps each spelling of a key to its field; an alias of a key already seen
// is a duplicate, as the key itself would be.
template <class Fn>
void for_each_field(const YAML::Node& map, std::initializer_list<std::pair<std::string_view, std::string_view>> names,
                    Fn&& fn) {
  // Holds field names, not spellings. With "alwaysApply" followed by "always_apply", both map to
  // "always-apply", so the second finds the field present and throws.
  std::vector<std::string_view> seen;
  for (const auto& pair : map) {
    // A null key becomes the empty string, which matches none of the spellings; keys that match
    // nothing are passed over without an error.
    std::string key = pair.first.IsNull() ? std::string() : pair.first.Scalar();
    for (const auto& [spelling, field] : names) {
      if (key != spelling) continue;
      for (auto s : seen) {
        if (s == field) throw kelvo_base::Error("duplicate field `" + std::string(field) + "`");
      }
      seen.push_back(field);
      fn(field, pair.second);
    }
  }
}

}  // namespace

// The full reader, used when the line reader gives up. It is also the one that words the errors,
// so a value the line reader cannot accept has to reach this function to be reported.
Frontmatter detail::read_frontmatter_yaml(std::string_view yaml_text) {
  YAML::Node root = yaml::detail::load_checked(yaml_text);
  Frontmatter fm;
  // Front matter holding nothing is valid and yields the defaults; the caller then supplies name
  // and description.
  if (is_null(root)) return fm;
  if (!root.IsMap()) {
    throw kelvo_base::Error("invalid type: " + describe_node(root) + ", expected struct SkillFrontmatter");
  }
  // The spellings listed here must match those in field_of, or the same key would be read
  // differently depending on which reader handled the file.
  for_each_field(root,
                 {{"name", "name"},
                  {"description", "description"},
                  {"metadata", "metadata"},
                  {"exposure", "exposure"},
                  {"experimental", "experimental"},
                  {"always-apply", "always-apply"},
                  {"alwaysApply", "always-apply"},
                  {"always_apply", "always-apply"}},
                 [&](std::string_view field, const YAML::Node& value) {
                   if (field == "name") {
                     fm.name = read_string(value, field);
                   } else if (field == "description") {
                     fm.description = read_string(value, field);
                   } else if (field == "exposure") {
                     fm.exposure = read_exposure(value);
                   } else if (field == "experimental") {
                     // A null value means false here, whereas always-apply below keeps the
                     // difference between absent and false because the exposure choice depends on
                     // it.
                     fm.experimental = read_bool(value, field).value_or(false);
                   } else if (field == "always-apply") {
                     fm.always_apply = read_bool(value, field);
                   } else if (field == "metadata") {
                     // This leaves only the lambda for the current key; the walk over the
                     // remaining top-level keys goes on.
                     if (is_null(value)) return;
                     if (!value.IsMap()) {
                       throw kelvo_base::Error("metadata: invalid type: " + describe_node(value) +
                                               ", expected struct SkillFrontmatterMetadata");
                     }
                     // The nested walk has its own list of seen fields, so two spellings of the
                     // short description clash with each other but not with anything at the top
                     // level.
                     for_each_field(value,
                                    {{"short-description", "short-description"},
                                     {"shortDescription", "short-description"},
                                     {"short_description", "short-description"}},
                                    [&](std::string_view f, const YAML::Node& v) {
                                      fm.short_description = read_string(v, f);
                                    });
                   }
                 });
  return fm;
}

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The texts the core schema reads as null; every reader treats them as an
// absent key.
bool is_null_text(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// None means the text is not one of these six spellings. The caller then leaves the decision to
// the YAML reader instead of reporting an error itself.
std::optional<bool> bool_text(std::string_view v) {
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

// A plain scalar whose text is exactly what is written: printable ASCII, a
// first character that is no indicator, no comment, no mapping inside.
bool is_simple_plain(std::string_view v) {
  // Has to come before the first-character test, which would otherwise turn away "~" and read the
  // front of an empty view.
  if (is_null_text(v)) return true;
  const char first = v.front();
  if (!is_ascii_alnum(first) && first != '_' && first != '.' && first != '/' && first != '(' && first != '$') {
    return false;
  }
  for (const char c : v) {
    // Bytes of non-ASCII text fail whether char is signed or not: as negative numbers they are
    // below 0x20, as positive ones above 0x7e.
    if (c < 0x20 || c > 0x7e) return false;
  }
  // " #" would start a comment, while ": " or a final colon would make a mapping. So "a:b" passes
  // and "note: x" does not.
  return v.find(" #") == std::string_view::npos && v.find(": ") == std::string_view::npos && v.back() != ':';
}

// One "key: value" line cut into parts. The views point into the line that was split, so they are
// valid only as long as that text is.
struct SimpleLine {
  std::size_t indent = 0;
  std::string_view key;
  std::string_view value;  // empty: none written
};

// Cuts a line into indent, key and value, or gives none if it is not of the simplest form. For "
// short_description: Hi there  " the result is indent 2, key "short_description" and value "Hi
// there".
std::optional<SimpleLine> split_simple_line(std::string_view line) {
  SimpleLine out;
  while (out.indent < line.size() && line[out.indent] == ' ') ++out.indent;
  std::string_view rest = line.substr(out.indent);
  // Trailing blanks are no part of a plain scalar.
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  // Refusing other first characters sends sequence items ("- x"), comments and quoted keys to the
  // YAML reader.
  if (rest.empty() || (!is_ascii_alnum(rest.front()) && rest.front() != '_')) return std::nullopt;
  std::size_t k = 0;
  while (k < rest.size() && (is_ascii_alnum(rest[k]) || rest[k] == '_' || rest[k] == '-')) ++k;
  // The colon must follow the key directly, so "name : x" is refused, as is a line of bare text
  // that continues a scalar from the line before.
  if (k == rest.size() || rest[k] != ':') return std::nullopt;
  out.key = rest.substr(0, k);
  std::string_view value = rest.substr(k + 1);
  if (!value.empty()) {
    // YAML needs a space after the colon: "name:x" is one scalar and not a key with a value, so it
    // may not be split here.
    if (value.front() != ' ') return std::nullopt;
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (!is_simple_plain(value)) return std::nullopt;
  }
  out.value = value;
  return out;
}

// Folds the three always-apply spellings into one field and returns an empty view for a key the
// readers ignore. The short-description spellings are absent because they count only inside the
// metadata block.
std::string_view field_of(std::string_view key) {
  if (key == "name" || key == "description" || key == "metadata" || key == "exposure" || key == "experimental") {
    return key;
  }
  if (key == "always-apply" || key == "alwaysApply" || key == "always_apply") return "always-apply";
  return {};
}

// Also records the item when it is new, so asking twice about the same item answers false and then
// true.
bool seen_before(std::vector<std::string_view>& seen, std::string_view item) {
  for (const auto s : seen) {
    if (s == item) return true;
  }
  seen.push_back(item);
  return false;
}

}  // namespace

// Reads the common flat form without building a YAML tree. None never means "invalid", only "not
// decided here": the caller repeats the work with the YAML reader, which accepts the text or
// throws. When in doubt, a change should therefore return none; a guess could yield a value the
// YAML reader would not.
std::optional<Frontmatter> detail::read_simple_frontmatter(std::string_view text) {
  // Tabs and carriage returns have YAML rules of their own, which the line splitting below does
  // not model.
  if (text.find_first_of("\r\t") != std::string_view::npos) return std::nullopt;
  Frontmatter fm;
  // Two lists are needed: this one catches a repeated key that is otherwise ignored, the next one
  // catches two different spellings of the same field.
  std::vector<std::string_view> keys;    // top level, as written
  std::vector<std::string_view> fields;  // top level, aliases folded
  // The key without a value whose indented block may follow.
  std::optional<std::string_view> open_field;
  // Zero means that no line of the current block has been met; an indented line always has an
  // indent above zero, so the two cannot be confused.
  std::size_t block_indent = 0;
  std::vector<std::string_view> block_keys;
  // Never reset, since the metadata key can open its block only once: a second one is turned away
  // as a repeated key.
  bool short_seen = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // A blank line is skipped before the state is touched, so it does not end an open block.
    if (line.find_first_not_of(' ') == std::string_view::npos) continue;
    const auto parsed = split_simple_line(line);
    if (!parsed) return std::nullopt;
    const std::string_view value = parsed->value;
    if (parsed->indent > 0) {
      // Only a mapping under "metadata" or an ignored key; one level deep.
      if (!open_field || (!open_field->empty() && *open_field != "metadata")) return std::nullopt;
      // The first line of a block fixes its indent. If that is 2, a following line indented by 4
      // would be deeper nesting and by 1 a broken block; both are left to the YAML reader.
      if (block_indent == 0) block_indent = parsed->indent;
      if (parsed->indent != block_indent || seen_before(block_keys, parsed->key)) return std::nullopt;
      if (*open_field == "metadata" && (parsed->key == "short-description" || parsed->key == "shortDescription" ||
                                        parsed->key == "short_description")) {
        // block_keys notices the same spelling twice; this notices two spellings, such as
        // "shortDescription" and then "short_description".
        if (short_seen) return std::nullopt;
        short_seen = true;
        if (!is_null_text(value)) fm.short_description = std::string(value);
      }
      continue;
    }
    // A line without indent ends the block before it. A key with a value leaves this unset, so an
    // indented line after "name: x", which YAML may join to the scalar, is handed over.
    open_field.reset();
    const std::string_view field = field_of(parsed->key);
    if (seen_before(keys, parsed->key) || (!field.empty() && seen_before(fields, field))) return std::nullopt;
    // No value yet: either the key is null or a block follows. The field keeps its default, which
    // suits the null case, and the block state starts afresh. For an ignored key open_field holds
    // an empty view, which is not the same as being unset.
    if (value.empty()) {
      open_field = field;
      block_indent = 0;
      block_keys.clear();
      continue;
    }
    if (field == "name" || field == "description") {
      // A null text leaves the field absent, as read_string does, so that "name: ~" falls back to
      // the folder name and not to the name "~".
      if (!is_null_text(value)) (field == "name" ? fm.name : fm.description) = std::string(value);
    } else if (field == "exposure") {
      if (value == "global") {
        fm.exposure = SkillExposure::Global;
      } else if (value == "direct_only") {
        fm.exposure = SkillExposure::DirectOnly;
      } else if (!is_null_text(value)) {
        // The YAML reader throws the "unknown variant" error for this value.
        return std::nullopt;
      }
    } else if (field == "experimental" || field == "always-apply") {
      std::optional<bool> flag;
      if (!is_null_text(value)) {
        flag = bool_text(value);
        if (!flag) return std::nullopt;
      }
      if (field == "experimental") {
        fm.experimental = flag.value_or(false);
      } else {
        fm.always_apply = flag;
      }
    } else if (field == "metadata" && !is_null_text(value)) {
      return std::nullopt;  // a scalar where a mapping belongs
    }
  }
  return fm;
}

namespace {

std::string local_skill_description(const std::optional<std::string>& fallback_name) {
  return fallback_name ? "Local skill " + *fallback_name : std::string();
}

// Takes text that is known to begin with "---\n". For "---\nname: a\n---\nBody", close is 11, the
// YAML is the 7 bytes from 4, "name: a", and the body is what follows byte 15 after its leading
// line feeds, "Body".
ParsedSkillMarkdown parse_with_frontmatter(std::string_view text, const std::optional<std::string>& fallback_name) {
  // Searching from 4 keeps the line feed that ends the opening line from being taken as the start
  // of the closing one.
  std::size_t close = text.find("\n---", 4);
  if (close == std::string_view::npos) throw kelvo_base::Error("SKILL.md frontmatter is not closed");
  const std::string_view yaml_text = text.substr(4, close - 4);
  std::optional<Frontmatter> simple = detail::read_simple_frontmatter(yaml_text);
  // The YAML reader runs only if the line reader gave none, and its errors get the context that
  // callers report.
  Frontmatter fm = simple ? std::move(*simple) : kelvo_base::with_context("parse SKILL.md frontmatter", [&] {
    return detail::read_frontmatter_yaml(yaml_text);
  });
  ParsedSkillMarkdown out;
  std::string_view body = text.substr(close + 4);
  // Only line feeds: a carriage return starts the body.
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  out.body = std::string(body);

  std::string_view name = fm.name ? kelvo_base::trim(*fm.name) : std::string_view();
  // A name of blanks only counts as missing. The folder name replaces it without a warning; the
  // warning is kept for the case where neither exists.
  if (!name.empty()) {
    out.name = std::string(name);
  } else if (fallback_name) {
    out.name = *fallback_name;
  } else {
    out.name = "unnamed";
    out.warnings.emplace_back("missing required frontmatter field: name");
  }

  std::string_view description = fm.description ? kelvo_base::trim(*fm.description) : std::string_view();
  if (!description.empty()) {
    // The order is description, then short description, then a generated text. Only the last one
    // warns, and it is empty if there is no fallback name either.
    out.description = std::string(description);
  } else if (fm.short_description) {
    out.description = std::string(kelvo_base::trim(*fm.short_description));
  } else {
    out.warnings.emplace_back("missing required frontmatter field: description");
    out.description = local_skill_description(fallback_name);
  }

  out.short_description = fm.short_description;
  out.experimental = fm.experimental;
  // An explicit exposure wins over always-apply. With neither, the field stays unset, which
  // build_skill takes as a request for the caller's default.
  if (fm.exposure) {
    out.exposure = fm.exposure;
  } else if (fm.always_apply) {
    out.exposure = *fm.always_apply ? SkillExposure::Global : SkillExposure::DirectOnly;
  }
  return out;
}

// Builds a record from text without front matter. For "\n## Title\nText" the description becomes
// "Title", while the body keeps the whole text, heading included.
ParsedSkillMarkdown parse_plain(std::string_view text, const std::optional<std::string>& fallback_name) {
  ParsedSkillMarkdown out;
  out.name = fallback_name.value_or("unnamed");
  out.description = local_skill_description(fallback_name);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = kelvo_base::trim(line);
    if (line.empty()) continue;
    // Only the first non-blank line is consulted, even when it is all "#".
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = kelvo_base::trim(line);
    // If the first non-blank line is nothing but "#" signs, the generated description set above
    // remains.
    if (!line.empty()) out.description = std::string(line);
    break;
  }
  out.body = std::string(text);
  out.warnings.emplace_back("loaded plain markdown without SKILL.md frontmatter");
  return out;
}

kelvo_api::skills::Skill build_skill(ParsedSkillMarkdown parsed, kelvo_api::skills::SkillSource source,
                                     std::string canonical_path, SkillExposure default_exposure,
                                     std::optional<kelvo_api::skills::SkillAgentMetadata> agent_metadata,
                                     std::vector<std::string> sidecar_warnings) {
  kelvo_api::skills::Skill skill;
  auto& d = skill.descriptor;
  // The id is computed before canonical_path and source are moved into the descriptor; moving this
  // line below them would hash out an id from emptied values.
  d.id = kelvo_api::skills::skill_id(source, canonical_path);
  d.name = std::move(parsed.name);
  d.canonical_path = std::move(canonical_path);
  d.source = std::move(source);
  d.exposure = parsed.exposure.value_or(default_exposure);
  d.experimental = parsed.experimental;
  // Only a starting value derived from the file; SkillRegistry::load overwrites exposure and
  // activation with the outcome of the configured rules.
  d.activation = parsed.experimental ? kelvo_api::skills::SkillActivationState::Experimental
                                     : kelvo_api::skills::SkillActivationState::Enabled;
  d.description = std::move(parsed.description);
  d.short_description = std::move(parsed.short_description);
  // Warnings about the markdown come first, then those about the sidecar.
  d.diagnostics = std::move(parsed.warnings);
  for (auto& w : sidecar_warnings) d.diagnostics.push_back(std::move(w));
  d.agent_metadata = std::move(agent_metadata);
  skill.body = std::move(parsed.body);
  return skill;
}

using Fd = kelvo_base::UniqueFd;

// The whole file as UTF-8 text, opened once: no stat beforehand, one read
// of the known size and one to see the end. With `absent_is_none`, none when
// the file's metadata cannot be read (what a stat would have found). Every
// failure but one is reported by kelvo_base::read_utf8_file, in the words callers
// know; a FIFO or device is refused instead of read, so that none can hang
// or flood the load.
std::optional<std::string> read_text_file(const std::filesystem::path& path, std::string_view context_prefix,
                                          bool absent_is_none) {
  const auto context = [&] { return std::string(context_prefix) + path.string(); };
  // O_NONBLOCK lets the open of a FIFO return at once when nobody is writing, so the type check
  // below gets its turn. O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (fd.get() < 0) {
    // Saved at once because the stat in the next condition can overwrite errno.
    const int error = errno;
    // A file that exists but may not be opened still passes stat, so it is reported as an error
    // and not taken for absent.
    if (absent_is_none && (error == ENOENT || error == ENOTDIR || ::stat(path.c_str(), &st) != 0)) {
      return std::nullopt;
    }
    return kelvo_base::read_utf8_file(path, context());
  }
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return kelvo_base::read_utf8_file(path, context());
  if (!S_ISREG(st.st_mode)) {
    return kelvo_base::with_context(context(), [&]() -> std::string { throw kelvo_base::Error("not a regular file"); });
  }
  // A file of gigabytes in a skill's place is no skill: refused, not loaded.
  constexpr std::size_t kMax = kelvo_base::kMaxHandWrittenFileBytes;
  const auto too_large = [&](std::string held) -> std::string {
    return kelvo_base::with_context(context(), [&]() -> std::string {
      throw kelvo_base::Error(held + " the " + std::to_string(kMax) + " bytes such a file may hold");
    });
  };
  // Turns away a file by its reported size before any buffer is allocated; the loop repeats the
  // limit for files that hold more than they report.
  if (static_cast<std::uint64_t>(st.st_size) > kMax) return too_large(std::to_string(st.st_size) + " bytes, more than");
  // The extra byte leaves room for the read that finds the end: with a size of 10 the first read
  // can return 10 and the second, offered 1 byte, returns 0, so the buffer need not grow.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used > kMax) return too_large("more than");
    // Reached when the file is longer than its reported size, as with a size of 0, where the
    // buffer grows 1, 2, 4 and so on. The cap is one past the limit, so that an oversized file can
    // fill that byte and trip the check above.
    if (used == text.size()) text.resize(std::min(text.size() * 2, kMax + 1));
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kelvo_base::read_utf8_file(path, context());
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Drops the spare zero bytes, which would otherwise end up in the text.
  text.resize(used);
  if (!kelvo_base::is_valid_utf8(text)) {
    return kelvo_base::with_context(context(), [&]() -> std::string {
      throw kelvo_base::Error("stream did not contain valid UTF-8");
    });
  }
  return text;
}

// Keeps the order of the list and drops items that are not strings, without a diagnostic. The
// caller must have checked that the value is an array.
std::vector<std::string> string_items(const kelvo_base::Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list.get_array()) {
    if (const std::string* s = item.if_string()) out.push_back(*s);
  }
  return out;
}

std::optional<std::string> interface_text(const kelvo_base::Json& value) {
  if (const std::string* s = value.if_string()) return *s;
  if (const kelvo_base::JsonObject* map = value.if_object()) {
    // The first key present decides, even when its value is not a string.
    for (std::string_view key : {"display_name", "displayName", "short_description", "shortDescription"}) {
      if (const kelvo_base::Json* v = map->find(key)) {
        if (const std::string* s = v->if_string()) return *s;
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Flattens a policy to texts: {"a": true, "b": ["x", "y"]} becomes "a=true" and "b=x,y". Numbers,
// nulls and nested mappings are left out, and a null pointer or a value that is neither list nor
// mapping gives an empty list.
std::vector<std::string> policy_texts(const kelvo_base::Json* value) {
  if (value == nullptr) return {};
  if (value->is_array()) return string_items(*value);
  std::vector<std::string> out;
  if (const kelvo_base::JsonObject* map = value->if_object()) {
    for (const auto& [key, v] : *map) {
      if (auto b = v.as_bool(); v.is_bool()) {
        out.push_back(key + "=" + (*b ? "true" : "false"));
      } else if (const std::string* s = v.if_string()) {
        out.push_back(key + "=" + *s);
      } else if (v.is_array()) {
        std::string joined;
        for (const auto& item : string_items(v)) {
          if (!joined.empty()) joined += ',';
          joined += item;
        }
        out.push_back(key + "=" + joined);
      }
    }
  }
  return out;
}

// "skills/demo/SKILL.md" gives "demo". A bare "SKILL.md" has an empty parent and gives none, which
// leads to the name "unnamed" if the file states no name.
std::optional<std::string> folder_fallback_name(const std::filesystem::path& path) {
  const std::string folder = path.parent_path().filename().native();
  if (folder.empty()) return std::nullopt;
  return kelvo_base::from_utf8_lossy(folder);
}

// Declared ahead because the loaders below call it before its definition near the end.
kelvo_api::skills::Skill skill_from_file_text(const std::filesystem::path& path, std::string_view text,
                                              kelvo_api::skills::SkillSource source, std::string canonical_path,
                                              SkillExposure default_exposure,
                                              const std::optional<std::string>& fallback_name, bool allow_plain);

}  // namespace

ParsedSkillMarkdown parse_skill_markdown_with_fallback(std::string_view text,
                                                       const std::optional<std::string>& fallback_name,
                                                       bool allow_plain) {
  if (text.starts_with("---\n")) return parse_with_frontmatter(text, fallback_name);
  if (allow_plain) return parse_plain(text, fallback_name);
  throw kelvo_base::Error("SKILL.md is missing YAML frontmatter");
}

kelvo_api::skills::Skill skill_from_markdown(std::string_view text, kelvo_api::skills::SkillSource source,
                                             std::string canonical_path, SkillExposure default_exposure,
                                             std::optional<kelvo_api::skills::SkillAgentMetadata> agent_metadata) {
  return build_skill(parse_skill_markdown_with_fallback(text, std::nullopt, false), std::move(source),
                     std::move(canonical_path), default_exposure, std::move(agent_metadata), {});
}

kelvo_api::skills::Skill load_skill_from_paths(const std::filesystem::path& path,
                                               kelvo_api::skills::SkillSource source, std::string canonical_path,
                                               SkillExposure default_exposure) {
  return load_skill_from_paths_with_options(path, std::move(source), std::move(canonical_path), default_exposure,
                                            folder_fallback_name(path), false);
}

kelvo_api::skills::Skill load_skill_from_paths_with_options(const std::filesystem::path& path,
                                                            kelvo_api::skills::SkillSource source,
                                                            std::string canonical_path,
                                                            SkillExposure default_exposure,
                                                            const std::optional<std::string>& fallback_name,
                                                            bool allow_plain) {
  // The dereference relies on read_text_file returning none only when absent_is_none is set; with
  // false it returns text or throws.
  std::string text = *read_text_file(path, "read skill file ", false);
  return skill_from_file_text(path, text, std::move(source), std::move(canonical_path), default_exposure,
                              fallback_name, allow_plain);
}

// None means only that the file is absent. A file that is present but malformed still throws,
// which lets a directory scan pass over plain folders yet report broken skills.
std::optional<kelvo_api::skills::Skill> detail::load_skill_if_present(const std::filesystem::path& path,
                                                                      kelvo_api::skills::SkillSource source,
                                                                      std::string canonical_path,
                                                                      SkillExposure default_exposure) {
  std::optional<std::string> text = read_text_file(path, "read skill file ", true);
  if (!text) return std::nullopt;
  return skill_from_file_text(path, *text, std::move(source), std::move(canonical_path), default_exposure,
                              folder_fallback_name(path), false);
}

// Reads loosely: parts of an unexpected shape are left out, and only text that fails to parse as
// YAML throws. A document that is not a mapping yields just the raw value.
kelvo_api::skills::SkillAgentMetadata parse_openai_agent_yaml(std::string_view text) {
  kelvo_base::Json doc = kelvo_base::with_context("parse agents/openai.yaml", [&] { return yaml::to_json(text); });
  kelvo_api::skills::SkillAgentMetadata out;
  if (const kelvo_base::JsonObject* map = doc.if_object()) {
    if (const kelvo_base::Json* v = map->find("interface")) out.interface = interface_text(*v);
    if (const kelvo_base::Json* deps = map->find("dependencies")) {
      // Dependencies may be a list or a mapping with a "tools" list.
      if (deps->is_array()) {
        out.dependencies = string_items(*deps);
      } else if (const kelvo_base::Json* tools = deps->find("tools"); deps->is_object() && tools && tools->is_array()) {
        out.dependencies = string_items(*tools);
      }
    }
    const kelvo_base::Json* policy = map->find("policy");
    // "policies" is consulted only if "policy" is absent; a "policy" of an unusable type hides it
    // and gives no texts.
    out.policies = policy_texts(policy ? policy : map->find("policies"));
  }
  // Must stay last, since map and the pointers found through it refer into doc.
  out.raw = std::move(doc);
  return out;
}

namespace {

kelvo_api::skills::Skill skill_from_file_text(const std::filesystem::path& path, std::string_view text,
                                              kelvo_api::skills::SkillSource source, std::string canonical_path,
                                              SkillExposure default_exposure,
                                              const std::optional<std::string>& fallback_name, bool allow_plain) {
  // Comes before the sidecar is touched, so a faulty skill file throws without a further open.
  ParsedSkillMarkdown parsed = parse_skill_markdown_with_fallback(text, fallback_name, allow_plain);
  std::optional<kelvo_api::skills::SkillAgentMetadata> agent_metadata;
  std::vector<std::string> sidecar_warnings;
  const std::filesystem::path sidecar = path.parent_path() / "agents" / "openai.yaml";
  try {
    // Opened at once: a missing sidecar (the common case) costs one call.
    if (auto yaml = read_text_file(sidecar, "read agent metadata ", true)) {
      agent_metadata = parse_openai_agent_yaml(*yaml);
    }
  } catch (const kelvo_base::Error& e) {
    sidecar_warnings.push_back(std::string("ignored agents/openai.yaml: ") + e.what());
  }
  return build_skill(std::move(parsed), std::move(source), std::move(canonical_path), default_exposure,
                     std::move(agent_metadata), std::move(sidecar_warnings));
}

}  // namespace

}  // namespace kelvo_skills::metadata
