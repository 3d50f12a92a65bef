/*
 * Builds a document of surfaces from streamed JSON and works out what a component shows and sends.
 * append_json turns complete values into operations, runs them through update on a copy, checks
 * the copy with validate and only then replaces surfaces_, so a thrown Error leaves the document
 * as it was. A surface keeps definitions, a data model and the user's edits, keyed by component id
 * and scope. props lays the edits over the resolved definition, except for bound properties, which
 * show the model. Scopes are paths into the model, so a removal there has to be followed by
 * rebase_edits.
 */
#include "kelvo_a2ui/document.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "kelvo_a2ui/binding.hpp"
#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_a2ui/render/category.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_a2ui::document {

using kelvo_base::Error;
using kelvo_base::JsonArray;

namespace {

[[noreturn]] void fail(std::string message) { throw Error(std::move(message)); }

// The "@path" of a property bound to the data model.
const std::string* bound_path(const Json* property) {
  if (!property || !property->is_object()) return nullptr;
  const Json* path = property->find("@path");
  return path ? path->if_string() : nullptr;
}

bool has_path_key(const Json* property) { return property && property->is_object() && property->contains("@path"); }

std::size_t entry_size(const InstanceKey& key, const Json& value) {
  return key.first.size() + key.second.size() + json_text::compact(value).size();
}

// The child ids a component refers to.
void child_ids(const Json& component, std::vector<const std::string*>& out) {
  for (const char* key : {"child", "trigger", "content"}) {
    if (const Json* v = component.find(key); v && v->is_string()) out.push_back(v->if_string());
  }
  if (const Json* children = component.find("children")) {
    if (const Json* template_id = children->is_object() ? children->find("componentId") : nullptr;
        template_id && template_id->is_string()) {
      out.push_back(template_id->if_string());
    }
    if (const JsonArray* list = children->if_array()) {
      for (const Json& c : *list) {
        if (c.is_string()) out.push_back(c.if_string());
      }
    }
  }
  if (const Json* cells = component.find("cellComponents"); cells && cells->is_array()) {
    for (const Json& c : *cells->if_array()) {
      if (c.is_string()) out.push_back(c.if_string());
    }
  }
  if (const Json* tabs = component.find("tabs"); tabs && tabs->is_array()) {
    for (const Json& tab : *tabs->if_array()) {
      if (const Json* c = tab.find("child"); c && c->is_string()) out.push_back(c->if_string());
    }
  }
}

// A depth-first walk that measures subtree height: a leaf is 1, its parent 2. depths remembers
// finished ids, so a shared child is walked once, and in_progress holds the path from the start to
// the current id. Both keep views of strings owned by the surface, which must not change
// meanwhile.
struct TreeCheck {
  const Surface& surface;
  std::unordered_map<std::string_view, std::size_t> depths;
  std::unordered_set<std::string_view> in_progress;

