// `kelvo marketplace`, `kelvo plugin` and `kelvo setup`: plugin marketplaces,
// installed plugin variants, and the first-run install of the default
// marketplaces. Fields are read from the answers by name and printed in
// their display forms.
#include <filesystem>
#include <system_error>

#include "kelvo_api/marketplace.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_config/marketplaces/source.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;

// Thrown as the error text when the action is missing or unknown. A known action that lacks its
// own argument throws a narrower usage line, so a new action has to be added both here and in the
// chain of run_marketplace_cli.
const std::string_view kMarketplaceUsage = "usage: kelvo marketplace <list|install-default [selection]|add|refresh|remove|search|show>";

// Covers the whole command. `disable` and `uninstall` have their own texts for a missing key, and
// the actions that take two ids report that through marketplace_plugin_args.
const std::string_view kPluginUsage = "usage: kelvo plugin <preview|install [--all-variants]|install-all|list|disable|uninstall>";

const std::string_view kSetupUsage = "usage: kelvo setup antigravity | kelvo setup marketplaces [--defaults all|anthropic|cursor|codex|none]";

namespace {

// Parses the user's word into a default selection and writes it back as JSON, so the request
// carries the spelling of the API and not the one typed. The dereference relies on a selection
// being written as a JSON string. A word the parser refuses throws here, before any install
// request is sent.
std::string selection_text(const std::string& text) {
  try {
    return std::string(*kelvo_base::to_json(kelvo_api::marketplace::default_selection_from_str(text)).if_string());
  } catch (const kelvo_base::Error& error) {
    // Carries over the message alone, so the command line shows one plain line of text for a bad
    // selection.
    throw Error(error.what());
  }
}

// Shared by `marketplace install-default` and `setup marketplaces`, which therefore print the same
// rows: id, state and display name, split by tabs. An empty array gives an empty string.
std::string installed_marketplaces(const Json& result) {
  std::string text;
  for (const Json& marketplace : array_field(result, "marketplaces")) {
    text += text_field(marketplace, "id") + "\t" + display_word(field(marketplace, "state")) + "\t" +
            text_field(marketplace, "displayName") + "\n";
  }
  return text;
}

Json selection_params(const std::string& selection) { return Json{{"selection", selection}}; }

// Gives no value both when `--kind` is absent and when it is `auto`; add_params then leaves the
// key out of the request. `anthropic` is a second name for `claude`, so `--kind anthropic` sends
// "claude". The other accepted names go through unchanged.
std::optional<std::string> marketplace_kind_arg(const Words& words) {
  std::optional<std::string> kind = flag_value(words, "--kind");
  if (!kind || *kind == "auto") return std::nullopt;
  if (*kind == "claude" || *kind == "anthropic") return "claude";
  if (*kind == "cursor" || *kind == "codex" || *kind == "kelvo" || *kind == "custom") return kind;
  throw Error("unknown marketplace kind " + *kind);
}

// Builds the source object from the first match in a fixed order: --path, --github, --git,
// --http-json, then the bare word after the id. Later options are not looked at once one has
// matched, so `--path a --github b/c` gives a localPath source for `a`. Each kind has its own
// keys, and changing the order changes which source wins.
Json source_arg(const Words& words) {
  // Copies an option only if it was given, so an absent one leaves no key behind rather than a
  // null or an empty string.
  auto put = [&](Json& source, std::string_view option, std::string_view key) {
    if (auto value = flag_value(words, option)) source[key] = *value;
  };
  // A local path takes no further options. A github source takes a ref, a catalogue path and a
  // plugin root, a git source only the first two, and an httpJson source none.
  if (auto path = flag_value(words, "--path")) return Json{{"kind", "localPath"}, {"path", *path}};
  if (auto repo = flag_value(words, "--github")) {
    Json source{{"kind", "github"}, {"repo", *repo}};
    put(source, "--ref", "refName");
    put(source, "--catalog-path", "catalogPath");
    put(source, "--plugin-root", "pluginRoot");
    return source;
  }
  if (auto url = flag_value(words, "--git")) {
    Json source{{"kind", "git"}, {"url", *url}};
    put(source, "--ref", "refName");
    put(source, "--catalog-path", "catalogPath");
    return source;
  }
  if (auto url = flag_value(words, "--http-json")) return Json{{"kind", "httpJson"}, {"url", *url}};
  // Else the word after the id names the source by its look.
  if (const std::string* text = word(words, 2)) {
    if (text->starts_with("http://") || text->starts_with("https://")) {
      // The ending decides between the two kinds of URL: one that ends in `.git` is a repository
      // to fetch, any other is taken as the catalogue itself.
      if (!text->ends_with(".git")) return Json{{"kind", "httpJson"}, {"url", *text}};
      Json source{{"kind", "git"}, {"url", *text}};
      put(source, "--ref", "refName");
      put(source, "--catalog-path", "catalogPath");
      return source;
    }
    std::error_code ec;
    // The status is taken of the link itself, so a dangling symlink still counts as existing. With
    // the error code nothing is thrown, and only a definite "not found" counts as missing: a path
    // that cannot be examined for another reason is still treated as local.
    const bool exists = std::filesystem::symlink_status(*text, ec).type() != std::filesystem::file_type::not_found;
    // `team/plugins` is read as a github repository only while nothing of that name exists
    // relative to the working folder; once such a folder is there, the same words mean the folder.
    // A word without a slash, such as `plugins`, is a local path whether it exists or not.
    if (text->find('/') != std::string::npos && !exists) {
      Json source{{"kind", "github"}, {"repo", *text}};
      put(source, "--ref", "refName");
      put(source, "--catalog-path", "catalogPath");
      put(source, "--plugin-root", "pluginRoot");
      return source;
    }
    return Json{{"kind", "localPath"}, {"path", *text}};
  }
  // Reached when none of the four source options was given and no word follows the id.
  throw Error("kelvo marketplace add requires --path PATH, --github OWNER/REPO, --git URL, or --http-json URL");
}

// The display name falls back to the id when `--name` is absent. The kind is checked before the
// source, so with both wrong the kind is the one reported, and either error is thrown before the
// add request is sent.
Json add_params(const Words& words, const std::string& id) {
  Json params{{"id", id}, {"displayName", flag_value(words, "--name").value_or(id)}};
  if (auto kind = marketplace_kind_arg(words)) params["kind"] = *kind;
  params["source"] = source_arg(words);
  return params;
}

// The ids are taken by position after the action: `install m p` gives {m, p}. The order of the
// pair matters, since plugin_params reads the first as the marketplace and the second as the
// plugin.
std::pair<std::string, std::string> marketplace_plugin_args(const Words& words) {
  if (words.size() < 3) throw Error("expected MARKETPLACE_ID PLUGIN_ID");
  return {words[1], words[2]};
}
Json plugin_params(const std::pair<std::string, std::string>& ids) {
  return Json{{"marketplaceId", ids.first}, {"pluginId", ids.second}};
}
Json marketplace_id_params(const std::string& id) { return Json{{"marketplaceId", id}}; }
Json variant_params(const std::string& key) { return Json{{"variantKey", key}}; }

// Takes any JSON value and gives an empty string for one that is not an array, because the refresh
// branch hands over the answer's member without checking its type.
std::string plugin_entries(const Json& plugins) {
  std::string text;
  if (plugins.if_array() == nullptr) return text;
  for (const Json& entry : *plugins.if_array()) {
    // The slug sits one level down, inside the entry's identity key; the other columns come from
    // the entry itself.
    text += text_field(entry, "pluginId") + "\t" + display_word(field(entry, "kind")) + "\t" +
            text_field(entry, "displayName") + "\t" + text_field(field(entry, "identityKey"), "canonicalSlug") + "\n";
  }
  return text;
}

// One row for one installed variant. A single install prints it once, an install of all variants
// once per returned record, so scripts can read both outputs alike.
std::string installed_line(const Json& record) {
  return "installed\t" + text_field(record, "variantKey") + "\t" + text_field(record, "installPath") + "\n";
}

// Shown only when the id is missing. An id without a source gets the message at the end of
// source_arg instead.
constexpr std::string_view kAddUsage =
    "usage: kelvo marketplace add ID [--kind auto|claude|cursor|codex|kelvo|custom] (--path PATH|--github "
    "OWNER/REPO|--git URL|--http-json URL) [--name NAME] [--ref REF] [--catalog-path PATH] [--plugin-root PATH]";

// The selection is taken by value, so the coroutine keeps its own copy while it is suspended. The
// command is only referred to: the caller has to keep it alive until this task has finished, which
// run_setup_cli does by awaiting it on the spot.
kelvo_base::Task<void> install_defaults(Command& command, std::string selection) {
  auto client = co_await command.client();
  Json result = co_await call(*client, "marketplaces/install_default", selection_params(selection));
  command.io.out(installed_marketplaces(result));
}

}  // namespace

