/*
 * Answers whether a variable is withheld from two sources: a sorted built-in list, fixed on first
 * use, and a mutex-guarded set that grows as names are added directly or found in TOML. Names are
 * never removed from either. The environment is filtered afresh on each call, so a name must be
 * withheld before a child's options are prepared; options already filled keep their copy.
 */
#include "kelvo_config/credential_env.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "kelvo_config/detail/credential_keys.hpp"
#include "kelvo_config/toml_parse.hpp"

extern char** environ;

namespace kelvo_config::credential_env {

namespace {

const std::vector<std::string_view>& builtin_names() {
  // Allocated once and never freed, so lookups still work while other static objects are being
  // destroyed.
  static const std::vector<std::string_view>* const names = [] {
    auto* out = new std::vector<std::string_view>;
    for (std::span<const std::string_view> list : vars::kWithheld) out->insert(out->end(), list.begin(), list.end());
    std::sort(out->begin(), out->end());
    // std::unique drops only adjacent repeats, so the sort must come first: OPENAI_API_KEY stands
    // in two lists and ends up here once.
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return out;
  }();
  return *names;
}

struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

bool names_a_credential(std::string_view key) {
  for (std::string_view suffix : {"key_env", "token_env", "secret_env", "password_env"}) {
    if (key.ends_with(suffix)) return true;
  }
  return key == "database_url_env";
}

void walk(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    for (const auto& [key, value] : *table) {
      if (names_a_credential(key.str())) {
        // The value is the variable's name: api_key_env = "MY_KEY" withholds MY_KEY. A non-string
        // value is passed over, and the walk still descends into it.
        if (const auto* text = value.as_string()) withhold(text->get());
      }
      walk(value);
    }
  } else if (const toml::array* array = node.as_array()) {
    for (const auto& element : *array) walk(element);
  }
}

}  // namespace

std::span<const std::string_view> builtin_variables() { return builtin_names(); }

void withhold(std::string_view name) {
  // Environment names are cut at the first '=', so a name containing one could never match.
  if (name.empty() || name.find('=') != std::string_view::npos) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.names.find(name) == r.names.end()) r.names.emplace(name);
}

void detail::withhold_named_in(const toml::table& root) { walk(root); }

void withhold_named_in(std::string_view toml_text) {
  toml::table root;
  try {
    root = parse_toml(toml_text);
  } catch (const toml::parse_error&) {
    // text that is not TOML names no credentials to withhold
    return;
  }
  walk(root);
}

bool is_withheld(std::string_view name) {
  // Needs no lock, since the list does not change once built.
  if (std::binary_search(builtin_names().begin(), builtin_names().end(), name)) return true;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.names.find(name) != r.names.end();
}

std::vector<std::pair<std::string, std::string>> command_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  if (environ == nullptr) return out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (is_withheld(name)) continue;
    // Only the first '=' splits: "A=b=c" gives A and "b=c".
    out.emplace_back(std::string(name), std::string(text.substr(eq + 1)));
  }
  return out;
}

void withhold_from(kelvo_base::ProcessOptions& options) {
  if (!options.inherit_env) return;
  std::vector<std::pair<std::string, std::string>> env;
  for (auto& [name, value] : command_environment()) {
    // An explicit entry replaces the inherited one, and is kept even if its name is withheld.
    const bool set_anyway = std::any_of(options.env.begin(), options.env.end(),
                                        [&](const auto& entry) { return entry.first == name; });
    if (!set_anyway) env.emplace_back(std::move(name), std::move(value));
  }
  for (auto& entry : options.env) env.push_back(std::move(entry));
  options.env = std::move(env);
  // The list is now the whole environment; a second call returns at once.
  options.inherit_env = false;
}

}  // namespace kelvo_config::credential_env
