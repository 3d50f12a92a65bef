/*
 * Checks A2UI 1.0 messages given as JSON and appends them to a list of operations. envelope peels
 * off activities, tool calls and JSON text until it meets a single operation or a batch; operation
 * then checks the version and member names and passes the payload to components or data_update.
 * Every refusal is a thrown Error. Operations appended before the failure remain in `out`, so a
 * caller that wants all or nothing must drop them itself.
 */
#include "kelvo_a2ui/wire.hpp"

#include <unordered_set>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_a2ui::wire {

using kelvo_base::Error;

namespace {

[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

// Lets callers run their usual type check on an absent member: missing components, for example,
// fail as a value that is not an array.
const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json null_value;
  const Json* found = value.find(key);
  return found ? *found : null_value;
}

bool is_string(const Json* v, std::string_view text) {
  return v && v->is_string() && *v->if_string() == text;
}

// The single member's key selects the kind of action. The identifier calls are made for their
// exception; the returned name is not used.
void action(const Json& value) {
  if (!value.is_object()) fail("expected action object");
  const JsonObject& object = *value.if_object();
  if (object.size() != 1) fail("expected a single action");
  const auto& [key, payload] = object.member(0);
  if (key == "event") {
    identifier(payload, "name");
    if (const Json* context = payload.find("context"); context && !context->is_object()) {
      fail("expected an action context object");
    }
    return;
  }
  if (key != "functionCall") fail("invalid or missing A2UI @call");
  identifier(payload, "@call");
}

// An absent member is fine, but one that is present must be a usable identifier and an accepted
// catalog.
void catalog_member(const Json& object, std::string_view name, const char* message) {
  if (!object.contains(name)) return;
  if (!accepted_catalog(identifier(object, name))) fail(message);
}

}  // namespace

bool accepted_version(const Json& value) {
  const std::string* s = value.if_string();
  return s && (*s == "v1.0" || *s == "1.0");
}

bool accepted_catalog(std::string_view id) { return id == STANDARD_CATALOG_ID || id == BASIC_CATALOG_ID; }

// Charges 32 per value plus the bytes of a string or of an object's keys. {"a":"bc"} costs 33 for
// the object and 34 for the string, 67 in all. The depth test comes first and so bounds the
// recursion.
void measure(const Json& value, std::size_t depth, std::uint64_t& budget) {
  if (depth > MAX_DEPTH) fail("A2UI nesting limit exceeded");
  std::uint64_t cost = 32;
  if (const std::string* s = value.if_string()) {
    cost += s->size();
  } else if (const JsonObject* o = value.if_object()) {
    for (const auto& m : *o) cost += m.first.size();
  }
  // Compare before subtracting: the budget is unsigned and would wrap to a huge value. The parent
  // is paid for before its children, so a large payload stops early.
  if (budget < cost) fail("A2UI payload too large");
  budget -= cost;
  if (const JsonArray* a = value.if_array()) {
    for (const Json& e : *a) measure(e, depth + 1, budget);
  } else if (const JsonObject* o = value.if_object()) {
    for (const auto& m : *o) measure(m.second, depth + 1, budget);
  }
}

// Trimming serves only to refuse blank text; the string returned keeps its outer spaces. It is a
// reference into `object`, so copy it if it must outlive that value.
const std::string& identifier(const Json& object, std::string_view name) {
  const Json* v = object.find(name);
  const std::string* s = v ? v->if_string() : nullptr;
  if (!s || s->size() > MAX_IDENTIFIER || kelvo_base::trim(*s).empty()) {
    fail("invalid or missing A2UI " + std::string(name));
  }
  return *s;
}

