/*
 * Parses the text of setup files, masks secrets and builds item ids. parse_structured turns TOML,
 * YAML or JSON into one Json form, and front_matter_value picks a single value from a "---"
 * header. redact_json walks a Json and hands its strings to redact_text; both ask is_secret_key
 * whether a name marks a secret. Parsing does not redact, so its result still holds the secrets
 * until it has gone through redact_json.
 */
#include "kelvo_config/workflow_import/helpers.hpp"

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <array>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_config/detail/toml_read.hpp"
#include "kelvo_config/toml_parse.hpp"
#include "kelvo_config/yaml_limits.hpp"

namespace kelvo_config::workflow_import {

using kelvo_base::Json;

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Prefixes of credentials that providers issue; a string starting with one is
// a secret whatever key holds it.
constexpr std::array<std::string_view, 9> kTokenPrefixes = {"sk-", "ghp_", "gho_", "ghs_", "github_pat_",
                                                            "xoxb-", "xoxp-", "glpat-", "AKIA"};

bool looks_like_token(std::string_view text) {
  for (auto prefix : kTokenPrefixes) {
    // More than eight characters must follow the prefix and no space may occur, so "sk-" counts
    // from twelve characters on and ordinary prose is passed over.
    if (text.size() > prefix.size() + 8 && text.substr(0, prefix.size()) == prefix &&
        text.find(' ') == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::string redact_query(std::string_view query) {
  std::string out;
  std::size_t at = 0;
  // `<=` gives the empty pair after a trailing "&" its turn. "page=2&token=abc" keeps
  // "page=2&token=" and loses "abc".
  while (at <= query.size()) {
    std::size_t amp = query.find('&', at);
    std::string_view pair = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && is_secret_key(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    at = amp + 1;
  }
  return out;
}

Json yaml_to_json(const YAML::Node& node, std::size_t& nodes, std::size_t depth = 0) {
  // Counted before the children are visited: `nodes` is shared by the whole walk, `depth` belongs
  // to one branch. An aliased node counts again each time it is reached.
  count_yaml_node(nodes, depth);
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = kelvo_base::JsonObject{};
      for (const auto& item : node) out[item.first.as<std::string>()] = yaml_to_json(item.second, nodes, depth + 1);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item, nodes, depth + 1));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // yaml-cpp tags a quoted scalar "!", so "yes" or "12" in quotes stays text.
      if (node.Tag() == "!") return Json(text);  // quoted
      bool flag;
      if (YAML::convert<bool>::decode(node, flag)) return Json(flag);
      // Only a leading digit or "-" allows a number, so a plain ".inf" stays text. Integer is
      // tried first: `1.5` fails there and becomes a double, and `1.2.3` fails both and stays
      // text.
      if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        std::int64_t integer;
        if (YAML::convert<std::int64_t>::decode(node, integer)) return Json(integer);
        double real;
        if (YAML::convert<double>::decode(node, real)) return Json(real);
      }
      if (text == "~" || text == "null") return Json();
      return Json(text);
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  return Json();
}

}  // namespace

bool is_secret_key(std::string_view key) {
  std::string lower = lower_ascii(key);
  // These two must be the whole key, as "environment" or "author" would match a substring search.
  // The names below may stand anywhere, as in "GITHUB_TOKEN".
  if (lower == "env" || lower == "auth") return true;
  for (std::string_view needle : {"token", "secret", "password", "api_key", "apikey", "authorization", "credential",
                                  "private_key", "privatekey", "cookie", "bearer"}) {
    if (contains(lower, needle)) return true;
  }
  return false;
}

std::string redact_text(std::string_view text) {
  if (looks_like_token(text)) return std::string(kRedacted);
  std::string lower = lower_ascii(text);
  // "Bearer <credential>" (also "Authorization: Bearer ...").
  if (std::size_t bearer = lower.find("bearer "); bearer != std::string::npos) {
    // Lower-casing keeps byte positions, so an offset in `lower` fits `text`; 7 is the length of
    // "bearer ". In "Authorization: Bearer abc" the match is at 15 and the first 22 characters are
    // kept.
    return std::string(text.substr(0, bearer + 7)) + std::string(kRedacted);
  }
  // "--api-key=value", "TOKEN=value".
  if (std::size_t eq = text.find('='); eq != std::string_view::npos && text.find("://") == std::string_view::npos) {
    std::string_view name = text.substr(0, eq);
    while (!name.empty() && name.front() == '-') name.remove_prefix(1);
    std::string normalized(name);
    // is_secret_key knows "api_key", not "api-key", so "--api-key=abc" is recognised only after
    // this change.
    for (char& c : normalized) {
      if (c == '-') c = '_';
    }
    if (!name.empty() && is_secret_key(normalized)) return std::string(text.substr(0, eq + 1)) + std::string(kRedacted);
  }
  // URLs: a password in the user part and secret query parameters.
  if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    std::string out(text.substr(0, scheme + 3));
    std::string_view rest = text.substr(scheme + 3);
    std::size_t end_authority = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end_authority);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      std::size_t colon = user.find(':');
      out.append(colon == std::string_view::npos ? user : user.substr(0, colon));
      out.append(colon == std::string_view::npos ? "" : ":" + std::string(kRedacted));
      out.push_back('@');
      out.append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    if (end_authority == std::string_view::npos) return out;
    std::string_view tail = rest.substr(end_authority);
    std::size_t question = tail.find('?');
    if (question == std::string_view::npos) return out + std::string(tail);
    // The fragment is split off first, or it would count as part of the last parameter and vanish
    // with a masked value.
    std::size_t hash = tail.find('#', question);
    out.append(tail.substr(0, question + 1));
    out.append(redact_query(tail.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos
                                                                                      : hash - question - 1)));
    if (hash != std::string_view::npos) out.append(tail.substr(hash));
    return out;
  }
  return std::string(text);
}

