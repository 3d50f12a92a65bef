// Extension state: small pieces of durable state that an extension (or a
// runtime feature such as turn lifecycle) keeps next to a thread. The thread
// store appends them to the thread's extension-state log, one compact JSON
// object per line, and hands them back in stored order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/shared_text.hpp"

namespace kelvo_api::extension_state {

// What a state record applies to. Written externally tagged: "Global" as a
// bare string, the others as {"Workspace": {...}}, {"Thread": {...}},
// {"Turn": {...}}.
struct Global {
  friend bool operator==(const Global&, const Global&) = default;
};

struct Workspace {
  std::string workspace;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Workspace>) {
  using kelvo_base::field;
  return kelvo_base::record<Workspace>("ExtensionStoreScope::Workspace", field("workspace", &Workspace::workspace))
      .struct_variant();
}

// A thread's and a turn's ids are shared texts: a long thread's log names
// them in every record, read at every resume.
struct Thread {
  kelvo_base::SharedText thread_id;
  friend bool operator==(const Thread&, const Thread&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Thread>) {
  using kelvo_base::field;
  return kelvo_base::record<Thread>("ExtensionStoreScope::Thread", field("thread_id", &Thread::thread_id))
      .struct_variant();
}

struct Turn {
  kelvo_base::SharedText thread_id;
  kelvo_base::SharedText turn_id;
  friend bool operator==(const Turn&, const Turn&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Turn>) {
  using kelvo_base::field;
  return kelvo_base::record<Turn>("ExtensionStoreScope::Turn", field("thread_id", &Turn::thread_id),
                                  field("turn_id", &Turn::turn_id))
      .struct_variant();
}

using ExtensionStoreScope = std::variant<Global, Workspace, Thread, Turn>;
constexpr auto json_variant(kelvo_base::JsonTag<ExtensionStoreScope>) {
  return kelvo_base::externally_tagged<ExtensionStoreScope>("ExtensionStoreScope",
                                                            {"Global", "Workspace", "Thread", "Turn"});
}

// One state record. The owner chooses `key` and `schema_version`; `value` is
// kept exactly as given (null included).
struct ExtensionStateRecord {
  std::string extension_id;
  std::string key;
  ExtensionStoreScope scope;
  std::uint32_t schema_version = 0;
  kelvo_base::Json value;
  friend bool operator==(const ExtensionStateRecord&, const ExtensionStateRecord&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExtensionStateRecord>) {
  using kelvo_base::field;
  return kelvo_base::record<ExtensionStateRecord>(
      "ExtensionStateRecord", field("extension_id", &ExtensionStateRecord::extension_id),
      field("key", &ExtensionStateRecord::key), field("scope", &ExtensionStateRecord::scope),
      field("schema_version", &ExtensionStateRecord::schema_version), field("value", &ExtensionStateRecord::value));
}

}  // namespace kelvo_api::extension_state