// Accepts relative pointers as well, since the leading slash is optional; data_update demands an
// absolute one itself. "" and "/" pass without segments, while "/a//b" and "/a/" fail on an empty
// segment.
void check_path(std::string_view pointer) {
  if (pointer.size() > MAX_POINTER) fail("A2UI pointer too long");
  if (pointer.empty() || pointer == "/") return;
  if (pointer.front() == '/') pointer.remove_prefix(1);
  std::size_t count = 0;
  while (true) {
    std::size_t slash = pointer.find('/');
    std::string_view segment = pointer.substr(0, slash);
    ++count;
    // Names are compared as written, before any unescaping. The three refused ones reach an
    // object's prototype in JavaScript.
    if (count > MAX_POINTER_SEGMENTS || segment.empty() || segment == "prototype" || segment == "__proto__" ||
        segment == "constructor") {
      fail("invalid A2UI pointer segment");
    }
    for (std::size_t i = 0; i < segment.size(); ++i) {
      if (segment[i] != '~') continue;
      // JSON Pointer knows only "~0" for a tilde and "~1" for a slash, so "a~" and "~2" are
      // refused.
      if (i + 1 >= segment.size() || (segment[i + 1] != '0' && segment[i + 1] != '1')) {
        fail("bad A2UI pointer escape");
      }
    }
    if (slash == std::string_view::npos) break;
    pointer.remove_prefix(slash + 1);
  }
}

// Walks the whole value and checks each object that looks like a binding or a call; plain scalars
// pass. It counts no depth of its own, so the value should have been through measure beforehand.
void binding(const Json& value) {
  if (const JsonArray* a = value.if_array()) {
    for (const Json& e : *a) binding(e);
    return;
  }
  const JsonObject* o = value.if_object();
  if (!o) return;
  if (o->size() == 1 && o->contains("path")) fail("use @path in A2UI 1.0");
  if (o->contains("call")) {
    // Only an object made up solely of the older call members is refused. {"call":"x","label":"y"}
    // has a foreign member and passes as ordinary data.
    bool old_form = true;
    for (const auto& m : *o) {
      if (m.first != "call" && m.first != "args" && m.first != "returnType") old_form = false;
    }
    if (old_form) fail("use @call in A2UI 1.0");
  }
  if (const Json* path = o->find("@path")) {
    // A binding stands alone, so an object with "@path" and any other member is an error.
    if (o->size() > 1) fail("unexpected binding fields");
    if (!path->is_string()) fail("@path must be a string");
    check_path(*path->if_string());
  } else if (o->contains("@call")) {
    identifier(value, "@call");
    for (const auto& m : *o) {
      if (m.first != "@call" && m.first != "args" && m.first != "catalogId") fail("unexpected function fields");
    }
    catalog_member(value, "catalogId", "unsupported function catalog");
    if (const Json* args = o->find("args"); args && !args->is_object()) fail("function args must be an object");
  }
  // Also reaches "args", so calls and bindings nested in arguments obey the same rules.
  for (const auto& m : *o) binding(m.second);
}

UpdateComponents components(std::string_view surface_id, const Json& value) {
  const JsonArray* list = value.if_array();
  if (!list || list->empty()) fail("expected non-empty components");
  // Holds views of the ids inside `value`, which stays unchanged for the whole call, so no copies
  // are needed.
  std::unordered_set<std::string_view> seen;
  seen.reserve(list->size());
  for (const Json& component : *list) {
    const std::string& id = identifier(component, "id");
    if (!seen.insert(id).second) fail("duplicate component id " + id);
    if (identifier(component, "component") == "Surface") fail("Surface is reserved");
    for (const char* key : {"action", "onClick", "onSubmit"}) {
      if (const Json* a = component.find(key)) action(*a);
    }
    catalog_member(component, "catalogId", "unsupported component catalog");
    catalog_member(component, "@catalogId", "unsupported component catalog");
    // An object here is a template that needs both members. Having two, it also gets past
    // binding's refusal of a lone "path" when the loop below visits it.
    if (const Json* children = component.find("children"); children && children->is_object()) {
      identifier(*children, "componentId");
      check_path(identifier(*children, "path"));
    }
    // The dereference relies on identifier having found "id", which only an object can have.
    // Metadata may hold free data, so it is spared the binding rules.
    for (const auto& m : *component.if_object()) {
      if (m.first != "metadata" && m.first != "@metadata") binding(m.second);
    }
  }
  return UpdateComponents{std::string(surface_id), *list};
}

UpdateDataModel data_update(std::string_view surface_id, std::string_view path, const Json& value) {
  if (path.empty() || path.front() != '/') fail("expected an absolute JSON pointer");
  check_path(path);
  // Replacing the root with a scalar or an array would leave no members for later pointers to
  // address.
  if (path == "/" && !value.is_object()) fail("A2UI root data must be an object");
  return UpdateDataModel{std::string(surface_id), std::string(path), value};
}

