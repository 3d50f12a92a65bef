/*
 * Builds the published method catalogue and the JSON Schema that describes it. Both start from
 * app_server_method_specs(), which copies the constant seeds into owning records, derives the type
 * names through method_type_name() and sorts by method. The manifest turns these specs into JSON,
 * while the schema takes only their names and spells out the other rules by hand. Those
 * hand-written keys and enum values therefore have to follow the json_record and json_enum
 * definitions in the header. Nothing is cached: each call builds its result anew.
 */
#include "kelvo_protocol/methods.hpp"

#include <algorithm>

namespace kelvo_protocol::methods {
namespace {

struct SpecialName {
  std::string_view method;
  std::string_view suffix;
  std::string_view name;
};
// Only the listed pairs are fixed. "vcs/sync" has a Result entry but no Params entry, so its
// parameters fall through to the derived name VcsSyncParams.
constexpr SpecialName kSpecialNames[] = {
    {"vcs/status", "Params", "VcsWorkspaceParams"},   {"vcs/status", "Result", "VcsStatus"},
    {"vcs/lines/list", "Params", "VcsWorkspaceParams"}, {"vcs/lines/list", "Result", "Vec<VcsLineOfWork>"},
    {"vcs/select", "Params", "VcsSelectionParams"},   {"vcs/select", "Result", "VcsOperationResult"},
    {"vcs/lines/switch", "Params", "VcsLineSwitchParams"}, {"vcs/lines/switch", "Result", "VcsOperationResult"},
    {"vcs/sync", "Result", "VcsOperationResult"},     {"vcs/restore", "Result", "VcsOperationResult"},
    {"vcs/changes/read", "Result", "VcsChangedContentPage"}, {"vcs/snapshot/create", "Result", "VcsSnapshot"},
};

// Fills an explicit array, so two strings such as "stable" and "experimental" become two elements.
// In a brace pair like the one in typed() they would stand for a key and its value.
kelvo_base::Json strings(std::initializer_list<const char*> items) {
  kelvo_base::Json out = kelvo_base::Json::array();
  for (const char* item : items) out.push_back(item);
  return out;
}

kelvo_base::Json typed(const char* type) { return kelvo_base::Json{{"type", type}}; }

}  // namespace

std::string method_type_name(std::string_view method, std::string_view suffix) {
  if (suffix == "Params" || suffix == "Result") {
    for (const auto& special : kSpecialNames) {
      if (special.method == method && special.suffix == suffix) return std::string(special.name);
    }
  }
  std::string name;
  bool word_start = true;
  for (char c : method) {
    if (c >= 'a' && c <= 'z') {
      name += word_start ? static_cast<char>(c - 'a' + 'A') : c;
      word_start = false;
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      // Capitals inside a word stay as they are, so "runStarted" becomes RunStarted. A digit also
      // ends the word start: "a1b" gives A1b, not A1B.
      name += c;
      word_start = false;
    } else {
      // Any other byte is dropped and only raises the flag, so "vcs/changes/read" gives
      // VcsChangesRead and a run of separators counts as one.
      word_start = true;
    }
  }
  name += suffix;
  return name;
}

std::vector<AppServerMethodSpec> app_server_method_specs() {
  std::vector<AppServerMethodSpec> specs;
  for (const auto& seed : method_seeds()) {
    AppServerMethodSpec spec;
    spec.method = std::string(seed.method);
    spec.params_type = method_type_name(seed.method, "Params");
    spec.result_type = method_type_name(seed.method, "Result");
    spec.stability = seed.stability;
    spec.feature_group = std::string(seed.feature_group);
    spec.idempotency = seed.idempotency;
    spec.side_effect = seed.side_effect;
    // Copies each view into a string that the spec owns, so a spec does not depend on the lifetime
    // of the seed table.
    for (auto note : seed.notifications) spec.notifications.emplace_back(note);
    specs.push_back(std::move(spec));
  }
  // Gives the manifest and the schema's list of names the same order, whatever order the seeds
  // have.
  std::sort(specs.begin(), specs.end(), [](const auto& a, const auto& b) { return a.method < b.method; });
  return specs;
}

kelvo_base::Json app_server_manifest_json() {
  kelvo_base::Json methods = kelvo_base::Json::array();
  for (const auto& spec : app_server_method_specs()) methods.push_back(kelvo_base::to_json(spec));
  kelvo_base::Json manifest = kelvo_base::Json::object();
  manifest["schemaVersion"] = 1u;
  manifest["unknownMethodsAllowed"] = true;
  manifest["methods"] = std::move(methods);
  return manifest;
}

kelvo_base::Json app_server_json_schema() {
  kelvo_base::Json names = kelvo_base::Json::array();
  for (const auto& spec : app_server_method_specs()) names.push_back(spec.method);

  kelvo_base::Json method = typed("string");
  method["enum"] = std::move(names);
  kelvo_base::Json notifications = typed("array");
  notifications["items"] = typed("string");

  kelvo_base::Json entry_properties = kelvo_base::Json::object();
  entry_properties["method"] = std::move(method);
  entry_properties["paramsType"] = typed("string");
  entry_properties["resultType"] = typed("string");
  entry_properties["stability"] = kelvo_base::Json{{"enum", strings({"stable", "experimental"})}};
  entry_properties["featureGroup"] = typed("string");
  entry_properties["idempotency"] = kelvo_base::Json{{"enum", strings({"idempotent", "nonIdempotent"})}};
  entry_properties["sideEffect"] = kelvo_base::Json{{"enum", strings({"readOnly", "localState", "externalProcess"})}};
  entry_properties["notifications"] = std::move(notifications);

  kelvo_base::Json items = typed("object");
  // "notifications" is not in this list because the spec's record leaves that key out when there
  // are none.
  items["required"] =
      strings({"method", "paramsType", "resultType", "stability", "featureGroup", "idempotency", "sideEffect"});
  items["properties"] = std::move(entry_properties);
  // Closes the object: a key added to AppServerMethodSpec's record makes manifests fail this
  // schema until entry_properties lists it too.
  items["additionalProperties"] = false;

  kelvo_base::Json methods = typed("array");
  methods["items"] = std::move(items);

  kelvo_base::Json properties = kelvo_base::Json::object();
  // Has to equal the number that app_server_manifest_json() writes, or the manifest would not
  // match its own schema.
  properties["schemaVersion"] = kelvo_base::Json{{"const", 1u}};
  properties["unknownMethodsAllowed"] = typed("boolean");
  properties["methods"] = std::move(methods);

  kelvo_base::Json schema = kelvo_base::Json::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["$id"] = "https://kelvo.net/schemas/app-server/kelvo-app-server.v1.json";
  schema["title"] = "Kelvo App Server Manifest";
  schema["type"] = "object";
  schema["required"] = strings({"schemaVersion", "unknownMethodsAllowed", "methods"});
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace kelvo_protocol::methods
