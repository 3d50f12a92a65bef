/*
 * Turns memory scopes into text in two forms: the bare id that forms the JSON content of a tagged
 * scope, and the prefixed word of stable_id.
 */
#include "kelvo_api/memory.hpp"

namespace kelvo_api::memory {

namespace memory_scope {

kelvo_base::Json json_write(const User& scope) { return kelvo_base::Json(scope.id); }
kelvo_base::Json json_write(const Workspace& scope) { return kelvo_base::Json(scope.id); }
kelvo_base::Json json_write(const Project& scope) { return kelvo_base::Json(scope.id); }
kelvo_base::Json json_write(const Thread& scope) { return kelvo_base::Json(scope.id); }

// The unnamed tag only selects the overload; without it the four readers would differ in return
// type alone.
User json_read(kelvo_base::JsonTag<User>, const kelvo_base::Json& json) {
  return User{kelvo_base::from_json<std::string>(json)};
}
Workspace json_read(kelvo_base::JsonTag<Workspace>, const kelvo_base::Json& json) {
  return Workspace{kelvo_base::from_json<std::string>(json)};
}
Project json_read(kelvo_base::JsonTag<Project>, const kelvo_base::Json& json) {
  return Project{kelvo_base::from_json<std::string>(json)};
}
Thread json_read(kelvo_base::JsonTag<Thread>, const kelvo_base::Json& json) {
  return Thread{kelvo_base::from_json<std::string>(json)};
}

}  // namespace memory_scope

std::string stable_id(const MemoryScope& scope) {
  // There is no catch-all overload, so a new MemoryScope alternative fails to compile here until
  // it gets its own prefix.
  struct Visitor {
    std::string operator()(const memory_scope::Global&) const { return "global"; }
    // Ids are not escaped: "a:b" gives "user:a:b", and the text before the first colon still tells
    // the kinds apart.
    std::string operator()(const memory_scope::User& s) const { return "user:" + s.id; }
    std::string operator()(const memory_scope::Workspace& s) const { return "workspace:" + s.id; }
    std::string operator()(const memory_scope::Project& s) const { return "project:" + s.id; }
    std::string operator()(const memory_scope::Thread& s) const { return "thread:" + s.id; }
  };
  return std::visit(Visitor{}, scope);
}

}  // namespace kelvo_api::memory