void operation(const Json& value, std::vector<Operation>& out) {
  const Json* version = value.find("version");
  if (!version || !accepted_version(*version)) fail("expected A2UI version 1.0");
  // Finding "version" above has already shown that `value` is an object.
  const JsonObject& object = *value.if_object();
  // Two members means the version and one operation; they may come in either order, so the next
  // line picks the one that isn't the version.
  if (object.size() != 2) fail("expected a single A2UI operation");
  const auto& op = object.member(0).first == "version" ? object.member(1) : object.member(0);
  const std::string& name = op.first;
  static constexpr std::string_view create_members[] = {"catalogId", "sendDataModel", "metadata", "components",
                                                        "dataModel"};
  static constexpr std::string_view update_members[] = {"components"};
  static constexpr std::string_view data_members[] = {"path", "value"};
  const std::string_view* first = nullptr;
  const std::string_view* last = nullptr;
  if (name == "createSurface") {
    first = std::begin(create_members), last = std::end(create_members);
  } else if (name == "updateComponents") {
    first = std::begin(update_members), last = std::end(update_members);
  } else if (name == "updateDataModel") {
    first = std::begin(data_members), last = std::end(data_members);
  } else if (name == "deleteSurface") {
    // An empty range: with "surfaceId" let through separately below, a delete accepts no other
    // member.
    first = last = create_members;
  } else {
    fail("unsupported A2UI operation");
  }
  const Json& payload = op.second;
  if (!payload.is_object()) fail("invalid A2UI operation payload");
  for (const auto& m : *payload.if_object()) {
    if (m.first == "surfaceId") continue;
    bool ok = false;
    for (const std::string_view* p = first; p != last; ++p) ok = ok || *p == m.first;
    if (!ok) fail("unexpected " + name + " property");
  }
  const std::string& surface_id = identifier(payload, "surfaceId");
  if (name == "deleteSurface") {
    out.emplace_back(DeleteSurface{surface_id});
  } else if (name == "updateComponents") {
    out.emplace_back(components(surface_id, member_or_null(payload, "components")));
  } else if (name == "updateDataModel") {
    // Without a path the update replaces the whole data model, so its value must then be an
    // object.
    std::string_view path = "/";
    if (const Json* p = payload.find("path")) {
      if (!p->is_string()) fail("updateDataModel.path must be a string");
      path = *p->if_string();
    }
    const Json* v = payload.find("value");
    if (!v) fail("updateDataModel.value is required");
    out.emplace_back(data_update(surface_id, path, *v));
  } else {
    // The standard catalog and no sending of the data model apply unless the payload says
    // otherwise.
    CreateSurface create{surface_id, std::string(STANDARD_CATALOG_ID), false};
    if (payload.contains("catalogId")) {
      const std::string& catalog = identifier(payload, "catalogId");
      if (!accepted_catalog(catalog)) fail("unsupported A2UI catalog");
      create.catalog_id = catalog;
    }
    if (const Json* flag = payload.find("sendDataModel")) {
      if (!flag->is_bool()) fail("sendDataModel must be a boolean");
      create.send_data_model = *flag->as_bool();
    }
    // The creation goes first so that a consumer working in order knows the surface before its
    // content arrives. One message can therefore append up to three operations.
    out.emplace_back(std::move(create));
    if (const Json* c = payload.find("components")) out.emplace_back(components(surface_id, *c));
    if (const Json* d = payload.find("dataModel")) out.emplace_back(data_update(surface_id, "/", *d));
  }
}