Json redact_json(const Json& value) {
  if (value.is_object()) {
    Json out = kelvo_base::JsonObject{};
    for (const auto& [key, member] : value.get_object()) {
      // A secret key masks its whole member, so an "env" object becomes one marker string and its
      // variable names go too.
      out[key] = is_secret_key(key) ? Json(std::string(kRedacted)) : redact_json(member);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    const auto& items = value.get_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A value after a secret flag ("--token", "abc") is the secret itself.
      bool after_flag = false;
      if (i > 0 && items[i - 1].is_string()) {
        std::string_view flag = items[i - 1].get_string();
        // A flag with "=" carries its own value, which redact_text handles, so the next item is
        // not taken for it.
        if (flag.size() > 1 && flag.front() == '-' && flag.find('=') == std::string_view::npos) {
          std::string name(flag);
          name.erase(0, name.find_first_not_of('-'));
          for (char& c : name) {
            if (c == '-') c = '_';
          }
          after_flag = is_secret_key(name);
        }
      }
      out.push_back(after_flag && items[i].is_string() ? Json(std::string(kRedacted)) : redact_json(items[i]));
    }
    return out;
  }
  if (value.is_string()) return Json(redact_text(value.get_string()));
  return value;
}

std::variant<Json, std::string> parse_structured(const std::filesystem::path& path, std::string_view text) {
  // The extension is compared with its case; any other one, or none, means JSON. The result holds
  // a Json on success and the parser's message on failure.
  std::string extension = path.extension().string();
  try {
    if (extension == ".toml") {
      toml::table table = parse_toml(text);
      return detail::to_json_value(table);
    }
    if (extension == ".yaml" || extension == ".yml") {
      std::size_t nodes = 0;
      return yaml_to_json(YAML::Load(std::string(text)), nodes);
    }
    return kelvo_base::parse_json(text);
  } catch (const toml::parse_error& e) {
    // toml::parse_error is itself a std::exception, so its handler has to come before the general
    // one.
    return std::string(e.description());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> front_matter_value(std::string_view text, std::string_view key) {
  auto lines = kelvo_base::split(text, "\n");
  if (text.empty() || lines.empty()) return std::nullopt;
  auto clean = [](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  if (clean(lines[0]) != "---") return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = clean(lines[i]);
    if (line == "---") return std::nullopt;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (kelvo_base::trim(line.substr(0, colon)) != key) continue;
    std::string_view value = kelvo_base::trim(line.substr(colon + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// `limit` counts UTF-8 characters, not bytes, and the added mark comes on top. With limit 2, "aéb"
// moves i to 1, then 3, and gives "aé" plus the mark; a text of exactly `limit` characters comes
// back unchanged.
std::string truncate(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (count == limit) return std::string(text.substr(0, i)) + "\n...";
    unsigned char c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  }
  return std::string(text);
}

std::string file_hash(const std::filesystem::path& path) {
  return kelvo_base::hex_sha256(kelvo_base::read_required_regular_file(path, kelvo_base::kMaxHandWrittenFileBytes));
}

// The same type, path and hash give the same id, and a new content hash gives a new one. Changing
// a type's display name would change its ids as well. Of the digest 16 hex digits, 64 bits, are
// kept.
std::string import_id(kelvo_api::workflow::WorkflowSourceType type, std::string_view path, std::string_view hash) {
  std::string text = std::string(kelvo_api::workflow::display_name(type)) + ":" + std::string(path) + ":" +
                     std::string(hash);
  return "workflow-" + kelvo_base::hex_sha256(text).substr(0, 16);
}

}  // namespace kelvo_config::workflow_import