kelvo_base::Task<void> run_marketplace_cli(Command command, Words words) {
  // This process's own user at its own command line: file:// catalogues of
  // this machine may be read (never for a server's remote clients).
  kelvo_config::marketplaces::set_local_file_sources_allowed(true);
  // The client is obtained before the action is looked at, so a failure to get one is reported
  // ahead of any usage text, even for an unknown action.
  auto client = co_await command.client();
  // With no words at all the action is an empty string, which matches no branch and ends in the
  // usage error.
  const std::string action = words.empty() ? std::string() : words[0];
  // Points into `words`, which this coroutine owns by value, so it stays valid across the awaits.
  // It is null when there is no second word. What it means depends on the action: a marketplace
  // id, a selection for install-default, or the query for search.
  const std::string* id = word(words, 1);
  auto& out = command.io.out;
  if (action == "list") {
    Json result = co_await call(*client, "marketplaces/list", kelvo_base::Json::object());
    std::string text;
    for (const Json& m : array_field(result, "marketplaces")) {
      // A missing flag, or one that is not a boolean, counts as enabled; only an explicit false
      // prints "disabled".
      const Json* enabled = m.find("enabled");
      text += text_field(m, "id") + "\t" + display_word(field(m, "kind")) + "\t" + display_word(field(m, "state")) +
              "\t" + (enabled == nullptr || enabled->as_bool().value_or(true) ? "enabled" : "disabled") + "\t" +
              text_field(m, "displayName") + "\n";
    }
    out(text);
  } else if (action == "install-default" || action == "install-defaults") {
    // Only a word the user typed goes through selection_text and can be refused; the default is
    // sent as the literal "all".
    std::string selection = id != nullptr ? selection_text(*id) : std::string("all");
    Json result = co_await call(*client, "marketplaces/install_default", selection_params(selection));
    out(installed_marketplaces(result));
  } else if (action == "add") {
    if (id == nullptr) throw Error(std::string(kAddUsage));
    Json result = co_await call(*client, "marketplaces/add", add_params(words, *id));
    const Json& m = field(result, "marketplace");
    out("added\t" + text_field(m, "id") + "\t" + display_word(field(m, "kind")) + "\t" + text_field(m, "displayName") +
        "\n");
  } else if (action == "refresh") {
    if (id == nullptr) throw Error("usage: kelvo marketplace refresh MARKETPLACE_ID");
    Json result = co_await call(*client, "marketplaces/refresh", marketplace_id_params(*id));
    const Json& m = field(result, "marketplace");
    // Looked up as optional: an answer without the member is reported as 0 plugins with no rows
    // below, and is not an error.
    const Json* plugins = result.find("plugins");
    std::size_t count = plugins != nullptr ? plugins->size() : 0;
    out("refreshed\t" + text_field(m, "id") + "\t" + std::to_string(count) + " plugins\n" +
        (plugins != nullptr ? plugin_entries(*plugins) : std::string()));
  } else if (action == "remove") {
    if (id == nullptr) throw Error("usage: kelvo marketplace remove MARKETPLACE_ID");
    Json result = co_await call(*client, "marketplaces/remove", marketplace_id_params(*id));
    out("removed\t" + bool_text(bool_field(result, "removed")) + "\n");
  } else if (action == "search") {
    Json params = Json::object();
    // Without a word the request is an empty object, with no "query" key at all. Only this one
    // word is used, so a query of several words has to be quoted in the shell.
    if (id != nullptr) params["query"] = *id;
    Json result = co_await call(*client, "marketplaces/search", std::move(params));
    std::string text;
    for (const Json& hit : array_field(result, "plugins")) {
      // Each hit is one plugin with its variants nested inside, so the row gives their number and
      // not the variants themselves.
      text += text_field(field(hit, "identityKey"), "canonicalSlug") + "\t" + text_field(hit, "displayName") + "\t" +
              std::to_string(array_field(hit, "variants").size()) + " variants\n";
    }
    out(text);
  } else if (action == "show") {
    auto ids = marketplace_plugin_args(words);
    Json result = co_await call(*client, "marketplaces/plugin", plugin_params(ids));
    const Json* plugin = opt_value(result, "plugin");
    // A plugin that was not found prints as `null`, so the output can still be parsed as JSON and
    // the run does not fail.
    out((plugin != nullptr ? kelvo_base::to_json_pretty(*plugin) : std::string("null")) + "\n");
  } else {
    throw Error(std::string(kMarketplaceUsage));
  }
}