  std::size_t visit(const std::string& id) {
    if (auto it = depths.find(id); it != depths.end()) return it->second;
    const Json* component = surface.component(id);
    // A reference to an id that is not defined counts 0 and is no error, so a parent may arrive
    // before its child.
    if (!component) return 0;
    // Stops the recursion itself at MAX_TREE_DEPTH levels; the second test below catches a short
    // path that ends in a tall subtree already in depths.
    if (in_progress.size() >= MAX_TREE_DEPTH) fail("component tree too deep");
    if (!in_progress.insert(id).second) fail("cyclic component reference at " + id);
    std::size_t depth = 1;
    std::vector<const std::string*> children;
    child_ids(*component, children);
    for (const std::string* child : children) depth = std::max(depth, visit(*child) + 1);
    if (depth > MAX_TREE_DEPTH) fail("component tree too deep");
    in_progress.erase(id);
    depths.emplace(id, depth);
    return depth;
  }
};

Surface* find_in(std::vector<Surface>& surfaces, std::string_view id) {
  for (Surface& s : surfaces) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

}  // namespace

const Json* Surface::component(std::string_view component_id) const { return components.find(component_id); }

// A new map is built because map keys are fixed and a moved scope could land on a key not yet
// visited. An edit whose scope gets no new value from rebase is dropped.
void Surface::rebase_edits(const model::Removal& removal) {
  std::map<InstanceKey, Json> next;
  for (auto& [key, value] : edits) {
    if (std::optional<std::string> scope = removal.rebase(key.second)) {
      next.emplace(InstanceKey{key.first, std::move(*scope)}, std::move(value));
    }
  }
  edits = std::move(next);
}

// update has already checked that id and component are strings in the replacement. A changed kind
// drops the component's edits in every scope. With the same kind, an edited property is forgotten
// when the new definition binds it or no longer has it; the entry stays, even empty, so touched
// still reports it.
void Surface::prune_edits(const Json& old_definition, const Json& replacement) {
  const std::string& id = replacement.find("id")->get_string();
  const Json* old_kind = old_definition.find("component");
  bool same_kind = old_kind && old_kind->is_string() && *old_kind == *replacement.find("component");
  // Keys sort by id and then scope, so the empty scope finds the first entry of this id and the
  // rest follow it. erase hands back the next one, hence no step in the loop header.
  for (auto it = edits.lower_bound(InstanceKey{id, ""}); it != edits.end() && it->first.first == id;) {
    if (!same_kind) {
      it = edits.erase(it);
      continue;
    }
    if (JsonObject* values = it->second.if_object()) {
      std::vector<std::string> drop;
      for (const auto& [property, value] : *values) {
        const Json* now = replacement.find(property);
        if (has_path_key(now) || (!now && old_definition.contains(property))) drop.push_back(property);
      }
      for (const std::string& property : drop) values->shift_remove(property);
    }
    ++it;
  }
}

std::size_t Surface::input_size() const {
  std::size_t total = 0;
  for (const auto& [key, value] : edits) total += entry_size(key, value);
  return total;
}

void Surface::edit(std::string_view component_id, std::string_view scope, std::string_view property,
                   const Json& value) {
  const Json* definition = component(component_id);
  if (!definition) fail("missing component");
  const std::string* path = bound_path(definition->find(property));
  std::string target = path ? binding::pointer(scope, *path) : std::string();
  InstanceKey key{std::string(component_id), std::string(scope)};
  auto existing = edits.find(key);
  // A bound edit goes to the model, and with an entry already there no input bytes are added, so
  // the limit is not tested.
  if (path && existing != edits.end()) {
    model.user_write(target, value);
    return;
  }
  // For the first edit of a bound property the entry stays an empty object, kept as the mark that
  // touched looks for.
  Json entry = existing != edits.end() ? existing->second : Json::object();
  if (!entry.is_object()) entry = Json::object();
  if (!path) entry.get_object().insert_or_assign(std::string(property), value);
  // The old entry is being replaced, so its size is taken off: with 100 in total, 30 old and 45
  // new, 70 + 45 = 115 is compared with the limit.
  std::size_t others = input_size() - (existing != edits.end() ? entry_size(key, existing->second) : 0);
  if (others + entry_size(key, entry) > INPUT_LIMIT) fail("surface input too large");
  // The model is written after the limit test, so an edit refused for its size changes nothing.
  if (path) model.user_write(target, value);
  edits.insert_or_assign(std::move(key), std::move(entry));
}

void Surface::set_data(std::string_view path, const model::Change& change) {
  if (std::optional<model::Removal> removal = model.user_write(path, change)) rebase_edits(*removal);
}

bool Surface::touched(std::string_view component_id, std::string_view scope) const {
  return edits.count(InstanceKey{std::string(component_id), std::string(scope)}) > 0;
}

std::optional<Json> Surface::props(std::string_view component_id, std::string_view scope) const {
  const Json* definition = component(component_id);
  if (!definition) return std::nullopt;
  binding::Resolver resolver(model.data, scope);
  std::optional<Json> resolved = resolver.walk(*definition);
  if (!resolved || !resolved->is_object()) return std::nullopt;
  auto entry = edits.find(InstanceKey{std::string(component_id), std::string(scope)});
  if (entry != edits.end() && entry->second.is_object()) {
    for (const auto& [property, value] : *entry->second.if_object()) {
      // Tested on the definition, since in the resolved object the binding has given way to its
      // value.
      if (!bound_path(definition->find(property))) resolved->get_object().insert_or_assign(property, value);
    }
  }
  return resolved;
}

Action Surface::event(std::string_view source_component_id, std::string_view scope, const Json& action,
                      std::chrono::system_clock::time_point now) const {
  binding::Resolver resolver(model.data, scope);
  Json resolved = resolver.walk(action).value_or(Json());
  const Json* name = resolved.find("name");
  if (!name || !name->is_string() || name->if_string()->empty()) fail("action needs a name");
  const Json* context = resolved.find("context");
  if (context && !context->is_object()) fail("expected event context object");
  JsonObject body;
  body.push_back_new("name", *name);
  body.push_back_new("surfaceId", id);
  body.push_back_new("sourceComponentId", std::string(source_component_id));
  body.push_back_new("timestamp", utc_timestamp(now));
  body.push_back_new("context", context ? *context : Json::object());
  if (const Json* message = resolved.find("userMessage"); message && message->is_string()) {
    body.push_back_new("userMessage", *message);
  }
  JsonObject message;
  message.push_back_new("version", "1.0");
  message.push_back_new("action", Json(std::move(body)));
  Action out{Json(std::move(message)), std::nullopt};
  if (send_data_model) out.data_model = model.data;
  return out;
}

Surface* Document::find(std::string_view id) { return find_in(surfaces_, id); }

const Surface* Document::find(std::string_view id) const {
  for (const Surface& s : surfaces_) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// A failure can leave surfaces half changed, so the caller must pass a copy it can discard, as
// append_json does.
void Document::update(std::vector<Surface>& surfaces, const wire::Operation& operation) {
  if (const auto* create = std::get_if<wire::CreateSurface>(&operation)) {
    // The limit comes before the duplicate.
    if (surfaces.size() >= MAX_SURFACES) fail("too many surfaces");
    if (find_in(surfaces, create->surface_id)) fail("duplicate surface " + create->surface_id);
    Surface s;
    s.id = create->surface_id;
    s.catalog_id = create->catalog_id;
    s.send_data_model = create->send_data_model;
    surfaces.push_back(std::move(s));
  } else if (const auto* update = std::get_if<wire::UpdateComponents>(&operation)) {
    Surface* surface = find_in(surfaces, update->surface_id);
    if (!surface) fail("unknown surface " + update->surface_id);
    for (const Json& component : update->components) {
      const Json* id = component.find("id");
      if (!id || !id->is_string()) fail("missing component id");
      const Json* kind = component.find("component");
      if (!kind || !kind->is_string()) fail("missing component kind");
      if (!render::category(*kind->if_string())) fail("unsupported component " + *kind->if_string());
      if (*kind->if_string() == "Button" && component.contains("action")) {
        // The component's catalogId wins over its @catalogId, and that over the surface's catalog.
        // An action on a Button needs the basic catalog and no onClick beside it.
        const std::string* catalog = &surface->catalog_id;
        if (const Json* own = component.find("catalogId"); own && own->is_string()) {
          catalog = own->if_string();
        } else if (const Json* at = component.find("@catalogId"); at && at->is_string()) {
          catalog = at->if_string();
        }
        if (*catalog != BASIC_CATALOG_ID || component.contains("onClick")) fail("standardUI buttons use onClick");
      }
      // Pruning needs the old definition, which the insert below overwrites.
      if (const Json* old_definition = surface->components.find(*id->if_string())) {
        surface->prune_edits(*old_definition, component);
      }
      surface->components.insert_or_assign(*id->if_string(), component);
      // Counted after the insert, so replacing a component in a full surface still passes.
      if (surface->components.size() > MAX_COMPONENTS) fail("too many components");
    }
  } else if (const auto* data = std::get_if<wire::UpdateDataModel>(&operation)) {
    Surface* surface = find_in(surfaces, data->surface_id);
    if (!surface) fail("unknown surface " + data->surface_id);
    // Only the agent removes with null.
    model::Change change = data->value.is_null() ? model::Change() : model::Change(data->value);
    if (std::optional<model::Removal> removal = surface->model.patch(data->path, change)) {
      surface->rebase_edits(*removal);
    }
  } else {
    const auto& remove = std::get<wire::DeleteSurface>(operation);
    auto it = std::find_if(surfaces.begin(), surfaces.end(), [&](const Surface& s) { return s.id == remove.surface_id; });
    if (it == surfaces.end()) fail("cannot delete unknown surface");
    surfaces.erase(it);
  }
}

// The total runs over all surfaces, while the data limit and the tree check apply to each. Every
// component is a starting point, so a cycle that nothing else refers to is found as well.
void Document::validate(const std::vector<Surface>& surfaces) {
  std::size_t total = 0;
  for (const Surface& surface : surfaces) {
    std::size_t data = json_text::compact(surface.model.data).size();
    if (data > model::MAX_DATA) fail("surface data too large");
    total += data + json_text::compact(Json(surface.components)).size() + surface.input_size();
    if (total > MAX_DOCUMENT) fail("surface budget exceeded");
    TreeCheck check{surface, {}, {}};
    for (const auto& [id, component] : surface.components) check.visit(id);
  }
}

// Returns the bytes used up to the end of the last complete value; 0 means nothing changed. With
// partial, an unfinished value at the end is left for a later call; without it, the same text
// throws and earlier values of the block are discarded too.
std::size_t Document::append_json(std::string_view text, bool partial) {
  if (text.size() > MAX_BLOCK) fail("A2UI block too large");
  // Copied only once a complete value arrives, so that a still-streaming
  // value costs no copy of the document.
  std::optional<std::vector<Surface>> work;
  std::size_t operations = 0;
  std::size_t consumed = 0;
  while (true) {
    std::optional<json_text::StreamValue> next;
    try {
      next = json_text::next_value(text, consumed);
    } catch (const json_text::StreamError& e) {
      if (partial && e.end_of_input()) break;
      fail(e.what());
    }
    if (!next) break;
    if (!work) work = surfaces_;
    std::uint64_t budget = wire::VALUE_BUDGET;
    wire::measure(next->value, 0, budget);
    std::vector<wire::Operation> list;
    wire::envelope(next->value, list, 0, budget);
    for (const wire::Operation& op : list) {
      if (++operations > MAX_OPERATIONS) fail("too many operations");
      update(*work, op);
    }
    consumed = next->end;
  }
  // work is set as soon as one value completes, so past this line it holds a document.
  if (consumed == 0) return 0;
  // validate sees only the end state, so a cycle made by one operation may be undone by a later
  // one in the same block.
  validate(*work);
  surfaces_ = std::move(*work);
  return consumed;
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(when).time_since_epoch().count();
  // Integer division rounds toward zero, so times before 1970 with a part of a second need one
  // second less: -1 ms gives second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  std::int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  auto millis = static_cast<int>(ms - seconds * 1000);
  auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

}  // namespace kelvo_a2ui::document