namespace {

// Handles only additions to the end of the operation list. Changes to "/status" and "/rejected"
// are skipped, and anything else is refused because it can't be applied without the full earlier
// state.
void activity_patch(const Json& value, std::vector<Operation>& out) {
  const Json* patch = value.find("patch");
  const JsonArray* list = patch ? patch->if_array() : nullptr;
  if (!list) fail("missing activity patch");
  if (list->size() > MAX_BATCH) fail("A2UI activity patch too long");
  for (const Json& element : *list) {
    const Json* path = element.find("path");
    const Json* op = element.find("op");
    if (!path || !path->is_string() || !op || !op->is_string()) {
      fail("A2UI activity patch requires a complete snapshot");
    }
    const std::string& p = *path->if_string();
    const std::string& o = *op->if_string();
    if (o == "add" && (p == "/operations/-" || p == "/a2ui_operations/-")) {
      operation(member_or_null(element, "value"), out);
    } else if ((o == "add" || o == "replace") && (p == "/status" || p == "/rejected")) {
      continue;
    } else {
      fail("A2UI activity patch requires a complete snapshot");
    }
  }
}

// Takes a bare array or an object with exactly one of the three list keys. An object with none of
// them stays in `list_value` and fails the array test.
void batch(const Json& value, std::vector<Operation>& out) {
  const Json* list_value = &value;
  if (value.is_object()) {
    int found = 0;
    for (const char* key : {"messages", "operations", "a2ui_operations"}) {
      if (const Json* m = value.find(key)) {
        if (found++ == 0) list_value = m;
      }
    }
    if (found > 1) fail("ambiguous A2UI envelope");
  }
  const JsonArray* list = list_value->if_array();
  if (!list) fail("expected A2UI 1.0 operation or batch");
  if (list->empty() || list->size() > MAX_BATCH) fail("invalid A2UI batch length");
  for (std::size_t i = 0; i < list->size(); ++i) {
    try {
      operation((*list)[i], out);
    } catch (Error& e) {
      // Adds the zero-based position, so an error in the third entry names operation 2.
      throw std::move(e.context("A2UI operation " + std::to_string(i)));
    }
  }
}

}  // namespace

// `level` counts each step inward, both descents in the loop and parsed texts. A function call
// whose arguments are text goes "function" (1), "arguments" (2), parsed text (3). Only JSON parsed
// from text is charged to `budget` here; the value passed in is not.
void envelope(const Json& value, std::vector<Operation>& out, unsigned level, std::uint64_t& budget) {
  if (level > MAX_ENVELOPE_LEVEL) fail("too many nested A2UI envelopes");
  const Json* current = &value;
  // An absent key leads to the shared null, which the next round hands to batch, where it is
  // refused.
  auto descend = [&](std::string_view key) {
    current = &member_or_null(*current, key);
    if (++level > MAX_ENVELOPE_LEVEL) fail("too many nested A2UI envelopes");
  };
  while (true) {
    const Json& v = *current;
    if (const std::string* text = v.if_string()) {
      Json parsed;
      try {
        parsed = kelvo_base::parse_json(*text);
      } catch (const kelvo_base::JsonError& e) {
        throw std::move(Error(e.what()).context("invalid A2UI tool JSON"));
      }
      // As text, the content is a single value; measuring the parsed form applies the depth and
      // size limits to its inner structure. The same budget is passed on, so repeated nesting
      // can't renew it.
      measure(parsed, 0, budget);
      envelope(parsed, out, level + 1, budget);
      return;
    }
    if (!v.is_object()) {
      batch(v, out);
      return;
    }
    // Tested before the wrappers, so an object with a "version" is read as an operation even if it
    // also has a "type" or "role".
    if (v.contains("version")) {
      operation(v, out);
      return;
    }
    if (const Json* source = v.find("a2uiSourceVersion"); source && !accepted_version(*source)) {
      fail("only A2UI 1.0 is supported");
    }
    const Json* type = v.find("type");
    if (const Json* activity = v.find("activityType")) {
      if (!is_string(activity, "a2ui-surface") && !is_string(activity, "generative-ui-surface")) {
        fail("expected A2UI surface activity");
      }
      if (is_string(type, "ACTIVITY_DELTA")) {
        activity_patch(v, out);
        return;
      }
      // An activity without a "type" is treated as a snapshot; only a different type given as text
      // is refused.
      if (type && type->is_string() && !is_string(type, "ACTIVITY_SNAPSHOT")) fail("unsupported A2UI activity type");
      descend("content");
    } else if (is_string(type, "TOOL_CALL_RESULT") || is_string(v.find("role"), "tool")) {
      descend("content");
    } else if (is_string(type, "function")) {
      // The inner object holds "name" and "arguments", so the next round takes the branch below
      // and checks the tool name there.
      descend("function");
    } else if (v.contains("arguments")) {
      if (!is_string(v.find("name"), "render_ui")) fail("expected render_ui tool call");
      descend("arguments");
    } else {
      batch(v, out);
      return;
    }
  }
}

}  // namespace kelvo_a2ui::wire