kelvo_base::Task<void> run_plugin_cli(Command command, Words words) {
  auto client = co_await command.client();
  const std::string action = words.empty() ? std::string() : words[0];
  auto& out = command.io.out;
  if (action == "list") {
    Json result = co_await call(*client, "plugins/list_installed", kelvo_base::Json::object());
    std::string text;
    for (const Json& r : array_field(result, "plugins")) {
      text += text_field(r, "variantKey") + "\t" + text_field(r, "marketplaceId") + "\t" + text_field(r, "pluginId") +
              "\t" + display_word(field(r, "state")) + "\n";
    }
    out(text);
  } else if (action == "preview") {
    auto ids = marketplace_plugin_args(words);
    Json result = co_await call(*client, "plugins/preview_install", plugin_params(ids));
    out(kelvo_base::to_json_pretty(field(result, "preview")) + "\n");
  } else if (action == "install" && !has_word(words, "--all-variants")) {
    // Installs one variant record. The same action with `--all-variants` fails this branch's
    // condition and falls to the next one, so the order of the two branches must stay.
    auto ids = marketplace_plugin_args(words);
    Json result = co_await call(*client, "plugins/install", plugin_params(ids));
    out(installed_line(field(result, "plugin")));
  } else if (action == "install" || action == "install-all" || action == "install-all-variants") {
    // Three spellings meet here: `install --all-variants`, `install-all` and
    // `install-all-variants`. The answer is a list of records, where the single install returns
    // one.
    auto ids = marketplace_plugin_args(words);
    Json result = co_await call(*client, "plugins/install_all_variants", plugin_params(ids));
    std::string text;
    for (const Json& r : array_field(result, "plugins")) text += installed_line(r);
    out(text);
  } else if (action == "disable") {
    const std::string* key = word(words, 1);
    if (key == nullptr) throw Error("usage: kelvo plugin disable VARIANT_KEY");
    Json result = co_await call(*client, "plugins/disable", variant_params(*key));
    // The answer has no flag for success: a returned plugin record is what prints as true, and its
    // absence as false. Uninstall, in contrast, reads an explicit "removed" boolean.
    out("disabled\t" + bool_text(opt_value(result, "plugin") != nullptr) + "\n");
  } else if (action == "uninstall") {
    const std::string* key = word(words, 1);
    if (key == nullptr) throw Error("usage: kelvo plugin uninstall VARIANT_KEY");
    Json result = co_await call(*client, "plugins/uninstall", variant_params(*key));
    out("removed\t" + bool_text(bool_field(result, "removed")) + "\n");
  } else {
    throw Error(std::string(kPluginUsage));
  }
}

kelvo_base::Task<void> run_setup_cli(Command command, Words words) {
  // The words are checked here before any client is asked for, so a usage mistake is reported
  // without one, unlike in the marketplace and plugin commands.
  const std::string* action = word(words, 0);
  if (action != nullptr && *action == "antigravity") {
    throw Error("antigravity is not built into this Kelvo distribution");
  }
  // The null test has to come first, because the comparison dereferences the pointer.
  if (action == nullptr || *action != "marketplaces") {
    throw Error(std::string(kSetupUsage));
  }
  std::optional<std::string> chosen = flag_value(words, "--defaults");
  // Settled before install_defaults gets its client, so a bad `--defaults` value fails early.
  // Without the option the selection is "all"; an accepted "none" is still sent as a request like
  // any other.
  std::string selection = chosen ? selection_text(*chosen) : std::string("all");
  co_await install_defaults(command, std::move(selection));
}

}  // namespace kelvo::commands
